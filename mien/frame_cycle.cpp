/*
 * Runs one frame of face tracking over a fixed set of slots in the context. trackFrame first
 * announces detections of an earlier frame and posts the new image, then gives at most one face a
 * full landmark update while the shape model follows the others; identification, attributes,
 * results and state callbacks come after. Faces enter through startTracking, which needs the
 * detection index set during the detection callback, and leave through removeTrackAt. Tracks,
 * results and scheduler queues share the slot index, so a removal has to keep all three in step.
 */
#include "mien/frame_cycle.h"

#include <cstring>

#include "mien/face_identification.h"

namespace mien {
namespace {

// Runs a callback with the guard that tells the exports what is running.
template <typename Call>
void inCallback(MienContext* c, int32_t kind, Call call) {
  // Restores the outer kind instead of clearing it, so a callback started inside another does not
  // end the outer one's guard.
  int32_t outer = c->callbackKind;
  c->callbackKind = kind;
  call();
  c->callbackKind = outer;
}

IdentificationModule* identificationOf(MienContext* c) {
  return c->identification.started ? &c->identification : nullptr;
}

void announceDetections(MienContext* c, const uint8_t* image) {
  int32_t count = 0;
  if (collectDetections(&c->exchange, &count) != 0) return;
  for (int32_t k = 0; k < count; ++k) {
    c->currentDetection = k;
    if (c->callbacks.detection) {
      MienDetectionCallback fn = c->callbacks.detection;
      void* arg = c->callbacks.detectionArg;
      inCallback(c, kInDetectionCallback, [&] { fn(arg); });
    }
    // The index is valid only while the callback runs. Back at -1, it makes startTracking refuse
    // calls from elsewhere.
    c->currentDetection = -1;
  }
  // Posted after the callbacks, so the tracks passed along include faces they have just started.
  postDetectionRequest(&c->exchange, image, c->tracks);
}

void fullUpdate(MienContext* c, const uint8_t* image, int32_t i) {
  FaceTrack& t = c->tracks[i];
  // Read before confirmTrack can change the state. It decides the price of a failure: a track that
  // was only just started is removed, an older one is marked lost or goes on.
  const bool wasStarted = t.state == kTrackStarted;
  int32_t status = updateTrackLandmarks(&c->landmarks, image, c->tracks, i);
  if (status != 0 || c->landmarks.duplicate) {
    if (wasStarted) {
      removeTrackAt(c, i);
    } else {
      markTrackLost(&t, c->frame);
    }
    return;
  }
  std::memcpy(t.landmarkRecord, c->landmarks.points, sizeof(t.landmarkRecord));
  if (!c->landmarks.found) {
    if (wasStarted) {
      removeTrackAt(c, i);
    } else {
      confirmTrack(&t, c->landmarks.chosen, i, c->maxFaces, c->config);
    }
    return;
  }
  confirmTrack(&t, c->landmarks.chosen, i, c->maxFaces, c->config);
  if (c->landmarks.verified) t.flags |= 1u;
  if (fitShape(&c->shape, image, c->landmarks.chosen, c->landmarks.points) == 0) {
    t.updatedThisFrame = 1;
    t.shape = c->shape.state;
    t.shapeValid = 1;
    t.missCount = 0;
    t.flags |= 2u;
  } else if (wasStarted) {
    removeTrackAt(c, i);
  }
}

// Counts 0 to period - 1 and round again: period 3 gives 0, 1, 2, 0. A period of 1 or less stays
// at 0.
int32_t advance(int32_t residue, int32_t period) { return residue + 1 >= period ? 0 : residue + 1; }

}  // namespace

void fillResult(const MienContext& c, int32_t i, int32_t status, float confidence) {
  const FaceTrack& t = c.tracks[i];
  FaceResult& r = c.results[i];
  // Words 140 to 151 are fractions of the frame and are scaled here: with width 640, 0.5 in word
  // 148 gives centerX 320. The pose words are copied unscaled.
  const float* w = t.shape.word;
  const float W = static_cast<float>(c.width), H = static_cast<float>(c.height);
  r.status = status;
  r.faceId = t.faceId;
  r.userId = t.identity.userId;
  r.centerX = W * w[148];
  r.centerY = H * w[149];
  r.width = W * w[150];
  r.height = H * w[151];
  for (int32_t k = 0; k < 3; ++k) r.pose[k] = w[152 + k];
  r.confidence = confidence;
  for (int32_t k = 0; k < 4; ++k) {
    r.pointX[k] = W * w[140 + k];
    r.pointY[k] = H * w[144 + k];
  }
  static_assert(sizeof(r.landmarks) == sizeof(t.landmarkRecord));
  std::memcpy(r.landmarks, t.landmarkRecord, sizeof(r.landmarks));
  r.flags = t.flags;
  std::memcpy(r.attributes, t.attributes, sizeof(r.attributes));
}

void trackFrame(MienContext* c, const uint8_t* image) {
  const int32_t n = c->maxFaces;
  // 1. Detections of an earlier frame; this frame goes to the detector.
  announceDetections(c, image);

  // 2.
  for (int32_t i = 0; i < n; ++i) c->tracks[i].flags = 0;
  updateScheduler(&c->scheduler, c->tracks, c->fullResidue);

  // 3. At most one full update.
  bool fullDone = false;
  for (int32_t i = 0; i < n; ++i) {
    // Cleared for every slot, even after the full update is done, because the shape step skips
    // tracks that have it set.
    c->tracks[i].updatedThisFrame = 0;
    if (!fullDone && schedulerPosition(c->scheduler, i) == 1) {
      removeFromQueues(&c->scheduler, i);
      fullDone = true;
      fullUpdate(c, image, i);
    }
  }

  // 4. The shape model follows the other faces.
  std::memset(c->shared, 0, static_cast<size_t>(c->sharedSize));
  for (int32_t i = 0; i < n; ++i) {
    FaceTrack& t = c->tracks[i];
    if ((t.state != kTrackTracking && t.state != kTrackLost) || !t.shapeValid || t.updatedThisFrame) {
      continue;
    }
    if (evaluateShape(&c->shape, image, &t) != 0) {
      applyShapeMiss(&t);
    } else {
      t.flags |= 2u;
    }
  }

  // 5.
  shapeFrameEnd(&c->shape, image);

  // 6.
  if (c->config.identifyEnabled) {
    // A copy, so a callback that changes the context's slots does not affect the run in progress.
    CallbackSlots callbacks = c->callbacks;
    int32_t status = 0;
    inCallback(c, kInUserCallback, [&] {
      status = identifyFaces(&c->identification, image, callbacks, c->tracks, c->identifyResidue,
                             c->config.identifyPeriod);
    });
    if (status != 0) {
      // A failed run drops half-gathered evidence on all tracks, so later confirmations start from
      // zero. The user id already held is not touched here.
      for (int32_t i = 0; i < n; ++i) {
        c->tracks[i].identity.candidateUser = -1;
        c->tracks[i].identity.confirmCount = 0;
        c->tracks[i].identity.rejectCount = 0;
      }
    }
  }

  // 7.
  if (c->attributesOn) {
    for (int32_t i = 0; i < n; ++i) {
      FaceTrack& t = c->tracks[i];
      // The phase spreads the work: a track with phase 3 is estimated only in frames where the
      // residue is 3. If the estimate fails, the earlier attributes stay.
      if (t.state != kTrackTracking || c->attributeResidue != t.attributePhase) continue;
      if (estimateAttributes(&c->attributes, image, t) == 0) {
        std::memcpy(t.attributes, c->attributes.slots, sizeof(t.attributes));
      }
    }
  }

  // 8. Results.
  for (int32_t i = 0; i < n; ++i) {
    FaceTrack& t = c->tracks[i];
    if (t.state == kTrackTracking) {
      t.missCount = 0;
      fillResult(*c, i, 1, t.shape.word[155]);
    } else if (t.state == kTrackLost) {
      if (shouldDropTrack(t, c->frame, c->config.lostLimit)) {
        removeTrackAt(c, i);
        clearResult(&c->results[i]);
      } else {
        fillResult(*c, i, 2, 0.0f);
      }
    } else {
      clearResult(&c->results[i]);
    }
  }

  // 9. State callbacks.
  for (int32_t i = 0; i < n; ++i) {
    FaceTrack& t = c->tracks[i];
    MienFaceCallback fn = nullptr;
    void* arg = nullptr;
    if (t.state == kTrackLost && t.previousState == kTrackTracking) {
      fn = c->callbacks.lost;
      arg = c->callbacks.lostArg;
    } else if (t.state == kTrackTracking && t.previousState == kTrackLost) {
      fn = c->callbacks.reacquired;
      arg = c->callbacks.reacquiredArg;
    }
    if (fn) inCallback(c, kInStateCallback, [&] { fn(t.faceId, t.identity.userId, arg); });
  }
  // Saved in a loop of its own after all callbacks, so the next frame compares against the states
  // they left behind.
  for (int32_t i = 0; i < n; ++i) c->tracks[i].previousState = c->tracks[i].state;
  // Adds in unsigned arithmetic, so the step itself cannot overflow a signed integer, then wraps
  // by the mask.
  c->frame = static_cast<int32_t>((static_cast<uint32_t>(c->frame) + 1u) & kFrameMask);
  c->fullResidue = advance(c->fullResidue, c->config.fullUpdatePeriod);
  c->identifyResidue = advance(c->identifyResidue, c->config.identifyPeriod);
  c->attributeResidue = advance(c->attributeResidue, c->config.attributePeriod);
}

// Leaves the result and the scheduler queues alone; callers clear them where needed, as removeFace
// does.
int32_t removeTrackAt(MienContext* c, int32_t slot) {
  if (slot < 0 || slot >= c->maxFaces) return MIEN_ERROR_INVALID_ARGUMENT;
  if (c->tracks[slot].state == kTrackFree) return MIEN_ERROR_NOT_FOUND;
  CallbackSlots callbacks = c->callbacks;
  inCallback(c, kInStateCallback,
             [&] { removeTrack(&c->tracks[slot], callbacks, identificationOf(c)); });
  return 0;
}

int32_t trackSlotOf(const MienContext& c, int32_t faceId) {
  for (int32_t i = 0; i < c.maxFaces; ++i) {
    // Free slots are skipped, so an id left over in one cannot match.
    if (c.tracks[i].state != kTrackFree && c.tracks[i].faceId == faceId) return i;
  }
  return -1;
}

// Ids must be unique among live tracks, since trackSlotOf returns the first match. The lowest free
// slot is taken.
int32_t startTracking(MienContext* c, int32_t faceId) {
  if (faceId < 0) return MIEN_ERROR_INVALID_ARGUMENT;
  if (c->currentDetection < 0) return MIEN_ERROR_NO_CURRENT_DETECTION;
  if (c->maxFaces == 0) return MIEN_ERROR_NO_FREE_SLOT;
  if (trackSlotOf(*c, faceId) >= 0) return MIEN_ERROR_INVALID_ARGUMENT;
  for (int32_t i = 0; i < c->maxFaces; ++i) {
    if (c->tracks[i].state != kTrackFree) continue;
    startTrack(&c->tracks[i], c->exchange.filtered[c->currentDetection], faceId,
               c->config.identifyEnabled != 0);
    return 0;
  }
  return MIEN_ERROR_NO_FREE_SLOT;
}

int32_t removeFace(MienContext* c, int32_t faceId) {
  int32_t i = trackSlotOf(*c, faceId);
  if (i < 0) return MIEN_ERROR_NOT_FOUND;
  removeTrackAt(c, i);
  removeFromQueues(&c->scheduler, i);
  clearResult(&c->results[i]);
  return 0;
}

}  // namespace mien
