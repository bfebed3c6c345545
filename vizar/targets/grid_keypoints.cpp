/*
 * Finds corners cell by cell, optionally keeps only the strongest, blurs the whole image and
 * describes each remaining corner on the blur. One scratch buffer serves as the detector's work
 * area and afterwards as the blurred image, so detection must be finished before the blur starts.
 * Corners that cannot be described are dropped while the output is filled, so the result may be
 * shorter than the number of corners selected.
 */
#include "vizar/targets/grid_keypoints.h"

#include <algorithm>

#include "vizar/core/gaussian_blur.h"
#include "vizar/features/corner_detector.h"

namespace vizar {

namespace {

constexpr float kGridCornerThreshold = 10.0f;
// Used both to count the cells and as the detector's border; the two must agree or the grid would
// not fit the area searched.
constexpr int32_t kGridBorder = 10;
// Fewer corners than this cannot support a pose.
constexpr int32_t kMinGridCorners = 12;

}  // namespace

int32_t detectGridKeypoints(const uint8_t* image, int32_t width, int32_t height, int32_t cellWidth,
                            int32_t cellHeight, int32_t perCell,
                            GradientHistogramDescriptor* descriptor, GridKeypointScratch* scratch,
                            ImageKeypointSet* out, int32_t max) {
  // Emptied before the checks, so the early returns below need no cleanup of their own.
  if (out) out->count = 0;
  if (!image || !descriptor || !scratch || !out) return -1;
  if (width < 1 || height < 1 || cellWidth < 1 || cellHeight < 1 || perCell < 1) return -1;
  // Adding 0.5 and truncating rounds to the nearest count: a width of 29 gives 9 / 18 + 0.5 = 1
  // cell, while 28 gives 0.94 and so none.
  const int32_t cellsX = static_cast<int32_t>(
      static_cast<float>(width - 2 * kGridBorder) / static_cast<float>(cellWidth) + 0.5f);
  const int32_t cellsY = static_cast<int32_t>(
      static_cast<float>(height - 2 * kGridBorder) / static_cast<float>(cellHeight) + 0.5f);
  // Small images have no cell; the sizes below divide by the cell counts.
  if (cellsX < 1 || cellsY < 1) return -1;
  // Upper bound on the corners: 70 x 43 cells of 8 make 24080. It must fit an int32 because it is
  // passed to the detector as one.
  const uint64_t cap = static_cast<uint64_t>(cellsX) * static_cast<uint64_t>(perCell) *
                       static_cast<uint64_t>(cellsY);
  if (cap > INT32_MAX) return -1;

  // Three f32 planes' worth per pixel of one cell widened by 10 pixels each
  // way, and never less than the corner detector's own need for a cell: a
  // grid of one rounded-up cell is narrower than cellWidth.
  const uint64_t perCellBytes =
      (12 * static_cast<uint64_t>(width / cellsX) + 120) * (static_cast<uint64_t>(height / cellsY) + 10);
  const uint64_t detectorBytes = static_cast<uint64_t>(kCornerWorkBytesPerPixel) *
                                 (static_cast<uint64_t>(cellWidth) + 2 * kCornerBorder) *
                                 (static_cast<uint64_t>(cellHeight) + 2 * kCornerBorder);
  const uint64_t workBytes = std::max(perCellBytes, detectorBytes);
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // GrowableArray takes 32-bit counts, so a larger size would be cut short by the casts below.
  if (workBytes > UINT32_MAX || pixels > UINT32_MAX) return -1;
  if (!scratch->corners.resize(static_cast<uint32_t>(cap)) ||
      !scratch->cornerWork.resize(static_cast<uint32_t>(workBytes)))
    return -1;

  const float threshold = kGridCornerThreshold;
  int32_t count = detectCornersGrid(
      image, width, height, &threshold, cellWidth, cellHeight, cellsX, cellsY, perCell,
      scratch->corners.data, static_cast<int32_t>(cap),
      reinterpret_cast<int16_t*>(scratch->cornerWork.data), kGridBorder, nullptr, nullptr);
  if (count < kMinGridCorners) return -1;
  if (max >= 0) {
    // The sort has to precede the cut, or the cut would keep the first cells of the grid instead
    // of the strongest corners.
    std::sort(scratch->corners.data, scratch->corners.data + count, CornerScoreDescending());
    if (max > 0 && count > max) count = max;
  }

  // The corners now live in their own array, so losing the work area's content to growth does no
  // harm.
  if (!scratch->cornerWork.resize(static_cast<uint32_t>(pixels)) ||
      !scratch->blurTemp.resize(static_cast<uint32_t>(pixels)))
    return -1;
  uint8_t* blurred = scratch->cornerWork.data;
  gaussianBlur5x5(image, blurred, scratch->blurTemp.data, width, height);

  // A set that cannot grow stays empty: nothing is described into it.
  if (!out->resize(static_cast<uint32_t>(count))) return -1;
  Image view;
  view.init();
  // The view borrows cornerWork's bytes, so that buffer must not be resized while descriptors are
  // computed.
  view.wrap(blurred, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1);
  uint32_t stored = 0;
  for (int32_t i = 0; i < count && stored < cap; ++i) {
    const CornerPoint& c = scratch->corners.data[i];
    const int32_t x = static_cast<int32_t>(c.x + 0.5f);
    const int32_t y = static_cast<int32_t>(c.y + 0.5f);
    ImageKeypoint& keypoint = out->data[stored];
    // The descriptor is written straight into the next free slot. On failure stored does not
    // advance, so the following corner overwrites it: if corner 1 of 0, 1, 2 fails, corner 2 lands
    // in slot 1.
    if (!descriptor->describe(view, x, y, keypoint.descriptor, 0)) continue;
    keypoint.x = static_cast<float>(x);
    keypoint.y = static_cast<float>(y);
    keypoint.third = 0.0f;
    ++stored;
  }
  out->count = stored;
  return static_cast<int32_t>(stored);
}

int32_t detectImageTargetKeypoints(const uint8_t* image, int32_t width, int32_t height,
                                   GradientHistogramDescriptor* descriptor,
                                   GridKeypointScratch* scratch, ImageKeypointSet* out) {
  return detectGridKeypoints(image, width, height, 18, 18, 8, descriptor, scratch, out, 2048);
}

}  // namespace vizar
