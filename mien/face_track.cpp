/*
 * Moves one face slot through free, started, tracking and lost. startTrack fills a slot, and
 * confirmTrack or setTrackTracking makes it tracking. markTrackLost and applyShapeMiss record two
 * separate kinds of failure, which shouldDropTrack judges against the same limit. A track that
 * fails while still started is reset at once.
 */
#include "mien/face_track.h"

#include <cstring>

#include "mien/identification_module.h"

namespace mien {

int64_t trackIdentityAreaSize() { return 0; }
void constructTrackIdentity(IdentificationRecord* record) { *record = {-1, -1, 0, 0, nullptr}; }
void startTrackIdentity(IdentificationRecord* record, bool identifyEnabled) {
  *record = {-1, identifyEnabled ? 0 : -1, 0, 0, nullptr};
}
void stopTrackIdentity(IdentificationRecord* record) { constructTrackIdentity(record); }
void destroyTrackIdentity(IdentificationRecord*) {}

int64_t trackBoxAreaSize() { return 0; }
void constructTrackBox(FaceDetection* box) { *box = {}; }
void startTrackBox(FaceDetection* box, const FaceDetection& detection) { *box = detection; }
void stopTrackBox(FaceDetection* box) { *box = {}; }
void destroyTrackBox(FaceDetection*) {}

int64_t trackShapeAreaSize() { return 0; }
// The shape values are cleared only here; start and stop drop just the flags, so old values stay
// in place while shapeValid is 0.
void constructTrackShape(FaceTrack* track) {
  std::memset(&track->shape, 0, sizeof(track->shape));
  stopTrackShape(track);
}
void startTrackShape(FaceTrack* track) { stopTrackShape(track); }
void stopTrackShape(FaceTrack* track) {
  track->shapeValid = 0;
  track->updatedThisFrame = 0;
}
void destroyTrackShape(FaceTrack*) {}

void clearTrackLoss(FaceTrack* track) {
  track->lostValid = 0;
  track->lostSince = 0;
  track->missCount = 0;
}

void resetTrackKeepingIdentity(FaceTrack* track) {
  clearTrackLoss(track);
  stopTrackShape(track);
  track->fullUpdatePhase = 0;
  for (float& a : track->attributes) a = -1.0f;
  track->state = kTrackFree;
}

void resetTrack(FaceTrack* track) {
  resetTrackKeepingIdentity(track);
  track->faceId = -1;
  constructTrackIdentity(&track->identity);
}

void setTrackTracking(FaceTrack* track, bool clearMisses) {
  track->lostValid = 0;
  track->lostSince = 0;
  if (clearMisses) track->missCount = 0;
  track->state = kTrackTracking;
}

// The loss record, misses, attributes and shape flags are not written here, so the slot must have
// been reset before.
void startTrack(FaceTrack* track, const FaceDetection& d, int32_t faceId, bool identifyEnabled) {
  startTrackBox(&track->box, d);
  std::memset(track->landmarkRecord, 0, sizeof(track->landmarkRecord));
  track->flags = 0;
  track->faceId = faceId;
  startTrackIdentity(&track->identity, identifyEnabled);
  track->state = kTrackStarted;
}

void confirmTrack(FaceTrack* track, const FaceDetection& b, int32_t slot, int32_t slotCount,
                  const MienConfig& config) {
  track->box = b;
  // This must run before setTrackTracking overwrites the started state. With a period of 10 and 5
  // slots, slot 2 gets phase 4.
  if (track->state == kTrackStarted && slotCount > 0) {
    // Spread the periodic work of the slots evenly over each period.
    track->fullUpdatePhase = static_cast<int32_t>(int64_t{config.fullUpdatePeriod} * slot / slotCount);
    track->identifyPhase = static_cast<int32_t>(int64_t{config.identifyPeriod} * slot / slotCount);
    track->attributePhase = static_cast<int32_t>(int64_t{config.attributePeriod} * slot / slotCount);
  }
  // Misses are kept: a track confirmed after 6 misses is still 6 nearer to being dropped.
  setTrackTracking(track, false);
}

void markTrackLost(FaceTrack* track, int32_t frame) {
  if (track->state == kTrackStarted) {
    resetTrack(track);
    return;
  }
  // Repeated failures keep the first frame, so the age of the loss keeps growing.
  if (!track->lostValid) track->lostSince = frame;
  track->lostValid = 1;
  track->state = kTrackLost;
}

void applyShapeMiss(FaceTrack* track) {
  if (track->state == kTrackStarted) {
    resetTrack(track);
    return;
  }
  // No loss frame is recorded here, so this failure counts towards a drop only through missCount.
  if (track->missCount < INT32_MAX) ++track->missCount;
  track->state = kTrackLost;
}

bool shouldDropTrack(const FaceTrack& track, int32_t frame, int32_t limit) {
  if (track.lostValid) {
    // The frame counter runs modulo 2^31: the age of the loss is taken the
    // same way, so a loss just before the counter wrapped is not dropped early.
    uint32_t age = (static_cast<uint32_t>(frame) - static_cast<uint32_t>(track.lostSince)) & kFrameMask;
    // A loss at frame 2147483647 has age 5 at frame 4: limit 5 keeps it, and frame 5 drops it.
    if (int64_t{age} > int64_t{limit}) return true;
  }
  return track.missCount > limit;
}

void removeTrack(FaceTrack* track, const CallbackSlots& callbacks,
                 IdentificationModule* identification) {
  int32_t faceId = track->faceId;
  // The callback must come before the reset, which erases both ids.
  if (callbacks.removed) callbacks.removed(faceId, track->identity.userId, callbacks.removedArg);
  if (identification) clearUserBinding(identification, faceId);
  resetTrack(track);
}

}  // namespace mien
