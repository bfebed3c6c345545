/*
 * Chooses the points by which a planar model image is tracked and stores them in the model, by two
 * routes: one for image targets and one for models built from an image. Both detect corners, rank
 * them by how well they survive in the image or in randomly generated views of it, and spread the
 * best over the image as level 0. Each finer grid level then appends its own corners behind those
 * in one shared list. The model is written in a single last step, after everything that can fail,
 * so a failed call leaves its old points in place. Scratch memory belongs to scoped blocks.
 */
#include "vizar/targets/tracking_points.h"

#include <algorithm>
#include <cmath>

#include "platform/crt_output.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/features/corner_detector.h"
#include "vizar/features/template_patch.h"
#include "vizar/core/resize.h"
#include "vizar/targets/growable_array.h"
#include "vizar/targets/image_records.h"
#include "vizar/targets/model_pyramid.h"
#include "vizar/targets/track_coarse.h"
#include "vizar/targets/tracking_params.h"
#include "vizar/targets/training_view_generator.h"

namespace vizar {

namespace {

// The 7-tap blur the tracking points are chosen on.
constexpr int32_t kTrackingBlurTaps = 7;
constexpr float kModelCornerThreshold = 10.0f;
constexpr int32_t kModelPatchSize = 8;
constexpr int32_t kModelTopLevel = 3;
constexpr float kModelMaxNcc = 0.64f;
constexpr uint64_t kModelMinVariance = 25;
constexpr int32_t kModelViewCount = 100;
// Level 0 of a model stays 32 pixels away from the image edge, while the finer grid levels may
// come as close as 10.
constexpr int32_t kModelLevel0Margin = 32;
constexpr int32_t kModelGridMargin = 10;
// Image targets keep at most this many level-0 points.
constexpr int32_t kSpreadPointCount = 25;
// The view-scored ranking: pyramids of three levels, views with a 64-pixel
// border, a failed search costs 1000 pixels, and a view counts when the mean
// error of the five searches stays below 2 pixels.
constexpr int32_t kViewScoreLevels = 3;
constexpr int32_t kViewScoreBorder = 64;
constexpr float kViewSearchFailure = 1000.0f;
constexpr float kGoodViewError = 2.0f;

// Counted blocks freed when the scope ends, so every early return of the
// front ends releases what was allocated before it.
template <typename T>
struct ScopedArray {
  // A failed allocation shows only as a null data pointer, so the owner must test data before
  // using it. The block starts zeroed, and the counters and totals below rely on that.
  explicit ScopedArray(uint64_t n) : data(allocZeroedArray<T>(n)) {}
  ~ScopedArray() {
    if (data) freeCountedBlock(data);
  }
  // A copy would leave two destructors freeing the same block.
  ScopedArray(const ScopedArray&) = delete;
  ScopedArray& operator=(const ScopedArray&) = delete;
  // Hands the block to the caller, who must free it from then on; the destructor sees null and
  // does nothing.
  T* release() {
    T* taken = data;
    data = nullptr;
    return taken;
  }
  T* data;
};

// Sorts points by `before`, equal ones in their order, as std::stable_sort
// would; the order table and the copy come from the hooks (std::stable_sort
// takes its buffer from the global heap). False when they cannot be had.
template <typename Before>
bool sortKeepingOrder(CornerPoint* points, int32_t n, Before before) {
  // Lists of zero or one point succeed before anything is allocated, so they cannot fail for lack
  // of memory.
  if (n <= 1) return true;
  ScopedArray<int32_t> order(static_cast<uint64_t>(n));
  ScopedArray<CornerPoint> copy(static_cast<uint64_t>(n));
  if (!order.data || !copy.data) return false;
  std::copy(points, points + n, copy.data);
  for (int32_t i = 0; i < n; ++i) order.data[i] = i;
  const CornerPoint* original = copy.data;
  // std::sort may reorder equal elements, so the index decides ties and no two entries compare
  // equal. Scores 0.5, 0.9, 0.5 sorted downwards give the order 1, 0, 2. `before` must be a strict
  // ordering for this to hold.
  std::sort(order.data, order.data + n, [&](int32_t a, int32_t b) {
    if (before(original[a], original[b])) return true;
    if (before(original[b], original[a])) return false;
    return a < b;
  });
  // Reads from the copy, since writing into points overwrites entries that later positions still
  // need.
  for (int32_t i = 0; i < n; ++i) points[i] = original[order.data[i]];
  return true;
}

// True when the pixel under the point, with coordinates truncated, holds exactly 255 in its first
// channel; 254 counts as off the mask. The negated range test also turns away NaN, which must not
// reach the integer casts.
bool onMask(const Image& mask, float x, float y) {
  if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(mask.width) &&
        y < static_cast<float>(mask.height)))
    return false;
  // Rows are taken as packed, without padding. With width 100 and 3 channels, the point (5.9, 2.2)
  // reads byte (2 * 100 + 5) * 3 = 615. The sum runs in 64 bits, so a large mask does not wrap it.
  const uint64_t index = (static_cast<uint64_t>(static_cast<uint32_t>(y)) * mask.width +
                          static_cast<uint32_t>(x)) *
                         mask.channels;
  return mask.data[index] == 255;
}

