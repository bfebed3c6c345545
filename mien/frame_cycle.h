// The frame cycle of mienTrack and the operations on faces that the exports
// run after their state checks.
#pragma once

#include <cstdint>

#include "mien/face_context.h"

namespace mien {

// One frame: collect and announce detections, hand this frame over, the
// full update of at most one face, shape evaluations of the others,
// identification, attributes, results and state callbacks.
void trackFrame(MienContext* context, const uint8_t* image);

// mienStartTracking after the state checks (only inside callback 1).
int32_t startTracking(MienContext* context, int32_t faceId);
// mienRemoveFace after the state checks: callback 3, the user binding
// cleared, the track freed; MIEN_ERROR_NOT_FOUND when no track carries it.
int32_t removeFace(MienContext* context, int32_t faceId);

// Removes the face of slot: callback 3 (with the callback guard), its user
// binding cleared, the track reset. MIEN_ERROR_INVALID_ARGUMENT for a slot
// outside 0..maxFaces-1, MIEN_ERROR_NOT_FOUND for a free one (no callback).
int32_t removeTrackAt(MienContext* context, int32_t slot);

// The slot of the first track carrying faceId in any state but free, or -1.
int32_t trackSlotOf(const MienContext& context, int32_t faceId);

// Fills result i from track i's shape state (W and H the image size).
void fillResult(const MienContext& context, int32_t i, int32_t status, float confidence);

}  // namespace mien
