// Arbitrary model files that load are bound to a model-target detector and
// searched in one rendered 160 x 120 frame: blob keypoints, fern
// classification, the initial pose by RANSAC and, when a pose is found, one
// tracking pass from its corners and the region verification through the
// tracked homography (or that of the corners when tracking fails). Nothing
// may crash, read out of bounds or report a pose that is not finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crt_random.h"
#include "testing/fuzz_stream.h"
#include "testing/pose_scene.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/targets/model_target_detector.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/testing/trained_target.h"

namespace {

using testing_support::kBindFuzzFrameH;
using testing_support::kBindFuzzFrameW;

struct Frame {
  Frame() : pixels(testing_support::bindFuzzFrame()) {
    pyramid.build(pixels.data(), kBindFuzzFrameW, kBindFuzzFrameH, 3, 7);
    vizar::BlobKeypointDetector blobs;
    keypoints.resize(300);
    keypoints.resize(static_cast<size_t>(blobs.detect(&pyramid, keypoints.data(), 300)));
    vizar::buildPyramidLevels(&levels, pixels.data(), kBindFuzzFrameW, kBindFuzzFrameH, kLevels);
  }
  ~Frame() { vizar::freePyramidLevels(&levels, kLevels); }
  static constexpr int32_t kLevels = 4;
  std::vector<uint8_t> pixels;
  vizar::Image** levels = nullptr;
  vizar::FramePyramid pyramid;
  std::vector<vizar::BlobKeypoint> keypoints;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Frame frame;
  // One fixed seed: a run replays, and the seed model's pose is one that tracks.
  platform::crtSrand(1);
  testing_support::FuzzSource source{data, size, 0, false};
  vizar::StreamReader reader = source.reader();
  vizar::TargetModel model;
  if (!model.load(&reader)) return 0;
  vizar::ModelTargetDetector detector;
  if (!detector.bindModel(0, &model)) return 0;

  // The classifier writes into the keypoints: each run gets its own copy.
  std::vector<vizar::BlobKeypoint> keypoints = frame.keypoints;
  const vizar::CameraIntrinsics K = testing_support::makeIntrinsics(
      testing_support::kBindFuzzFocal, kBindFuzzFrameW / 2.0f, kBindFuzzFrameH / 2.0f);
  float t[3], corners[8];
  vizar::PaddedMatrix3 R;
  if (!detector.estimateInitialPose(&K, t, &R, corners, &frame.pyramid, keypoints.data(),
                                    static_cast<int32_t>(keypoints.size()), 9.0f, 50.0f, 3))
    return 0;
  for (float c : corners) {
    if (!std::isfinite(c)) __builtin_trap();
  }
  float position[3];
  vizar::SmallFloatVector orientation;
  vizar::PaddedMatrix3 tracked = {};
  if (detector.track(&K, corners, frame.levels, Frame::kLevels, position, &orientation, &tracked)) {
    if (orientation.size != 4) __builtin_trap();
    for (float p : position)
      if (!std::isfinite(p)) __builtin_trap();
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        if (!std::isfinite(tracked.at(r, c))) __builtin_trap();
    detector.verify(frame.pixels.data(), kBindFuzzFrameW, kBindFuzzFrameH, &tracked);
    return 0;
  }
  const float w = static_cast<float>(model.header->modelWidth_);
  const float h = static_cast<float>(model.header->modelHeight_);
  const vizar::Point2f from[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  const vizar::Point2f to[4] = {{corners[0], corners[1]},
                                {corners[2], corners[3]},
                                {corners[4], corners[5]},
                                {corners[6], corners[7]}};
  vizar::Homography H;
  if (!vizar::estimateHomographyDlt(from, to, 4, &H, nullptr, 0)) return 0;
  vizar::PaddedMatrix3 padded = {};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) padded.at(r, c) = H.h[3 * r + c];
  detector.verify(frame.pixels.data(), kBindFuzzFrameW, kBindFuzzFrameH, &padded);
  return 0;
}