// The model's header fields the front ends read, checked: a header, an image,
// 1 to 3 grid levels, and a mask (when given) of the model image's size.
bool readModelShape(const TargetModel& model, const Image* mask, int32_t& w, int32_t& h,
                    int32_t& levels) {
  if (!model.header || !model.modelImage) return false;
  const ModelHeader& header = *model.header;
  if (header.modelWidth_ < 1 || header.modelHeight_ < 1 || header.modelWidth_ > INT32_MAX / 4 ||
      header.modelHeight_ > INT32_MAX / 4)
    return false;
  // The level number indexes kTrackingGridDivisions in the callers, so a larger count must be
  // stopped here.
  if (header.gridLevelCount_ < 1 || header.gridLevelCount_ > 3) return false;
  w = static_cast<int32_t>(header.modelWidth_);
  h = static_cast<int32_t>(header.modelHeight_);
  // Caps the image at 2^28 pixels: 16384 x 16384 just passes. The outputs may already be set when
  // this or the mask test fails, so they count only when the result is true.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > (uint64_t{1} << 28)) return false;
  levels = header.gridLevelCount_;
  // Corner coordinates are looked up in the mask without scaling, which is why both sizes must
  // match.
  if (mask && (!mask->data || mask->channels < 1 || mask->width != header.modelWidth_ ||
               mask->height != header.modelHeight_))
    return false;
  return true;
}

// Replaces the model's tracking arrays by counts and the rounded positions of
// the k selected points. False, the model untouched, when an array cannot be
// allocated.
bool storeTrackingPoints(TargetModel& model, const uint32_t* counts, int32_t levels,
                         const CornerPoint* selected, int32_t k) {
  ScopedArray<uint32_t> newCounts(static_cast<uint64_t>(levels));
  // Two entries per point, x then y. With no points, one entry is still requested, so that a null
  // pointer can only mean a failed allocation.
  ScopedArray<int32_t> positions(2 * static_cast<uint64_t>(k) + (k == 0 ? 1 : 0));
  if (!newCounts.data || !positions.data) return false;
  std::copy(counts, counts + levels, newCounts.data);
  for (int32_t i = 0; i < k; ++i) {
    positions.data[2 * i] = static_cast<int32_t>(selected[i].x + 0.5f);
    positions.data[2 * i + 1] = static_cast<int32_t>(selected[i].y + 0.5f);
  }
  // Nothing after this can fail. Freeing the old arrays earlier would leave the model with
  // dangling pointers on the failure return above.
  if (model.gridLevelCounts) freeCountedBlock(model.gridLevelCounts);
  if (model.trackingPositions) freeCountedBlock(model.trackingPositions);
  model.gridLevelCounts = newCounts.release();
  model.trackingPositions = positions.release();
  // Counts points, not integers: the position array holds twice as many entries. It equals the sum
  // of the per-level counts, and level 0 comes first in the array.
  model.header->trackingPositionCount_ = k;
  return true;
}

// Cell size of grid level `level`: rounded for image targets, truncated for
// models built from an image.
void gridCellSize(int32_t w, int32_t h, int32_t margin, int32_t level, bool rounded,
                  int32_t& cellWidth, int32_t& cellHeight) {
  // With a span of 622 and 4 divisions the cell is 155.5 wide, so rounding gives 156 and
  // truncation 155. Rounded cells can therefore reach past the margin, here 4 * 156 = 624. An
  // image smaller than its two margins gives a span below zero and no usable cell.
  const int32_t f = kTrackingGridDivisions[level];
  const int64_t spanX = w - 2 * int64_t{margin};
  const int64_t spanY = h - 2 * int64_t{margin};
  if (rounded) {
    cellWidth = static_cast<int32_t>(static_cast<float>(spanX) / f + 0.5f);
    cellHeight = static_cast<int32_t>(static_cast<float>(spanY) / f + 0.5f);
  } else {
    cellWidth = static_cast<int32_t>(spanX / f);
    cellHeight = static_cast<int32_t>(spanY / f);
  }
}

// i16 entries of the work area: the four planes of the whole image for
// detectCorners, and at least what detectCornersGrid needs for the cells of
// every grid level (a tiny image has cells larger than itself once the
// selection border is added), so the grid never allocates on its own.
uint64_t trackingWorkCount(int32_t w, int32_t h, int32_t margin, int32_t levels, bool rounded) {
  uint64_t count = 4 * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  // Starts at level 1 because level 0 is picked from corners detected on the whole image, which
  // the four planes already cover.
  for (int32_t level = 1; level < levels; ++level) {
    int32_t cw = 0, ch = 0;
    gridCellSize(w, h, margin, level, rounded, cw, ch);
    if (cw < 1 || ch < 1) continue;
    const uint64_t bytes = static_cast<uint64_t>(kCornerWorkBytesPerPixel) *
                           (static_cast<uint64_t>(cw) + 2 * kCornerBorder) *
                           (static_cast<uint64_t>(ch) + 2 * kCornerBorder);
    // The need is in bytes and the buffer in 16-bit entries, so an odd byte count is rounded up.
    count = std::max(count, (bytes + 1) / 2);
  }
  return count;
}

