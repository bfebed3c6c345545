// A model target trained at run time for recognition tests and benchmarks:
// the strongest blob keypoints of a procedural picture as classes, ferns
// trained on random views of it, and what model building adds (the image,
// its pyramid, tracking positions on a grid). Plus camera poses that look at
// the target and the homography each gives, in double precision, so frames
// can be rendered with an independent ground truth.
#pragma once

#include <cstdint>
#include <vector>

#include "vizar/targets/target_model.h"

namespace testing_support {

struct TrainedTargetOptions {
  int32_t width = 320;
  int32_t height = 240;
  uint32_t seed = 31;
  int32_t keypoints = 100;
  int32_t ferns = 30;
  int32_t tests = 10;
  int32_t radius = 10;
  int32_t views = 500;
};

struct TrainedTarget {
  std::vector<uint8_t> picture;
  vizar::TargetModel model;
};

// The strongest K blob keypoints of a w x h picture's `levels`-level frame
// pyramid as model keypoints, class i for the i-th strongest.
std::vector<vizar::ModelKeypoint> blobKeypointClasses(const uint8_t* picture, int32_t w, int32_t h,
                                                      int32_t levels, int32_t K);

// Fills target (physical width 1). False when training or memory fails.
bool buildTrainedTarget(const TrainedTargetOptions& options, TrainedTarget* target);

// A camera at C (target units: one width, y up, the target in z = 0) looking
// at the target centre, upright in the image, with focal length f and
// principal point (cx, cy).
struct TargetView {
  double C[3];
  double R[3][3];  // rows: the camera axes in target coordinates
  double H[9];     // model pixels to frame pixels
};
TargetView lookAtTarget(const double C[3], double f, double cx, double cy, int32_t modelWidth,
                        int32_t modelHeight);

// The picture of options rendered into a frame from the camera at C.
std::vector<uint8_t> renderTargetFrame(const TrainedTargetOptions& options, const double C[3],
                                       double f, int32_t frameWidth, int32_t frameHeight);

// The binding fuzz target's seed: a small trained target (96 x 72, 30
// classes, 12 ferns of 8 tests, 300 views: enough for its pose to be
// tracked) as file bytes, and the 160 x 120
// frame of it every fuzzed model is classified against (focal length 200,
// principal point at the centre).
TrainedTargetOptions bindFuzzSeedOptions();
std::vector<uint8_t> trainedTargetBytes(const TrainedTargetOptions& options);
// A model made by buildTargetModel from a 160 x 120 procedural picture (20
// keypoints, 8 ferns of 8 tests, one level, 160-pixel model image), physical
// width 1, as file bytes; its progress lines are not printed. Empty on
// failure. Both fuzz stages start from it as well.
std::vector<uint8_t> builtModelBytes();
// The example build: a 640 x 480 procedural picture (exampleModelPicture)
// through buildTargetModel with 320 x 240 detection, 30 ferns of 10 tests,
// 100 keypoints, radius 10, 2 levels, 100 keypoint views, 500 training
// views and a 320-pixel model image, saved with the given physical width.
// Its "points:" line is printed. Empty on failure.
std::vector<uint8_t> exampleModelPicture();
std::vector<uint8_t> exampleModelBytes(float physicalWidth);
constexpr int32_t kExamplePictureW = 640, kExamplePictureH = 480;
constexpr int32_t kBindFuzzFrameW = 160, kBindFuzzFrameH = 120;
constexpr float kBindFuzzFocal = 200.0f;
std::vector<uint8_t> bindFuzzFrame();

}  // namespace testing_support
