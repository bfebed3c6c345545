/*
 * Finds tracked points of a planar target in a new frame by matching small warped templates,
 * starting from the previous frame's homography. trackCoarse drives it: the projected size of the
 * target picks the pyramid levels, a subset of visible points is chosen, their motion is
 * extrapolated, and a template is warped for each point and level. A normalised correlation search
 * then runs from a coarse level down to the finest. TrackPatches carries the working arrays from
 * step to step, so the steps depend on their order; the result is a packed list of model and frame
 * point pairs with scores.
 */
#include "vizar/targets/track_coarse.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "vizar/core/patch_similarity.h"
#include "vizar/core/warp.h"
#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/pose_samplers.h"
#include "vizar/geometry/quaternion.h"
#include "vizar/targets/tracker_pose.h"

namespace vizar {

namespace {

// Copies nine consecutive floats, so m must be a 3 x 3 matrix; trackCoarse checks this before it
// calls.
Homography homographyOf(const RowMatrix& m) {
  Homography h;
  std::memcpy(h.h, m.block(), sizeof h.h);
  return h;
}

// Missing pixels are accepted only for an image of zero bytes, where there is nothing to read.
bool levelUsable(const Image* level) {
  return level && (level->data || level->byteCount() == 0) && level->channels == 1;
}

// (int)value for values the conversion is defined on: NaN, infinities and
// magnitudes beyond int range are undefined behaviour in C++, so those give
// false instead.
bool truncateToInt(float value, int32_t* out) {
  // Written as a negated test so that NaN, which fails both comparisons, is refused too.
  // 2147483648 is exact as a float, while INT32_MAX is not and would round up to it. out is left
  // as it was on false.
  if (!(value > -2147483648.0f && value < 2147483648.0f)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

void projectRectCorners(int32_t width, int32_t height, const float H[9], float out[8]) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // The corners go round the rectangle, an order polygonArea relies on when it cuts the shape
  // along the diagonal from 0 to 2.
  const Point2f corners[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
  Homography hom;
  std::memcpy(hom.h, H, sizeof hom.h);
  Point2f q[4];
  applyHomography(corners, 4, &hom, q);
  for (int32_t i = 0; i < 4; ++i) {
    out[2 * i] = q[i].x;
    out[2 * i + 1] = q[i].y;
  }
}

// Adds the absolute areas of one or two triangles, so the winding does not matter and a mirrored
// shape counts as positive. This is exact for a convex quadrilateral: a 2 x 2 square gives 2 + 2 =
// 4. Null points or another n give 0.
float polygonArea(const float* points, int32_t n) {
  if (!points || (n != 3 && n != 4)) return 0.0f;
  // Twice the signed area of the triangle a b c.
  auto cross = [points](int32_t a, int32_t b, int32_t c) {
    const float* p = points;
    return (p[2 * b] - p[2 * a]) * (p[2 * c + 1] - p[2 * a + 1]) -
           (p[2 * b + 1] - p[2 * a + 1]) * (p[2 * c] - p[2 * a]);
  };
  const float first = 0.5f * std::fabs(cross(0, 1, 2));
  return n == 3 ? first : first + 0.5f * std::fabs(cross(2, 3, 0));
}

float projectedRectArea(int32_t width, int32_t height, const float H[9]) {
  float corners[8];
  projectRectCorners(width, height, H, corners);
  return polygonArea(corners, 4);
}

// r is the target's area in the frame over its area in the model. Each pyramid level quarters the
// area, so the limits are powers of 4, and a small target starts at a finer level, where enough of
// it is left to match. With r = 0.1 the answer is 2, or 1 if the frame has just two levels. NaN
// fails each test and starts from 3 before the clamp.
int32_t selectStartLevel(float r, int32_t frameLevelCount) {
  int32_t level = 3;
  if (r < 1.0f / 64.0f)
    level = 0;
  else if (r < 1.0f / 16.0f)
    level = 1;
  else if (r < 1.0f / 4.0f)
    level = 2;
  return level < frameLevelCount - 1 ? level : frameLevelCount - 1;
}

// Differs from selectStartLevel for very small targets alone: below 1/64 the caller's fallback,
// limited to the last level, replaces level 0.
int32_t selectFrameLevel(int32_t levels, int32_t fallback, float modelArea, float area) {
  const float r = area / modelArea;
  if (r < 1.0f / 64.0f) return fallback < levels - 1 ? fallback : levels - 1;
  return selectStartLevel(r, levels);
}

// Chooses for each frame level j the model level to take the template from, going coarser while
// the next model level is still at least as large as the target appears. This expects
// levelAreaScale to fall from level to level.
bool selectModelLevels(int32_t levels, const float* levelAreaScale, float* areaRatio,
                       int32_t* modelLevel, float* levelScale, float modelArea, float area) {
  if (levels < 0 || levels > kMaxFrameLevels) return false;
  const float r = area / modelArea;
  for (int32_t j = 0; j < levels; ++j) {
    // With r = 0.2 and scales 1, 1/4, 1/16, 1/64, frame level 0 has ratio 0.2 and takes model
    // level 1, at scale 2^(0 - 1) = 0.5. Frame level 1 has ratio 0.05 and takes model level 2,
    // again at 0.5.
    areaRatio[j] = r / static_cast<float>(1u << (2 * j));
    int32_t k = 0;
    while (k < levels - 1 && levelAreaScale[k + 1] >= areaRatio[j]) ++k;
    modelLevel[j] = k;
    levelScale[j] = std::ldexp(1.0f, j - k);
  }
  return true;
}

// Row j receives the homography for frame level j as nine floats, each made from the one before by
// rescaling with factor. Zero levels succeed without writing.
bool buildLevelHomographies(const float H[9], int32_t levels, const float* levelScale,
                            RowMatrix* rows, float factor) {
  if (levels > kMaxFrameLevels || levels < 0 || !rows ||
      rows->rows < static_cast<uint32_t>(levels) || rows->cols < 9)
    return false;
  if (levels == 0) return true;
  std::memcpy(rows->row(0), H, 9 * sizeof(float));
  for (int32_t j = 1; j < levels; ++j) {
    Homography previous, scaled;
    std::memcpy(previous.h, rows->row(j - 1), sizeof previous.h);
    rescaleHomography(&previous, &factor, &scaled);
    std::memcpy(rows->row(j), scaled.h, sizeof scaled.h);
  }
  // A separate pass, because the loop above derives each row from the unscaled previous one;
  // scaling there would carry one level's scale into the next. The first six entries give x and y,
  // so the mapped point is scaled while its divisor stays as it is.
  for (int32_t j = 0; j < levels; ++j)
    for (int32_t e = 0; e < 6; ++e) rows->row(j)[e] *= levelScale[j];
  return true;
}

bool buildLevelHomographiesUnscaled(const float H[9], int32_t levels, RowMatrix* rows,
                                    float factor) {
  // One entry per level: if kMaxFrameLevels grew, the new entries would be 0 and wipe out those
  // levels' first six values.
  const float unscaled[kMaxFrameLevels] = {1.0f, 1.0f, 1.0f, 1.0f};
  return buildLevelHomographies(H, levels, unscaled, rows, factor);
}

// Picks up to maxPoints visible points from one group. Points flagged in the previous frame come
// first, for continuity, and random ones fill the rest. projectedPoints must already hold this
// frame's projections. selectedCount is cleared at the start, so a false return leaves no
// selection, and with no points groupUsed is not written.
bool selectTrackingPoints(int32_t width, int32_t height, const FrameCache* cache,
                          const GrowableArray<uint8_t>& previousFlags, uint32_t maxPoints,
                          TrackPatches* tp, int32_t* groupUsed) {
  tp->selectedCount = 0;
  const int32_t groups = cache->groupCount;
  const uint32_t n = cache->points.rows;
  if (groups < 1 || groups > kMaxPointGroups) return false;
  if (tp->chosen.count < n || tp->visible.count < n || tp->shuffleIndices.count < n ||
      tp->projectedPoints.rows < n)
    return false;
  if (n == 0) return true;
  std::memset(tp->chosen.data, 0, n);
  std::memset(tp->visible.data, 0, n);
  const Point2f* projected = rowPoints(tp->projectedPoints);
  const float w = static_cast<float>(width), h = static_cast<float>(height);

  // The first group with enough visible points wins, otherwise the last one. With maxPoints 20 and
  // 10, 18 and 45 visible points, the third is used. groupVisible ends as the count of the group
  // used in both cases.
  int32_t used = groups - 1;
  uint32_t groupVisible = 0;
  for (int32_t g = 0; g < groups; ++g) {
    uint32_t visibleCount = 0;
    const uint32_t start = cache->groupStart[g], end = start + cache->groupSize[g];
    for (uint32_t i = start; i < end; ++i) {
      const Point2f p = projected[i];
      // Strictly inside the frame; a NaN coordinate fails the test and counts as not visible.
      if (p.x > 0.0f && p.x < w && p.y > 0.0f && p.y < h) {
        tp->visible[i] = 1;
        ++visibleCount;
      }
    }
    groupVisible = visibleCount;
    if (visibleCount >= maxPoints) {
      used = g;
      break;
    }
  }
  *groupUsed = used;
  const uint32_t start = cache->groupStart[used], end = start + cache->groupSize[used];

  uint32_t chosenCount = 0;
  for (uint32_t i = start; i < end && chosenCount < maxPoints; ++i) {
    // The flags may be shorter than the point list, as with an empty array, so the index is
    // checked before the read.
    if (tp->visible[i] && i < previousFlags.count && previousFlags[i]) {
      tp->chosen[i] = 1;
      ++chosenCount;
    }
  }
  if (chosenCount < maxPoints && groupVisible > chosenCount) {
    uint32_t m = 0;
    for (uint32_t i = start; i < end; ++i)
      if (tp->visible[i] && !tp->chosen[i]) tp->shuffleIndices[m++] = i;
    if (m >= 2) {
      // Shuffles the candidates by swapping each with a random one at or before it, so that taking
      // from the front below gives a random subset without repeats.
      for (uint32_t i = 1; i < m; ++i) {
        const uint32_t j = uniformIntegerBelow(static_cast<uint64_t>(i) + 1);
        const uint32_t t = tp->shuffleIndices[i];
        tp->shuffleIndices[i] = tp->shuffleIndices[j];
        tp->shuffleIndices[j] = t;
      }
    }
    for (uint32_t k = 0; k < m && chosenCount < maxPoints; ++k) {
      tp->chosen[tp->shuffleIndices[k]] = 1;
      ++chosenCount;
    }
  }

  // Packs the choice in ascending point order, whatever order it was made in. Later arrays are
  // indexed by this slot k, and selected[k] leads back to the point.
  uint32_t k = 0;
  const uint32_t limit = tp->selectedModelPoints.rows < kMaxSelectedPoints
                             ? tp->selectedModelPoints.rows
                             : kMaxSelectedPoints;
  for (uint32_t i = 0; i < n && k < limit; ++i) {
    if (!tp->chosen[i]) continue;
    tp->selected[k] = i;
    tp->selectedModelPoints.at(k, 0) = cache->points.at(i, 0);
    tp->selectedModelPoints.at(k, 1) = cache->points.at(i, 1);
    ++k;
  }
  tp->selectedCount = static_cast<int32_t>(k);
  return true;
}

// Assumes that the last change of pose goes on for another step, and stores for each point how far
// that would move its projection. history is read and updated here, so it has to survive from one
// frame to the next; it advances even when there are no points.
bool predictPointMotion(const CameraIntrinsics* K, const float C[3], const SmallFloatVector* q,
                        const RowMatrix& objectPoints, const RowMatrix& projectedPoints,
                        RowMatrix* motionOffsets, MotionHistory* history, float factor,
                        TrackPatches* tp) {
  const uint32_t n = objectPoints.rows;
  if (projectedPoints.rows < n || motionOffsets->rows < n || tp->motionProjection.rows < n ||
      tp->motionVisible.count < n || (n > 0 && objectPoints.cols < 3))
    return false;
  if (history->frames != 0) {
    // One factor reaches the current pose from the last, and twice that goes as far again. With
    // factor 1, a last position of 1.0 and a current one of 1.2, the predicted value is 1.2 and
    // the extrapolated one 1.4.
    const float twice = 2.0f * factor;
    for (int i = 0; i < 3; ++i) {
      const float step = C[i] - history->lastPosition[i];
      history->predictedPosition[i] = history->lastPosition[i] + factor * step;
      history->extrapolatedPosition[i] = history->lastPosition[i] + twice * step;
    }
    history->predictedOrientation = interpolateQuaternion(&history->lastOrientation, q, &factor);
    history->extrapolatedOrientation = interpolateQuaternion(&history->lastOrientation, q, &twice);
  } else {
    for (int i = 0; i < 3; ++i) history->predictedPosition[i] = C[i];
    history->predictedOrientation = *q;
  }
  // Must follow the steps above, which need the old pose.
  for (int i = 0; i < 3; ++i) history->lastPosition[i] = C[i];
  history->lastOrientation = *q;
  history->frames += 1;

  if (n == 0) return true;
  float* offsets = motionOffsets->block();
  // One pose gives no motion, and the extrapolated pose has not been set yet, so the offsets are
  // 0.
  if (history->frames == 1) {
    std::memset(offsets, 0, sizeof(float) * 2 * n);
    return true;
  }
  PaddedMatrix3 R;
  quaternionToRotationTransposed(&R, &history->extrapolatedOrientation);
  Point2f* projection = rowPoints(tp->motionProjection);
  projectPoints(K, &R, history->extrapolatedPosition, n,
                reinterpret_cast<const Point3f*>(objectPoints.block()), projection,
                tp->motionVisible.data);
  const Point2f* projected = rowPoints(projectedPoints);
  for (uint32_t i = 0; i < n; ++i) {
    // projectPoints leaves the points it cannot see unwritten.
    if (tp->motionVisible[i]) {
      // Relative to the current projection, so a caller adds the offset to the projected point.
      offsets[2 * i] = projection[i].x - projected[i].x;
      offsets[2 * i + 1] = projection[i].y - projected[i].y;
    } else {
      offsets[2 * i] = 0.0f;
      offsets[2 * i + 1] = 0.0f;
    }
  }
  return true;
}

// Widens the half-width by 1.5 once, however many frames were missed: 21 has a half-width of 10,
// which becomes 15 and gives 31. A fraction is cut off, and a result beyond int range leaves the
// window as it was.
int32_t widenSearchWindow(uint32_t missed, int32_t window) {
  if (missed == 0) return window;
  const float widened = ((static_cast<float>(window) - 1.0f) * 0.5f * 1.5f) * 2.0f + 1.0f;
  int32_t out = window;
  truncateToInt(widened, &out);
  return out;
}

// Fills one template per frame level for a single point, given in full-size frame coordinates. A
// false return can come after some patches have already been rewritten.
bool warpPointPatches(Image* const* modelLevels, int32_t modelLevelCount, int32_t levels,
                      const RowMatrix& levelHomographies, const int32_t* modelLevel,
                      Image** patches, float x, float y) {
  if (!modelLevels || !patches || levels < 0 || levels > kMaxFrameLevels ||
      levelHomographies.rows < static_cast<uint32_t>(levels) || levelHomographies.cols < 9)
    return false;
  for (int32_t j = 0; j < levels; ++j) {
    Image* patch = patches[j];
    if (!patch || !patch->data || patch->width != kTemplateSize || patch->height != kTemplateSize)
      return false;
    // Pixels that the warp does not write keep this grey instead of the last template's content.
    std::memset(patch->data, 128, kTemplateSize * kTemplateSize);
    const int32_t k = modelLevel[j];
    if (k < 0 || k >= modelLevelCount || !modelLevels[k]) return false;
    const Image* model = modelLevels[k];
    // The centre is halved per level: x = 100 becomes 25 at level 2. levelHomographies must have
    // been built for the same modelLevel choice, or the warp would read the wrong scale.
    const float scale = static_cast<float>(1u << j);
    warpPatchHomography(model->data, static_cast<int32_t>(model->width),
                        static_cast<int32_t>(model->height), levelHomographies.row(j), patch->data,
                        kTemplateSize, kTemplateSize, 0, 0, x / scale, y / scale);
  }
  return true;
}

bool warpPointPatchesSameLevel(Image* const* modelLevels, int32_t levels,
                               const RowMatrix& levelHomographies, Image** patches, float x,
                               float y) {
  // Needs one entry per level, like the ones in buildLevelHomographiesUnscaled. Here modelLevels
  // must have at least as many levels as are asked for.
  const int32_t sameLevel[kMaxFrameLevels] = {0, 1, 2, 3};
  return warpPointPatches(modelLevels, levels, levels, levelHomographies, sameLevel, patches, x, y);
}

bool warpTemplatePatches(const FrameCache* cache, int32_t frameLevelCount, TrackPatches* tp) {
  const PatchGrid* grid = tp->templates;
  const int32_t count = tp->selectedCount;
  if (!grid || count < 0 || grid->count < count ||
      count > static_cast<int32_t>(kMaxSelectedPoints) || frameLevelCount < 0 ||
      grid->levelCount < frameLevelCount || frameLevelCount > kMaxFrameLevels ||
      grid->patchSize != kTemplateSize)
    return false;
  const Point2f* projected = rowPoints(tp->projectedPoints);
  for (int32_t i = 0; i < count; ++i) {
    const Point2f centre = projected[tp->selected[i]];
    // Slot i of the grid belongs to the i-th selected point, not to point i; trackCoarse searches
    // with the same slot.
    if (!warpPointPatches(cache->modelLevels, cache->modelLevelCount, frameLevelCount,
                          tp->levelHomographies, tp->modelLevel, grid->patches[i], centre.x,
                          centre.y))
      return false;
  }
  return true;
}

namespace {

// One template search: the candidate centres, the template's statistics and
// the best two scores so far.
struct NccSearch {
  const uint8_t* pixels = nullptr;
  int64_t width = 0;
  const uint8_t* patch = nullptr;
  int32_t patchSize = 0;
  // lo is the number of patch pixels left of and above its centre, and the four limits are
  // inclusive centre positions.
  int64_t lo = 0, xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  uint64_t sum = 0, sumSq = 0;
  float best = -1.0f, second = -1.0f, bx = 0.0f, by = 0.0f;

  // Scores row y from left to right; a strictly greater score replaces the
  // best, so ties keep the candidate scanned first.
  void scanRow(int64_t y) {
    // The patch's top left pixel lies lo rows up and lo columns left of the candidate centre; the
    // limits keep this inside the image.
    const uint8_t* row = pixels + (y - lo) * width;
    const int32_t stride = static_cast<int32_t>(width);
    for (int64_t x = xmin; x <= xmax; ++x) {
      const float score = patchNccWithStats(row + (x - lo), patch, stride, patchSize, sum, sumSq);
      if (score > best) {
        second = best;
        best = score;
        bx = static_cast<float>(x);
        by = static_cast<float>(y);
      }
    }
  }

  void output(float outPosition[2], float* outScore, float* outSecond) const {
    outPosition[0] = bx;
    outPosition[1] = by;
    *outScore = best;
    if (outSecond) *outSecond = second;
  }
};

// The candidate centres within window / 2 of the rounded centre whose patch
// lies inside the width x height image, and the template's statistics. False
// when the centre cannot be rounded or no candidate remains; nothing is read
// then.
bool startNccSearch(const uint8_t* pixels, int64_t width, int64_t height, const uint8_t* patch,
                    const float centre[2], int32_t patchSize, int32_t window, NccSearch* s) {
  // For a patch of 8, lo is 3 and hi is 4, so in a row of 160 pixels the centres run from 3 to
  // 155. A window of 21 reaches 10 to each side, and so does one of 20.
  const int64_t lo = (patchSize - 1) / 2, hi = patchSize - 1 - lo, half = window / 2;
  int32_t cx = 0, cy = 0;
  if (!truncateToInt(centre[0] + 0.5f, &cx) || !truncateToInt(centre[1] + 0.5f, &cy)) return false;
  s->xmin = cx - half > lo ? cx - half : lo;
  s->xmax = cx + half < width - 1 - hi ? cx + half : width - 1 - hi;
  s->ymin = cy - half > lo ? cy - half : lo;
  s->ymax = cy + half < height - 1 - hi ? cy + half : height - 1 - hi;
  if (s->xmin > s->xmax || s->ymin > s->ymax) return false;
  s->pixels = pixels;
  s->width = width;
  s->patch = patch;
  s->patchSize = patchSize;
  s->lo = lo;
  patchStats(patch, patchSize, &s->sum, &s->sumSq);
  // Reported as the position if no candidate scores above the initial -1.
  s->bx = centre[0];
  s->by = centre[1];
  return true;
}

}  // namespace

// When the search cannot run, the position is NaN and the scores are -1, so stale values are not
// left in the outputs.
bool searchPatchNcc(const Image* level, const Image* patch, const float centre[2],
                    int32_t patchSize, int32_t window, float outPosition[2], float* outScore,
                    float* outSecond) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto empty = [&]() {
    outPosition[0] = nan;
    outPosition[1] = nan;
    *outScore = -1.0f;
    if (outSecond) *outSecond = -1.0f;
    return false;
  };
  if (!levelUsable(level) || !patch || !patch->data || patchSize < 1 || window < 0 ||
      patch->width != static_cast<uint32_t>(patchSize) ||
      patch->height != static_cast<uint32_t>(patchSize))
    return empty();
  NccSearch s;
  if (!startNccSearch(level->data, level->width, level->height, patch->data, centre, patchSize,
                      window, &s))
    return empty();
  // The predicted row first, then the rows below and above it, so an equal
  // score nearer the prediction's row wins.
  const int64_t ym = s.ymin + (s.ymax - s.ymin) / 2;
  // For rows 10 to 14 the order is 12, 13, 14, 11, 10. With one or two rows ym equals ymin and
  // there is nothing above it to scan.
  for (int64_t y = ym; y <= s.ymax; ++y) s.scanRow(y);
  if (s.ymax - s.ymin >= 2)
    for (int64_t y = ym - 1; y >= s.ymin; --y) s.scanRow(y);
  s.output(outPosition, outScore, outSecond);
  return true;
}

// The same search over packed pixels, with the width as stride, scanned from the top, so that ties
// go to the upper and then the left candidate. On failure the scores become -1 but outPosition is
// not written.
bool searchPatchNccRaster(const uint8_t* pixels, int32_t width, int32_t height,
                          const uint8_t* patch, const float centre[2], int32_t patchSize,
                          int32_t window, float outPosition[2], float* outScore,
                          float* outSecond) {
  NccSearch s;
  if (!pixels || !patch || !centre || patchSize < 1 || window < 0 || width < 1 || height < 1 ||
      !startNccSearch(pixels, width, height, patch, centre, patchSize, window, &s)) {
    *outScore = -1.0f;
    if (outSecond) *outSecond = -1.0f;
    return false;
  }
  for (int64_t y = s.ymin; y <= s.ymax; ++y) s.scanRow(y);
  s.output(outPosition, outScore, outSecond);
  return true;
}

// Follows a point from startLevel down to level 0 and reports the finest level that passed its
// threshold, in full-size coordinates. True means that the search ran, not that it matched: with
// no passing level the score is 0 and the level startLevel. Invalid arguments give false and leave
// the outputs alone.
bool searchPatchCoarseToFine(int32_t startLevel, Image** frameLevels, int32_t frameLevelCount,
                             Image** patches, int32_t patchSize, int32_t window,
                             const float* thresholds, float outPosition[2], float* outScore,
                             int32_t* outLevel, float x, float y) {
  if (!frameLevels || !patches || !thresholds || frameLevelCount > kMaxFrameLevels ||
      startLevel < 0 || startLevel >= frameLevelCount)
    return false;
  for (int32_t k = 0; k <= startLevel; ++k)
    if (!frameLevels[k] || !patches[k]) return false;
  const float startScale = static_cast<float>(1u << startLevel);
  float p[2] = {x / startScale, y / startScale};
  float found[kMaxFrameLevels][2] = {};
  float kept = 0.0f;
  int32_t level = startLevel;
  for (int32_t k = startLevel; k >= 0; --k) {
    float score = -1.0f;
    // The full window is needed once, at the coarsest level; below that the centre is already
    // close, so a small window does.
    searchPatchNcc(frameLevels[k], patches[k], p, patchSize,
                   k == startLevel ? window : kRefineWindow, found[k], &score, nullptr);
    if (score > thresholds[k]) {
      level = k;
      kept = score;
      // Coordinates double from level to level. From x = 100 at level 2 the search starts at 25; a
      // match at 26 starts level 1 at 52, and a match at 53 starts level 0 at 106. If level 0 then
      // fails, the result is 53 * 2 = 106 with level 1.
      p[0] = 2.0f * found[k][0];
      p[1] = 2.0f * found[k][1];
    } else {
      if (k == startLevel) kept = 0.0f;
      // A failed level hands on the centre it was given, not its own weak best.
      p[0] *= 2.0f;
      p[1] *= 2.0f;
    }
  }
  const float scale = static_cast<float>(1u << level);
  outPosition[0] = found[level][0] * scale;
  outPosition[1] = found[level][1] * scale;
  *outScore = kept;
  *outLevel = level;
  return true;
}

// Returns the number of accepted pairs; 0 stands for unusable input as well as for no match.
// next->motion must still hold the history from earlier calls, since it is extended here.
int32_t trackCoarse(Image** frameLevels, int32_t frameLevelCount, const CameraIntrinsics* K,
                    const TrackingParams* params, FrameCache* cache, const PoseState* previous,
                    PoseState* next, TrackPatches* tp) {
  if (!frameLevels || !K || !params || !cache || !previous || !next || !tp) return 0;
  if (frameLevelCount < 1 || frameLevelCount > kMaxFrameLevels) return 0;
  for (int32_t j = 0; j < frameLevelCount; ++j)
    if (!levelUsable(frameLevels[j])) return 0;
  if (cache->modelLevelCount < 1 || !cache->modelLevels || !cache->modelLevels[0]) return 0;
  const uint32_t n = cache->points.rows;
  if (cache->objectPoints.rows != n || tp->pointCapacity < n ||
      tp->selectCapacity < params->maxPoints || !tp->templates ||
      tp->matchScores.count < tp->selectCapacity || previous->homography.rows != 3 ||
      previous->homography.cols != 3)
    return 0;

  const Image* model0 = cache->modelLevels[0];
  const float modelArea = static_cast<float>(model0->width) * static_cast<float>(model0->height);
  // A singular previous homography keeps the last inverse.
  RowMatrix::invert3x3(&tp->inverseHomography, &previous->homography);
  const float area =
      projectedRectArea(static_cast<int32_t>(model0->width), static_cast<int32_t>(model0->height),
                        previous->homography.block());
  const float r = area / modelArea;
  const int32_t startLevel = selectStartLevel(r, frameLevelCount);
  // Filled for kMaxFrameLevels levels whatever the frame has, so levelAreaScale needs that many
  // entries.
  selectModelLevels(kMaxFrameLevels, cache->levelAreaScale, tp->areaRatio, tp->modelLevel,
                    tp->levelScale, modelArea, area);
  buildLevelHomographies(tp->inverseHomography.block(), kMaxFrameLevels, tp->levelScale,
                         &tp->levelHomographies, 0.5f);

  const Homography H = homographyOf(previous->homography);
  if (n > 0)
    applyHomography(rowPoints(cache->points), static_cast<int32_t>(n), &H,
                    rowPoints(tp->projectedPoints));
  int32_t groupUsed = 0;
  if (!selectTrackingPoints(static_cast<int32_t>(frameLevels[0]->width),
                            static_cast<int32_t>(frameLevels[0]->height), cache,
                            previous->pointFlags, params->maxPoints, tp, &groupUsed))
    return 0;
  predictPointMotion(K, previous->position, &previous->orientation, cache->objectPoints,
                     tp->projectedPoints, &tp->motionOffsets, &next->motion, 1.0f, tp);

  // Clearing the top bit keeps the converted size from being negative.
  const int32_t window = widenSearchWindow(previous->missCount,
                                           static_cast<int32_t>(params->searchSize & 0x7FFFFFFFu));
  // Templates that could not be made would be searched as 128s: count no match.
  if (!warpTemplatePatches(cache, frameLevelCount, tp)) return 0;
  tp->matchScores.clear();
  tp->matchLevels.clear();

  const Point2f* projected = rowPoints(tp->projectedPoints);
  const Point2f* offsets = rowPoints(tp->motionOffsets);
  for (int32_t i = 0; i < tp->selectedCount; ++i) {
    const uint32_t s = tp->selected[i];
    float cx = projected[s].x, cy = projected[s].y;
    // After a miss the extrapolated motion is not used; the search is centred on the plain
    // projection, with the wider window instead.
    if (previous->missCount == 0) {
      cx += offsets[s].x;
      cy += offsets[s].y;
    }
    searchPatchCoarseToFine(startLevel, frameLevels, frameLevelCount, tp->templates->patches[i],
                            kTemplateSize, window, params->nccThreshold, tp->matchedPoints.row(i),
                            &tp->matchScores[i], &tp->matchLevels[i], cx, cy);
  }

  int32_t accepted = 0;
  for (int32_t i = 0; i < tp->selectedCount; ++i) {
    const float score = tp->matchScores[i];
    // Tests against the threshold of the level that gave the score, since each level has its own.
    // Passing points are packed to the front, so entry i of the accepted arrays describes the same
    // pair in each of them.
    if (!(score > params->nccThreshold[tp->matchLevels[i]])) continue;
    tp->acceptedModelPoints.at(accepted, 0) = tp->selectedModelPoints.at(i, 0);
    tp->acceptedModelPoints.at(accepted, 1) = tp->selectedModelPoints.at(i, 1);
    tp->acceptedFramePoints.at(accepted, 0) = tp->matchedPoints.at(i, 0);
    tp->acceptedFramePoints.at(accepted, 1) = tp->matchedPoints.at(i, 1);
    tp->acceptedScores[accepted] = score;
    ++accepted;
  }
  return accepted;
}

}  // namespace vizar
