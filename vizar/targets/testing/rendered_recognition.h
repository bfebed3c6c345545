// A model target searched in rendered camera frames with a known pose: the
// initial pose from fern matches, then the tracking pass, each checked
// against the true homography and camera centre computed in double.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vizar/targets/target_model.h"

namespace testing_support {

struct RecognitionTally {
  int bound = 0;         // 1 when the detector accepted the model
  int located = 0;       // initial corners within 12 px, centre within 10 %
  int tracked = 0;       // tracked corners within 3 px, centre within 3 %
  int64_t laterAllocations = 0;  // of both steps, from the second frame on
  std::string misses;    // the tracked views outside the limits
};

// `views` 1280 x 800 frames (f = 1000) of picture (pictureWidth x
// pictureHeight, shown at the model image's size) seen from 2 to 3.5 target
// widths with 20 to 40 degrees of tilt in every direction. The model's
// physical width is its unit of length.
RecognitionTally recogniseRenderedViews(vizar::TargetModel& model, const std::vector<uint8_t>& picture,
                                        int32_t pictureWidth, int32_t pictureHeight, int views = 20);

}  // namespace testing_support