// The number printed is the count of detected corners, even when it was the later selection that
// came up short, so it can be well above 3.
void printTooFewPoints(int32_t cornerCount) {
  platform::crtPuts("### ERORR!!! ###");
  platform::crtPrintf("There are not enough tracking points in model image : %d.\n", cornerCount);
}

}  // namespace

// Comparison in the style of qsort that puts the highest score first. A NaN compares false both
// ways, and without the separate step it would seem equal to every number and leave the sort
// without a consistent order.
int32_t compareCandidatesByScore(const void* a, const void* b) {
  const float sa = static_cast<const CornerPoint*>(a)->score;
  const float sb = static_cast<const CornerPoint*>(b)->score;
  if (sa > sb) return -1;
  if (sb > sa) return 1;
  // A NaN is below every number, so the order stays total.
  const bool nanA = sa != sa;
  const bool nanB = sb != sb;
  if (nanA != nanB) return nanA ? 1 : -1;
  return 0;
}

// The comparison is strict: a point exactly at the radius is not within it, and a radius of 0
// matches nothing. The scan is linear, so a selection costs candidates times points taken.
bool hasPointWithin(const CornerPoint* points, int32_t n, float x, float y, float radius) {
  if (!points) return false;
  for (int32_t i = 0; i < n; ++i)
    if (hypotf(points[i].x - x, points[i].y - y) < radius) return true;
  return false;
}

// Greedy choice of up to maxCount points that keeps them apart and loosens the spacing only while
// places remain. The candidates must be sorted by falling score, since both the threshold and the
// preference for good points rest on their order. out needs room for maxCount points.
int32_t selectSpreadPoints(int32_t n, const CornerPoint* candidates, int32_t w, int32_t h,
                           int32_t maxCount, CornerPoint* out) {
  if (n <= 0 || !candidates || !out || maxCount <= 0) return 0;
  // The score at rank 2 * maxCount sets the bar: with maxCount 25 and 200 candidates that is index
  // 50, with 30 candidates it is the last one, index 29. The bar never drops below 0.5, and a NaN
  // score also becomes 0.5.
  const int32_t ranked = static_cast<int32_t>(std::min<int64_t>(n - 1, 2 * int64_t{maxCount}));
  float threshold = candidates[ranked].score;
  if (!(threshold >= 0.5f)) threshold = 0.5f;
  // Half the side of the square each point would get if the area were shared evenly. For 640 x 480
  // and 25 points that is 0.5 * sqrt(12288), about 55.4 pixels. The product is taken in float, so
  // it cannot overflow an integer.
  const float r0 = 0.5f * sqrtf(static_cast<float>(w) * static_cast<float>(h) /
                                static_cast<float>(maxCount));
  int32_t taken = 0;
  // The first pass shrinks the radius from 55.4 to about 22.7 over its five sweeps in that
  // example. The second starts again at the full radius with the bar lowered by a fifth, 0.9
  // becoming 0.72, and keeps the points already taken.
  for (int32_t pass = 0; pass < 2; ++pass) {
    float radius = r0;
    float t = threshold;
    if (pass == 1) {
      t = 0.8f * threshold;
      if (!(t >= 0.5f)) t = 0.5f;
    }
    for (int32_t sweep = 0; sweep < 5; ++sweep) {
      for (int32_t i = 0; i < n && taken < maxCount; ++i) {
        const CornerPoint& c = candidates[i];
        if (!(c.score >= t)) continue;
        // A point taken before lies at distance 0 from itself; a radius of 0
        // (an empty image) must not let it in twice.
        if (!(radius > 0.0f) || hasPointWithin(out, taken, c.x, c.y, radius)) continue;
        out[taken++] = c;
      }
      radius *= 0.8f;
    }
  }
  return taken;
}

// Like selectSpreadPoints, but without a score bar: the order of the candidates alone decides who
// is preferred, and points outside the margin are refused. Ten sweeps let the radius fall to about
// 0.13 of its start, from 55.4 to 7.4 pixels for 640 x 480 and 25 points.
int32_t selectSpreadPointsInBox(int32_t n, const CornerPoint* candidates, int32_t w, int32_t h,
                                int32_t maxCount, CornerPoint* out, int32_t margin) {
  if (n <= 0 || !candidates || !out || maxCount <= 0) return 0;
  float radius = 0.5f * sqrtf(static_cast<float>(w) * static_cast<float>(h) /
                              static_cast<float>(maxCount));
  const float lo = static_cast<float>(margin);
  const float hiX = static_cast<float>(w - int64_t{margin});
  const float hiY = static_cast<float>(h - int64_t{margin});
  int32_t taken = 0;
  for (int32_t sweep = 0; sweep < 10 && taken < maxCount; ++sweep) {
    for (int32_t i = 0; i < n && taken < maxCount; ++i) {
      const CornerPoint& c = candidates[i];
      if (!(c.x >= lo && c.x <= hiX && c.y >= lo && c.y <= hiY)) continue;
      if (!(radius > 0.0f) || hasPointWithin(out, taken, c.x, c.y, radius)) continue;
      out[taken++] = c;
    }
    radius *= 0.8f;
  }
  return taken;
}

