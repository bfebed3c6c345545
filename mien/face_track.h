// One face slot of the tracker: its state, its box and landmarks, its
// identification record and its shape state. All of a track's storage is
// inside this record.
#pragma once

#include <cstdint>

#include "mien/callbacks.h"
#include "mien/face_library.h"

namespace mien {

enum TrackState : int32_t {
  kTrackFree = 0,
  kTrackStarted = 1,
  kTrackTracking = 2,
  kTrackLost = 3,
};

struct IdentificationRecord {
  int32_t candidateUser;
  int32_t userId;  // -1 none, 0 pending, >= 1 a user
  int32_t confirmCount;
  int32_t rejectCount;
  const uint8_t* feature;  // this frame's feature, or null
};

struct FaceTrack {
  int32_t state;
  int32_t previousState;  // the state at the end of the last frame cycle
  int32_t fullUpdatePhase;
  int32_t identifyPhase;
  int32_t attributePhase;
  uint32_t flags;  // bit 0 landmarks verified, bit 1 shape updated (this frame)
  int32_t faceId;  // -1 when free
  IdentificationRecord identity;
  FaceDetection box;
  FacePoint landmarkRecord[kLandmarkCount];
  int32_t lostSince;
  uint8_t lostValid;
  int32_t missCount;  // consecutive failed shape evaluations
  ShapeState shape;
  uint8_t shapeValid;
  uint8_t updatedThisFrame;
  float attributes[kAttributeCount];
  uint8_t initialised;
};

struct IdentificationModule;

// The track's sub-records (identification record, box, shape area). Each
// has the life of a module, but all its storage is inside the track: its
// area is 0 bytes and destroying it does nothing.
//
// Identification record: constructed and stopped it is {-1, -1, 0, 0, none};
// started, the face is pending (userId 0) when identification is on, else
// userId -1.
int64_t trackIdentityAreaSize();
void constructTrackIdentity(IdentificationRecord* record);
void startTrackIdentity(IdentificationRecord* record, bool identifyEnabled);
void stopTrackIdentity(IdentificationRecord* record);
void destroyTrackIdentity(IdentificationRecord* record);
// Box: zero when constructed or stopped; started from a detection.
int64_t trackBoxAreaSize();
void constructTrackBox(FaceDetection* box);
void startTrackBox(FaceDetection* box, const FaceDetection& detection);
void stopTrackBox(FaceDetection* box);
void destroyTrackBox(FaceDetection* box);
// Shape area (the shape state with its valid and updated flags): constructed,
// the state is zero; started or stopped, the track holds no shape until the
// next fit.
int64_t trackShapeAreaSize();
void constructTrackShape(FaceTrack* track);
void startTrackShape(FaceTrack* track);
void stopTrackShape(FaceTrack* track);
void destroyTrackShape(FaceTrack* track);

// Free, keeping faceId and the identification record: no lost record, no
// misses, no shape, phase 0, attributes -1.0, state free.
void resetTrackKeepingIdentity(FaceTrack* track);
// Free: faceId -1, identification record {-1, -1, 0, 0, none}, and the rest
// as resetTrackKeepingIdentity.
void resetTrack(FaceTrack* track);
// Tracking, with no lost record; with clearMisses also no misses.
void setTrackTracking(FaceTrack* track, bool clearMisses);
// No lost record and no misses; the state stays.
void clearTrackLoss(FaceTrack* track);
// Started from detection d as face faceId: the box, no landmarks, no flags,
// userId 0 when identification is enabled (else -1).
void startTrack(FaceTrack* track, const FaceDetection& d, int32_t faceId, bool identifyEnabled);
// Tracking with box b; a track confirmed for the first time (started) takes
// the phases of slot i of n for the three periods.
void confirmTrack(FaceTrack* track, const FaceDetection& b, int32_t slot, int32_t slotCount,
                  const MienConfig& config);
// A failed full update at frame f: a started track is reset; any other
// becomes lost, remembering the first frame of the loss.
void markTrackLost(FaceTrack* track, int32_t frame);
// A failed shape evaluation: a started track is reset; any other counts the
// miss and becomes lost.
void applyShapeMiss(FaceTrack* track);
// The frame counter counts modulo 2^31, never negative.
inline constexpr uint32_t kFrameMask = 0x7FFFFFFFu;

// Lost too long at frame f: a loss recorded more than limit frames ago
// (counted modulo 2^31), or more than limit misses.
bool shouldDropTrack(const FaceTrack& track, int32_t frame, int32_t limit);
// Callback 3 with the track's ids, the user binding of its faceId cleared
// (identification may be null when it is off), then reset.
void removeTrack(FaceTrack* track, const CallbackSlots& callbacks,
                 IdentificationModule* identification);

}  // namespace mien
