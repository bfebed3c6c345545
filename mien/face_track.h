// One face slot of the tracker: its state, its box and landmarks, its
// identification record and its shape state. All of a track's storage is
// inside this record.
#pragma once

#include <cstdint>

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

}  // namespace mien