// Takes the first perCell fitting candidates of each cell, so the list must be sorted best first.
// Returns -1 only when the flags cannot be allocated, and 0 for arguments that allow no grid. A
// candidate is taken at most once, so out never receives more than n points.
int32_t selectGridPoints(const CornerPoint* candidates, int32_t n, CornerPoint* out,
                         int32_t flagCapacity, int32_t w, int32_t h, float minScore,
                         int32_t cellsX, int32_t cellsY, int32_t perCell, int32_t margin) {
  if (!candidates || !out || n <= 0 || flagCapacity < n) return 0;
  if (cellsX < 1 || cellsY < 1 || perCell < 1) return 0;
  // Truncation can leave a strip that no cell covers: width 640, margin 32 and 5 cells give 576 /
  // 5 = 115, and the last pixel column inside the margin is left over. Only the top-up below can
  // take points there.
  const int32_t cellWidth = static_cast<int32_t>((w - 2 * int64_t{margin}) / cellsX);
  const int32_t cellHeight = static_cast<int32_t>((h - 2 * int64_t{margin}) / cellsY);
  if (cellWidth < 1 || cellHeight < 1) return 0;
  ScopedArray<uint8_t> taken(static_cast<uint64_t>(flagCapacity));
  if (!taken.data) return -1;

  int32_t total = 0;
  for (int32_t j = 0; j < cellsY; ++j) {
    const float y0 = static_cast<float>(margin + int64_t{j} * cellHeight);
    const float y1 = static_cast<float>(margin + int64_t{j + 1} * cellHeight);
    for (int32_t i = 0; i < cellsX; ++i) {
      const float x0 = static_cast<float>(margin + int64_t{i} * cellWidth);
      const float x1 = static_cast<float>(margin + int64_t{i + 1} * cellWidth);
      int32_t inCell = 0;
      for (int32_t c = 0; c < n && inCell < perCell; ++c) {
        const CornerPoint& p = candidates[c];
        // The score test is strict, so with minScore 0 a candidate of score 0 is never chosen.
        if (taken.data[c] || !(p.score > minScore)) continue;
        if (!(p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1)) continue;
        // Checked against the points of all cells so far, not just this one; otherwise two
        // neighbours on either side of a cell border could both be taken.
        if (hasPointWithin(out, total, p.x, p.y, 16.0f)) continue;
        taken.data[c] = 1;
        out[total++] = p;
        ++inCell;
      }
    }
  }

  // The top-up aims at one point per cell, not perCell.
  const int64_t target = int64_t{cellsX} * cellsY;
  const float lo = static_cast<float>(margin);
  const float hiX = static_cast<float>(w - int64_t{margin});
  const float hiY = static_cast<float>(h - int64_t{margin});
  const float radii[3] = {16.0f, 8.0f, 4.0f};
  // Fills places left by empty cells from anywhere inside the margin, relaxing the distance from
  // 16 to 8 to 4 pixels. With 5 x 5 cells and 18 points found, at most 7 are added; with 25 or
  // more already, nothing happens.
  for (int32_t sweep = 0; sweep < 3 && total < target; ++sweep) {
    for (int32_t c = 0; c < n && total < target; ++c) {
      const CornerPoint& p = candidates[c];
      if (taken.data[c] || !(p.score > minScore)) continue;
      if (!(p.x >= lo && p.x <= hiX && p.y >= lo && p.y <= hiY)) continue;
      if (hasPointWithin(out, total, p.x, p.y, radii[sweep])) continue;
      taken.data[c] = 1;
      out[total++] = p;
    }
  }
  return total;
}

