// Arbitrary small images, sizes and regions through the image-target builder.
// Nothing may crash or read out of bounds; a refused build leaves the model
// empty and a successful one holds only keypoints inside its region and
// tracking points inside its model image.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/testing/build_fuzz_input.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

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
  check(model.modelImage && model.pyramid && model.gridLevelCounts && model.trackingPositions);
  const vizar::Image& image = *model.modelImage;
  check(image.width <= 400 && image.height <= 400 && (image.width == 400 || image.height == 400));
  uint32_t points = 0;
  for (int level = 0; level < 3; ++level) {
    check(model.gridLevelCounts[level] >= 4);
    points += model.gridLevelCounts[level];
  }
  check(model.gridLevelCounts[3] == 0 && points == model.trackingPointCount);
  for (uint32_t i = 0; i < points; ++i) {
    const int32_t x = model.trackingPositions[2 * i], y = model.trackingPositions[2 * i + 1];
    check(x >= 0 && y >= 0 && x <= static_cast<int32_t>(image.width) &&
          y <= static_cast<int32_t>(image.height));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::BuildFuzzInput in;
  if (!testing_support::decodeBuildFuzzInput(data, size, in)) return 0;
  vizar::ImageTargetModel model;
  vizar::ImageTargetBuilder builder;
  const bool built = builder.buildFromImage(&model, in.pixels.empty() ? nullptr : in.pixels.data(),
                                            in.width, in.height, in.channels, in.roi[0], in.roi[1],
                                            in.roi[2], in.roi[3], in.physicalWidth);
  if (built) {
    checkBuilt(model);
  } else {
    check(model.keypointTotal == -1 && model.modelImage == nullptr && model.pyramid == nullptr &&
          model.gridLevelCounts == nullptr && model.trackingPositions == nullptr);
  }
  return 0;
}
