/*
 * Refreshes one tracked face by searching near its last box, picking a detection, estimating
 * landmarks inside it and verifying them. Start stores the frame layout, configuration and work
 * sizes that each update relies on. Results stay in the module and are overwritten by the next
 * update, so they must be read before another face is processed. Detection and estimation use the
 * same shared scratch memory one after the other.
 */
#include "mien/landmark_module.h"

#include <algorithm>
#include <cstring>

#include "mien/detection_exchange.h"
#include "mien/model_chunks.h"

namespace mien {

// Clears the started flag too; startLandmarks refuses to run again until this has been called.
void resetLandmarks(LandmarkModule* module) {
  std::memset(static_cast<void*>(module), 0, sizeof(*module));
}

int64_t landmarkSharedSize(int32_t width, int32_t height, int32_t pitch, const MienConfig& config) {
  const void* dictionary = selectFaceDictionary(static_cast<uint32_t>(config.landmarkDictionary));
  if (!dictionary) return 0;
  int32_t detect = mienbaseGetDetectWorkSize(width, height, pitch, dictionary);
  int32_t landmarks = mienbaseGetLandmarkWorkSize(width, height, pitch, modelChunk(kLandmarkChunk));
  if (detect < 0 || landmarks < 0) return -1;
  // The two steps never need the scratch at once, so sizes of 300 and 500 bytes require 500, not
  // 800.
  return std::max(detect, landmarks);
}

int32_t startLandmarks(LandmarkModule* module, uint8_t* shared, int32_t width, int32_t height,
                       int32_t pitch, int32_t maxFaces, const MienConfig& config) {
  if (module->started) return -1;
  const void* dictionary = selectFaceDictionary(static_cast<uint32_t>(config.landmarkDictionary));
  if (!dictionary) return -1;
  // Asks for the same sizes as landmarkSharedSize, so shared must have been sized with the same
  // arguments.
  int32_t detect = mienbaseGetDetectWorkSize(width, height, pitch, dictionary);
  int32_t landmarks = mienbaseGetLandmarkWorkSize(width, height, pitch, modelChunk(kLandmarkChunk));
  if (detect < 0 || landmarks < 0) return -1;
  module->width = width;
  module->height = height;
  module->pitch = pitch;
  module->maxFaces = maxFaces;
  module->config = config;
  module->shared = shared;
  module->detectWorkSize = detect;
  module->landmarkWorkSize = landmarks;
  module->started = true;
  return 0;
}

int32_t updateTrackLandmarks(LandmarkModule* module, const uint8_t* image, const FaceTrack* tracks,
                             int32_t i) {
  const void* dictionary =
      selectFaceDictionary(static_cast<uint32_t>(module->config.landmarkDictionary));
  if (!module->started || !dictionary) return -1;
  // Cleared before the search, so an early return cannot leave the previous face's outcome
  // standing.
  module->duplicate = module->found = module->verified = false;
  const FaceTrack& track = tracks[i];
  const MienLandmarkSearch& s = module->config.landmarkSearch;
  int32_t count = 0;
  // The search parameters are passed in the order p3, p0, p1, p2, p5, p4, not in field order; keep
  // it when editing.
  int32_t status = mienbaseDetectFacesInRegion(
      image, module->width, module->height, module->pitch, dictionary, s.p3, s.p0, s.p1, s.p2,
      s.p5, s.p4, &track.box, 1, module->candidates, kRegionCandidates, &count, module->shared,
      module->detectWorkSize);
  if (status != 0) return status;
  // Bounds the loop below to the candidates array whatever count comes back.
  count = std::clamp(count, 0, kRegionCandidates);
  int32_t chosen = -1;
  // Takes the first candidate that overlaps enough, not the one that overlaps most.
  for (int32_t k = 0; k < count && chosen < 0; ++k) {
    if (boxesOverlap(module->candidates[k], track.box, 0.6f)) chosen = k;
  }
  if (chosen < 0) return -1;
  module->chosen = module->candidates[chosen];
  // tracks must hold maxFaces entries. If another tracked face already covers the chosen box, the
  // update ends before estimation, and points still holds values from an earlier call.
  for (int32_t j = 0; j < module->maxFaces; ++j) {
    if (j != i && tracks[j].state == kTrackTracking &&
        boxesOverlap(module->chosen, tracks[j].box, 0.6f)) {
      module->duplicate = true;
      return 0;
    }
  }
  module->found = module->verified = true;
  int32_t points = 0;
  status = mienbaseEstimateLandmarks(image, module->width, module->height, module->pitch,
                                     modelChunk(kLandmarkChunk), 1, 1, &module->chosen,
                                     module->points, kLandmarkCount, &points, module->shared,
                                     module->landmarkWorkSize);
  // A partial set is useless to later steps: 3 of 4 points counts as not found. The call still
  // returns 0, so callers must check found.
  if (status != 0 || std::clamp(points, 0, kLandmarkCount) != kLandmarkCount) {
    module->found = module->verified = false;
    return 0;
  }
  uint8_t verdict = 0;
  status = mienbaseVerifyLandmarks(&track.box, module->points, kLandmarkCount,
                                   modelChunk(kVerifyChunk), &verdict);
  // A rejected or failed verification lowers only verified; found stays true and the points remain
  // available.
  if (status != 0 || verdict == 0) module->verified = false;
  return 0;
}

// Points are fractions of the chosen box, and the box is in fractions of the frame. With b.x 0.4,
// b.width 0.2 and eye x values 0.3 and 0.7, the mean 0.5 gives 0.4 + 0.5 * 0.2 = 0.5, or pixel 320
// in a 640-wide frame. Meaningful only after an update that set found.
void landmarkEyeMidpoint(const LandmarkModule& module, float* x, float* y) {
  const FaceDetection& b = module.chosen;
  *x = (b.x + (module.points[0].x + module.points[1].x) / 2 * b.width) * module.width;
  *y = (b.y + (module.points[0].y + module.points[1].y) / 2 * b.height) * module.height;
}

}  // namespace mien