namespace {

// Keeps the corners inside the margin and on the mask, in order, with score
// 1.0, at most capacity of them; returns how many.
int32_t filterCandidates(int32_t w, int32_t h, const CornerPoint* corners, int32_t n,
                         int32_t margin, const Image* mask, CornerPoint* out, int32_t capacity) {
  const float lo = static_cast<float>(margin);
  const float hiX = static_cast<float>(w - int64_t{margin});
  const float hiY = static_cast<float>(h - int64_t{margin});
  int32_t count = 0;
  for (int32_t i = 0; i < n && count < capacity; ++i) {
    const CornerPoint& c = corners[i];
    // A margin of 0 skips the box test altogether. Otherwise the right and bottom limits are
    // exclusive, unlike in the spread selection.
    if (margin != 0 && !(c.x >= lo && c.x < hiX && c.y >= lo && c.y < hiY)) continue;
    if (mask && !onMask(*mask, c.x, c.y)) continue;
    out[count] = c;
    out[count].score = 1.0f;
    ++count;
  }
  return count;
}

// Replaces each candidate's score by the share of generated views in which the coarse-to-fine
// search finds it again near its known position, then sorts best first. viewCount must be above 0,
// as it is the divisor. On false the candidates must not be used, since they may be unscored or
// unsorted.
bool scoreCandidatesOverViews(const uint8_t* image, int32_t w, int32_t h, CornerPoint* candidates,
                              int32_t count, int32_t viewCount) {
  ModelPyramid imageLevels;
  if (!imageLevels.build(image, w, h, kViewScoreLevels)) return false;
  TrainingViewGenerator generator;
  generator.init();
  if (!generator.setSource(image, w, h)) return false;
  Image patchImages[kViewScoreLevels];
  Image* patches[kViewScoreLevels];
  for (int32_t j = 0; j < kViewScoreLevels; ++j) {
    // All patches are initialised before the first create, so that releasePatches can run over the
    // whole array even when a later create fails.
    patchImages[j].init();
    patches[j] = &patchImages[j];
  }
  const auto releasePatches = [&patchImages] {
    for (Image& patch : patchImages) patch.release();
  };
  for (Image& patch : patchImages) {
    if (!patch.create(kTemplateSize, kTemplateSize, 1)) {
      releasePatches();
      return false;
    }
  }
  RowMatrix levelHomographies;
  // The default tracker constants supply the window size and correlation thresholds, so changing
  // those defaults also changes which points are chosen here.
  const TrackingParams params;
  ScopedArray<int32_t> goodViews(static_cast<uint64_t>(count));
  if (!goodViews.data || !levelHomographies.resize(kViewScoreLevels, 9)) {
    releasePatches();
    return false;
  }
  // The search starts on the centre and on the four diagonal neighbours two
  // pixels away.
  constexpr float kStarts[5][2] = {{0, 0}, {-2, -2}, {-2, 2}, {2, -2}, {2, 2}};
  constexpr int32_t kStartLevel = kViewScoreLevels - 1;
  bool ok = true;
  ModelPyramid viewLevels;
  for (int32_t view = 0; view < viewCount && ok; ++view) {
    if (!generator.generate(kViewScoreBorder)) {
      // Running out of memory ends the loop and fails the call. Any other failure skips the view,
      // yet it stays in the divisor, so it lowers the scores of all candidates alike.
      ok = !generator.outOfMemory();
      continue;  // a degenerate view finds no candidate
    }
    // The pyramid and the homographies depend only on the view, so they are built once and shared
    // by all candidates.
    if (!viewLevels.buildFromImage(generator.view, kViewScoreLevels) ||
        !buildLevelHomographiesUnscaled(generator.inverseHomography, kViewScoreLevels,
                                        &levelHomographies, 0.5f)) {
      ok = false;
      break;
    }
    for (int32_t i = 0; i < count; ++i) {
      float u = 0.0f, v = 0.0f;
      // Gives the true position of the candidate in this view; the searches start around it and
      // their error is measured from it.
      generator.mapPoint(u, v, candidates[i].x, candidates[i].y, nullptr);
      if (!warpPointPatchesSameLevel(imageLevels.levels, kViewScoreLevels, levelHomographies,
                                     patches, u, v))
        continue;
      float error = 0.0f;
      for (int32_t s = 0; s < 5; ++s) {
        float found[2] = {NAN, NAN}, score = 0.0f;
        // Preset to the start level, so a search that never writes a finer level is counted as
        // failed.
        int32_t level = kStartLevel;
        const bool searched = searchPatchCoarseToFine(
            kStartLevel, viewLevels.levels, kViewScoreLevels, patches, kTemplateSize,
            static_cast<int32_t>(params.searchSize), params.nccThreshold, found, &score, &level,
            u + kStarts[s][0], v + kStarts[s][1]);
        // Neither level 1 nor level 0 accepted a match: the point was not found.
        const bool failed = !searched || level >= kStartLevel;
        const float d = searched ? hypotf(found[0] - u, found[1] - v) : 0.0f;
        if (s == 0)
          error = failed ? kViewSearchFailure : d;
        else
          error += d + (failed ? kViewSearchFailure : d);
      }
      // One failed search adds at least 1000, a mean of 200, so all five must succeed for the view
      // to count. A NaN error fails the comparison and does not count either.
      if (error / 5.0f < kGoodViewError) ++goodViews.data[i];
    }
  }
  releasePatches();
  if (!ok) return false;
  for (int32_t i = 0; i < count; ++i)
    candidates[i].score = static_cast<float>(goodViews.data[i]) / static_cast<float>(viewCount);
  // Equal scores keep the detector's order.
  return sortKeepingOrder(candidates, count, [](const CornerPoint& a, const CornerPoint& b) {
    return compareCandidatesByScore(&a, &b) < 0;
  });
}

}  // namespace

// Filters the corners by margin and mask, and with viewCount above 0 ranks them over generated
// views. Returns the number written to out, 0 when there is nothing to do, and -1 when the scoring
// fails, which callers must tell apart from an empty result.
int32_t scoreTrackingCandidates(const uint8_t* image, int32_t w, int32_t h,
                                const CornerPoint* corners, int32_t n, int32_t margin,
                                const Image* mask, CornerPoint* out, int32_t maxOut,
                                int32_t viewCount) {
  if (!image || !corners || !out || n <= 0 || maxOut <= 0 || viewCount < 0) return 0;
  if (mask && !mask->data) return 0;
  // Without views there is no ranking: the first maxOut corners that pass the filter are kept in
  // the detector's order, all with score 1.
  if (viewCount == 0) return filterCandidates(w, h, corners, n, margin, mask, out, maxOut);
  if (w < 1 || h < 1) return 0;
  // Every candidate is scored before the best maxOut are kept.
  ScopedArray<CornerPoint> candidates(static_cast<uint64_t>(n));
  if (!candidates.data) return -1;
  const int32_t count = filterCandidates(w, h, corners, n, margin, mask, candidates.data, n);
  if (count > 0 && !scoreCandidatesOverViews(image, w, h, candidates.data, count, viewCount))
    return -1;
  const int32_t kept = std::min(count, maxOut);
  std::copy(candidates.data, candidates.data + kept, out);
  return kept;
}

