// Arbitrary small images, sizes and regions through the image-target builder,
// and a built target matched once against a 320 x 240 frame. Nothing may
// crash or read out of bounds; a refused build leaves the model empty, a
// successful one holds only keypoints inside its region and tracking points
// inside its model image, and a target found in the frame has a finite pose.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/pose_scene.h"
#include "testing/synthetic_image.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/pose_verifier.h"
#include "vizar/targets/testing/build_fuzz_input.h"

namespace {

// A trap stays active in builds that define NDEBUG, where assert would vanish, and the fuzzer
// reports it as a crash.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Recomputes the model's stored totals from its parts, so a count that disagrees with the data is
// caught as well as a value out of range.
void checkBuilt(const vizar::ImageTargetModel& model) {
  check(std::isfinite(model.physicalWidth) && std::isfinite(model.physicalHeight));
  check(model.physicalWidth > 0.0f && model.physicalHeight > 0.0f);
  int32_t total = 0;
  for (const vizar::ImageKeypointSet& set : model.keypointSets) {
    check(set.count >= 12 && set.count <= 256);
    for (const vizar::ImageKeypoint& k : set)
      check(k.x >= 0.0f && k.y >= 0.0f && k.x < static_cast<float>(model.roiWidth) &&
            k.y < static_cast<float>(model.roiHeight));
    total += static_cast<int32_t>(set.count);
  }
  check(total == model.keypointTotal);
  // These pointers are dereferenced below, so they are checked first.
  check(model.modelImage && model.pyramid && model.gridLevelCounts && model.trackingPositions);
  const vizar::Image& image = *model.modelImage;
  // The longer side must be exactly 400: 400 x 300 passes, while 399 x 300 does not.
  check(image.width <= 400 && image.height <= 400 && (image.width == 400 || image.height == 400));
  uint32_t points = 0;
  for (int level = 0; level < 3; ++level) {
    check(model.gridLevelCounts[level] >= 4);
    points += model.gridLevelCounts[level];
  }
  // The fourth count must be zero, so the three levels summed above account for all tracking
  // points.
  check(model.gridLevelCounts[3] == 0 && points == model.trackingPointCount);
  for (uint32_t i = 0; i < points; ++i) {
    // Positions are stored as x, y pairs, so point i sits at 2i and 2i + 1. The upper bounds below
    // are inclusive: x may equal the image width.
    const int32_t x = model.trackingPositions[2 * i], y = model.trackingPositions[2 * i + 1];
    check(x >= 0 && y >= 0 && x <= static_cast<int32_t>(image.width) &&
          y <= static_cast<int32_t>(image.height));
  }
}

constexpr int32_t kFrameW = testing_support::kBuildFuzzFrameW;
constexpr int32_t kFrameH = testing_support::kBuildFuzzFrameH;

// One textured frame with its keypoints, made once.
struct Frame {
  // The pixels are filled in the initializer list because detection in the body reads them.
  // Descriptor and scratch are local, since only the keypoints are needed later.
  Frame() : pixels(testing_support::makeTexturedPicture(kFrameW, kFrameH, testing_support::kBuildFuzzFrameSeed)) {
    vizar::GradientHistogramDescriptor descriptor;
    vizar::GridKeypointScratch scratch;
    if (vizar::detectImageTargetKeypoints(pixels.data(), kFrameW, kFrameH, &descriptor, &scratch,
                                          &keypoints) < 0)
      keypoints.count = 0;
  }
  std::vector<uint8_t> pixels;
  vizar::ImageKeypointSet keypoints;
};

void matchOnce(const vizar::ImageTargetModel& model) {
  // Static, so the frame is rendered and searched on the first match only and then shared,
  // unchanged, by later inputs.
  static const Frame frame;
  static const vizar::CameraIntrinsics K =
      testing_support::makeIntrinsics(400.0f, kFrameW / 2.0f, kFrameH / 2.0f);
  // Made anew for each call, so no verifier state carries over from one input to the next and a
  // failing input can be replayed alone.
  vizar::PoseVerifier verifier;
  vizar::SmallFloatVector orientation;
  float H[3][4], t[3];
  // Finding no match is a valid outcome. H and t are read only after success.
  if (!vizar::matchCandidateModels(&model, &frame.keypoints, &K, frame.pixels.data(), kFrameW,
                                   kFrameH, H, t, &orientation, &verifier))
    return;
  for (const auto& row : H)
    for (float v : row) check(std::isfinite(v));
  for (float v : t) check(std::isfinite(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::BuildFuzzInput in;
  // Input that does not decode is skipped, not treated as a failure.
  if (!testing_support::decodeBuildFuzzInput(data, size, in)) return 0;
  vizar::ImageTargetModel model;
  vizar::ImageTargetBuilder builder;
  // An empty pixel buffer is passed as null explicitly, because data() of an empty vector may or
  // may not be null.
  const bool built = builder.buildFromImage(&model, in.pixels.empty() ? nullptr : in.pixels.data(),
                                            in.width, in.height, in.channels, in.roi[0], in.roi[1],
                                            in.roi[2], in.roi[3], in.physicalWidth);
  if (built) {
    checkBuilt(model);
    matchOnce(model);
  } else {
    // A refused build is marked by a keypoint total of -1, not 0, and must leave none of these
    // four pointers set.
    check(model.keypointTotal == -1 && model.modelImage == nullptr && model.pyramid == nullptr &&
          model.gridLevelCounts == nullptr && model.trackingPositions == nullptr);
  }
  return 0;
}
