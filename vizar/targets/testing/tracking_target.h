// A model target for the tracker's tests and benchmarks, made in memory from
// a procedural picture: the header, the picture and its pyramid, and tracking
// positions on a jittered grid, in up to three groups.
#pragma once

#include <cstdint>
#include <vector>

#include "testing/tracking_scene.h"
#include "vizar/core/image.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/target_model.h"

namespace testing_support {

struct TrackingTargetOptions {
  int32_t width = 320;
  int32_t height = 240;
  float physicalWidth = 1.0f;
  std::vector<uint32_t> groupSizes = {25, 49, 100};
  int32_t margin = 12;  // positions stay this far from the picture's edges
  uint32_t seed = 5;
};

// Fills an empty model; false when memory cannot be had (what was built
// stays for the model's release). pixels, when given, receives the picture.
bool buildTrackingTarget(const TrackingTargetOptions& options, vizar::TargetModel* model,
                         std::vector<uint8_t>* pixels = nullptr);

// The same target as an image target: a copy of the model's picture, its
// pyramid and its tracking positions in (at most) three groups.
bool buildTrackingImageTarget(const vizar::TargetModel& model, vizar::ImageTargetModel* out);

// A tracking target, a camera and a static background, with a frame pyramid
// of each rendered view.
class TrackingRig {
 public:
  explicit TrackingRig(const TrackingTargetOptions& options = {},
                       const TrackingCamera& camera = smallTrackingCamera());
  ~TrackingRig();
  TrackingRig(const TrackingRig&) = delete;
  TrackingRig& operator=(const TrackingRig&) = delete;

  bool ok() const { return ok_; }
  // Renders the view and rebuilds levels() (4 levels) over it.
  bool show(const TruePose& pose, double gain = 1.0, uint32_t noiseSeed = 1);
  // A frame of one grey value: nothing to track.
  bool showBlank(uint8_t value = 90);
  vizar::Image** levels() { return levels_; }
  // The true homography as three padded rows.
  vizar::PaddedMatrix3 homography(const TruePose& pose) const;
  double trueHomography9(const TruePose& pose, double out[9]) const;

  TrackingTargetOptions options;
  TrackingCamera camera;
  vizar::TargetModel model;
  Pixels picture;
  Pixels background;
  Pixels frame;

 private:
  vizar::Image** levels_ = nullptr;
  bool ok_ = false;
};

}  // namespace testing_support