namespace {

constexpr int32_t kPatchLevels = 4;

// The pyramid levels 1 to 3 and the patch buffer of scorePatchLevels, in
// buffers that only grow: the scoring over views reuses them, so a view
// allocates only when it is larger than every view before it.
struct PatchLevelScratch {
  // Entry k - 1 holds level k. Level 0 is the caller's image and is never copied.
  GrowableArray<uint8_t> levelPixels[kPatchLevels - 1];
  GrowableArray<uint8_t> patch;
};

// scorePatchLevels on the scratch's buffers. The levels are those of
// ModelPyramid::build: level k is level k - 1 resized to (w >> k, h >> k).
bool scorePatchLevelsWith(PatchLevelScratch& scratch, const uint8_t* image, int32_t w, int32_t h,
                          int32_t topLevel, int32_t patchSize, uint64_t minVariance, float maxNcc,
                          const CornerPoint* points, int32_t n, uint8_t* valid, float* scores) {
  if (!image || n < 0 || (n > 0 && (!points || !valid || !scores))) return false;
  // The level bound protects the levels array, and a patch side of at most 64 keeps the patch
  // within 4096 bytes.
  if (topLevel < 0 || topLevel >= kPatchLevels || patchSize < 1 || patchSize > 64) return false;
  uint64_t bytes = 0;
  if (!grayByteCount(w, h, &bytes)) return false;
  struct Level {
    const uint8_t* data;
    int32_t width, height;
  } levels[kPatchLevels] = {{image, w, h}};
  // All levels are built whatever topLevel is, so a failed resize at level 3 fails the call even
  // for topLevel 0. The pointers stored here go into the scratch buffers and last only until its
  // next use.
  for (int32_t k = 1; k < kPatchLevels; ++k) {
    const int32_t lw = w >> k, lh = h >> k;
    GrowableArray<uint8_t>& pixels = scratch.levelPixels[k - 1];
    if (!pixels.resize(static_cast<uint32_t>(static_cast<uint64_t>(lw) * lh))) return false;
    const Level& above = levels[k - 1];
    if (!resizeGray(above.data, above.width, above.height, pixels.data, lw, lh)) return false;
    levels[k] = {pixels.data, lw, lh};
  }
  if (!scratch.patch.resize(static_cast<uint32_t>(patchSize * patchSize))) return false;

  std::fill(valid, valid + n, uint8_t{1});
  std::fill(scores, scores + n, 0.0f);
  // The cube root of 1 / maxNcc, so three steps raise the limit from maxNcc to 1. For 0.64 the
  // growth is about 1.16, and levels 3, 2, 1, 0 get the limits 0.64, 0.74, 0.86 and 1.
  const float growth = powf(1.0f / maxNcc, 1.0f / 3.0f);
  for (int32_t i = 0; i < n; ++i) {
    float limit = maxNcc;
    // Goes from coarse to fine and stops at the first level that fails, so the score is the number
    // of levels passed in a row. With topLevel 3, a point that fails at level 1 ends with score 2
    // and valid 0; one that passes everything has score 4.
    for (int32_t level = topLevel; level >= 0; --level) {
      const Level& img = levels[level];
      const float factor = static_cast<float>(1 << level);
      // Level k is 2^k times smaller, so the point (64, 40) lies at (8, 5) on level 3.
      const float px = points[i].x / factor;
      const float py = points[i].y / factor;
      const bool passed = selectTemplatePatch(img.data, img.width, img.height, &px, &py, patchSize,
                                              &limit, minVariance, scratch.patch.data);
      limit *= growth;
      if (!passed) {
        valid[i] = 0;
        break;
      }
      scores[i] += 1.0f;
    }
  }
  return true;
}

}  // namespace

bool scorePatchLevels(const uint8_t* image, int32_t w, int32_t h, int32_t topLevel,
                      int32_t patchSize, uint64_t minVariance, float maxNcc,
                      const CornerPoint* points, int32_t n, uint8_t* valid, float* scores) {
  // The scratch lives for one call; repeated scoring should go through scorePatchLevelsWith and
  // keep the buffers.
  PatchLevelScratch scratch;
  return scorePatchLevelsWith(scratch, image, w, h, topLevel, patchSize, minVariance, maxNcc,
                              points, n, valid, scores);
}

// Sums the squared level count of each point over the views. Squaring favours points that last
// through all levels: one view with 4 levels gives 16, two views with 2 levels only 8. The sum is
// not averaged, and valid stays 1 for every point, as per-view failures go to a separate array.
bool scorePatchLevelsOverViews(const uint8_t* image, int32_t w, int32_t h, int32_t topLevel,
                               int32_t patchSize, int32_t viewCount, float maxNcc,
                               uint64_t minVariance, const CornerPoint* points, int32_t n,
                               uint8_t* valid, float* scores) {
  if (!image || n < 0 || (n > 0 && (!points || !valid || !scores))) return false;
  std::fill(valid, valid + n, uint8_t{1});
  std::fill(scores, scores + n, 0.0f);
  if (n == 0 || viewCount <= 0) return true;

  TrainingViewGenerator generator;
  generator.init();
  if (!generator.setSource(image, w, h)) return false;
  const uint64_t count = static_cast<uint64_t>(n);
  ScopedArray<CornerPoint> mapped(count);
  ScopedArray<uint8_t> viewValid(count);
  ScopedArray<float> viewScores(count);
  if (!mapped.data || !viewValid.data || !viewScores.data) return false;
  PatchLevelScratch scratch;

  for (int32_t view = 0; view < viewCount; ++view) {
    if (!generator.generate(0)) {
      if (generator.outOfMemory()) return false;
      continue;  // a degenerate view adds nothing
    }
    for (int32_t i = 0; i < n; ++i) {
      generator.mapPoint(mapped.data[i].x, mapped.data[i].y, points[i].x, points[i].y, nullptr);
      mapped.data[i].score = 0.0f;
    }
    // The size is read again for each view because views can differ in size, and the points were
    // mapped into this one.
    const Image& v = *generator.view;
    if (!scorePatchLevelsWith(scratch, v.data, static_cast<int32_t>(v.width),
                              static_cast<int32_t>(v.height), topLevel, patchSize, minVariance,
                              maxNcc, mapped.data, n, viewValid.data, viewScores.data))
      return false;
    for (int32_t i = 0; i < n; ++i) scores[i] += viewScores.data[i] * viewScores.data[i];
  }
  return true;
}

// Route for image targets. Finding no corner is not an error: level 0 is then empty and the grid
// levels are still searched. A false result leaves the model unchanged.
bool buildTrackingData(TargetModel& model, int32_t /*reserved*/, int32_t margin, const Image* mask,
                       int32_t blurPasses, int32_t viewCount, float cornerThreshold) {
  int32_t w = 0, h = 0, levels = 0;
  if (!readModelShape(model, mask, w, h, levels) || viewCount < 0) return false;
  const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);

  ScopedArray<uint8_t> blurred(pixels);
  if (!blurred.data) return false;
  if (!gaussianBlur(model.modelImage, blurred.data, w, h, kTrackingBlurTaps)) return false;
  // Any value other than 1, including 0, means exactly two blurs. The second goes through its own
  // buffer, which is freed at the end of this block.
  if (blurPasses != 1) {
    ScopedArray<uint8_t> again(pixels);
    if (!again.data || !gaussianBlur(blurred.data, again.data, w, h, kTrackingBlurTaps))
      return false;
    std::copy(again.data, again.data + pixels, blurred.data);
  }

  // corners, candidates and selected share one capacity, so the candidate step cannot cut off
  // corners that the detector returned.
  ScopedArray<CornerPoint> corners(kTrackingListCapacity);
  ScopedArray<CornerPoint> candidates(kTrackingListCapacity);
  ScopedArray<CornerPoint> selected(kTrackingListCapacity);
  ScopedArray<int16_t> work(trackingWorkCount(w, h, margin, levels, true));
  ScopedArray<float> response(pixels);
  ScopedArray<uint32_t> counts(static_cast<uint64_t>(levels));
  if (!corners.data || !candidates.data || !selected.data || !work.data || !response.data ||
      !counts.data)
    return false;

  const int32_t n = detectCorners(blurred.data, w, w, h, &cornerThreshold, corners.data,
                                  kTrackingListCapacity, work.data, response.data);
  const int32_t m = scoreTrackingCandidates(blurred.data, w, h, corners.data, n, margin, mask,
                                            candidates.data, kTrackingListCapacity, viewCount);
  // Only a negative count is a failure.
  if (m < 0) return false;
  int32_t k = selectSpreadPoints(m, candidates.data, w, h, kSpreadPointCount, selected.data);
  counts.data[0] = static_cast<uint32_t>(k);
  for (int32_t level = 1; level < levels; ++level) {
    const int32_t f = kTrackingGridDivisions[level];
    int32_t cellWidth = 0, cellHeight = 0;
    gridCellSize(w, h, margin, level, true, cellWidth, cellHeight);
    // Appends at most one corner per cell behind the k points already chosen, with the capacity
    // reduced by k so that the levels together cannot overrun the list. The work area is reused,
    // as the full-image detection no longer needs it.
    const int32_t c = detectCornersGrid(blurred.data, w, h, &cornerThreshold, cellWidth,
                                        cellHeight, f, f, 1, selected.data + k,
                                        kTrackingListCapacity - k, work.data, margin, mask,
                                        nullptr);
    counts.data[level] = static_cast<uint32_t>(c);
    k += c;
  }
  return storeTrackingPoints(model, counts.data, levels, selected.data, k);
}

// Route for models built from an image. Corners come from the sharp image, are scored on it and on
// its two blurred forms, and the finer levels are detected on the twice blurred one. Unlike
// buildTrackingData it fails, with a printed message, when fewer than 4 corners or fewer than 4
// level-0 points are found.
bool selectModelTrackingPoints(TargetModel& model, const Image* mask) {
  int32_t w = 0, h = 0, levels = 0;
  if (!readModelShape(model, mask, w, h, levels)) return false;
  const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  const uint8_t* image = model.modelImage;

  ScopedArray<uint8_t> blurredA(pixels);
  ScopedArray<uint8_t> blurredB(pixels);
  ScopedArray<int16_t> work(trackingWorkCount(w, h, kModelGridMargin, levels, false));
  ScopedArray<float> response(pixels);
  ScopedArray<CornerPoint> corners(kTrackingListCapacity);
  if (!blurredA.data || !blurredB.data || !work.data || !response.data || !corners.data)
    return false;
  if (!gaussianBlur(image, blurredA.data, w, h, kTrackingBlurTaps) ||
      !gaussianBlur(blurredA.data, blurredB.data, w, h, kTrackingBlurTaps))
    return false;

  const float threshold = kModelCornerThreshold;
  const int32_t n = detectCorners(image, w, w, h, &threshold, corners.data, kTrackingListCapacity,
                                  work.data, response.data);
  if (n <= 3) {
    printTooFewPoints(n);
    return false;
  }
  const uint64_t count = static_cast<uint64_t>(n);
  ScopedArray<uint8_t> flags(count);
  ScopedArray<float> totals(count);
  ScopedArray<uint8_t> scratchFlags(count);
  ScopedArray<float> scratchScores(count);
  ScopedArray<CornerPoint> compact(count);
  ScopedArray<CornerPoint> selected(kTrackingListCapacity);
  ScopedArray<uint32_t> counts(static_cast<uint64_t>(levels));
  if (!flags.data || !totals.data || !scratchFlags.data || !scratchScores.data || !compact.data ||
      !selected.data || !counts.data)
    return false;
  for (int32_t i = 0; i < n; ++i) {
    // The mask is only noted here and applied after scoring. The detector's own score is cleared,
    // as the ranking uses the patch totals alone.
    flags.data[i] = mask ? (onMask(*mask, corners.data[i].x, corners.data[i].y) ? 1 : 0) : 1;
    corners.data[i].score = 0.0f;
  }

  const uint8_t* images[3] = {image, blurredA.data, blurredB.data};
  for (const uint8_t* img : images) {
    if (!scorePatchLevels(img, w, h, kModelTopLevel, kModelPatchSize, kModelMinVariance,
                          kModelMaxNcc, corners.data, n, scratchFlags.data, scratchScores.data))
      return false;
    // A corner passing all 4 levels earns 16 here and at most another 16 from the view average
    // below, so one image gives up to 32 and the three together up to 96. The image itself thus
    // weighs as much as its hundred views combined.
    for (int32_t i = 0; i < n; ++i) totals.data[i] += scratchScores.data[i] * scratchScores.data[i];
    if (!scorePatchLevelsOverViews(img, w, h, kModelTopLevel, kModelPatchSize, kModelViewCount,
                                   kModelMaxNcc, kModelMinVariance, corners.data, n,
                                   scratchFlags.data, scratchScores.data))
      return false;
    for (int32_t i = 0; i < n; ++i)
      totals.data[i] += scratchScores.data[i] / static_cast<float>(kModelViewCount);
  }

  int32_t flagged = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!flags.data[i]) continue;
    // Moves the corners on the mask to the front without changing their order, so that the sort
    // can still settle ties by the detector's order.
    compact.data[flagged] = corners.data[i];
    compact.data[flagged].score = totals.data[i];
    ++flagged;
  }
  // Corners of equal score keep the detector's order on every run.
  if (!sortKeepingOrder(compact.data, flagged, CornerScoreDescending())) return false;

  // Takes one point per cell, the best one because the list has just been sorted. The minimum
  // score of 0 drops corners that passed no level in any image or view.
  int32_t k = selectGridPoints(compact.data, flagged, selected.data, kTrackingListCapacity, w, h,
                               0.0f, kTrackingGridDivisions[0], kTrackingGridDivisions[0], 1,
                               kModelLevel0Margin);
  // A negative count means the flags could not be allocated, so it returns without the message
  // about too few points.
  if (k < 0) return false;
  if (k < 4) {
    printTooFewPoints(n);
    return false;
  }
  counts.data[0] = static_cast<uint32_t>(k);
  for (int32_t level = 1; level < levels; ++level) {
    const int32_t f = kTrackingGridDivisions[level];
    int32_t cellWidth = 0, cellHeight = 0;
    gridCellSize(w, h, kModelGridMargin, level, false, cellWidth, cellHeight);
    const int32_t c = detectCornersGrid(blurredB.data, w, h, &threshold, cellWidth, cellHeight, f,
                                        f, 1, selected.data + k, kTrackingListCapacity - k,
                                        work.data, kModelGridMargin, mask, nullptr);
    counts.data[level] = static_cast<uint32_t>(c);
    k += c;
  }
  return storeTrackingPoints(model, counts.data, levels, selected.data, k);
}

}  // namespace vizar
