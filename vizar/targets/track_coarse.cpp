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

Homography homographyOf(const RowMatrix& m) {
  Homography h;
  std::memcpy(h.h, m.block(), sizeof h.h);
  return h;
}

bool levelUsable(const Image* level) {
  return level && (level->data || level->byteCount() == 0) && level->channels == 1;
}

// (int)value for values the conversion is defined on: NaN, infinities and
// magnitudes beyond int range are undefined behaviour in C++, so those give
// false instead.
bool truncateToInt(float value, int32_t* out) {
  if (!(value > -2147483648.0f && value < 2147483648.0f)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

float projectedRectArea(int32_t width, int32_t height, const float H[9]) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const Point2f corners[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
  Homography hom;
  std::memcpy(hom.h, H, sizeof hom.h);
  Point2f q[4];
  applyHomography(corners, 4, &hom, q);
  const float c1 = (q[1].x - q[0].x) * (q[2].y - q[0].y) - (q[1].y - q[0].y) * (q[2].x - q[0].x);
  const float c2 = (q[3].x - q[2].x) * (q[0].y - q[2].y) - (q[3].y - q[2].y) * (q[0].x - q[2].x);
  return 0.5f * std::fabs(c1) + 0.5f * std::fabs(c2);
}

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

void selectModelLevels(float r, const float levelAreaScale[4], float areaRatio[4],
                       int32_t modelLevel[4], float levelScale[4]) {
  for (int32_t j = 0; j < kMaxFrameLevels; ++j) {
    areaRatio[j] = r / static_cast<float>(1u << (2 * j));
    int32_t k = 0;
    while (k < 3 && levelAreaScale[k + 1] >= areaRatio[j]) ++k;
    modelLevel[j] = k;
    levelScale[j] = std::ldexp(1.0f, j - k);
  }
}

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
  for (int32_t j = 0; j < levels; ++j)
    for (int32_t e = 0; e < 6; ++e) rows->row(j)[e] *= levelScale[j];
  return true;
}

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

  int32_t used = groups - 1;
  uint32_t groupVisible = 0;
  for (int32_t g = 0; g < groups; ++g) {
    uint32_t visibleCount = 0;
    const uint32_t start = cache->groupStart[g], end = start + cache->groupSize[g];
    for (uint32_t i = start; i < end; ++i) {
      const Point2f p = projected[i];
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

bool predictPointMotion(const CameraIntrinsics* K, const float C[3], const SmallFloatVector* q,
                        const RowMatrix& objectPoints, const RowMatrix& projectedPoints,
                        RowMatrix* motionOffsets, MotionHistory* history, float factor,
                        TrackPatches* tp) {
  const uint32_t n = objectPoints.rows;
  if (projectedPoints.rows < n || motionOffsets->rows < n || tp->motionProjection.rows < n ||
      tp->motionVisible.count < n || (n > 0 && objectPoints.cols < 3))
    return false;
  if (history->frames != 0) {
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
  for (int i = 0; i < 3; ++i) history->lastPosition[i] = C[i];
  history->lastOrientation = *q;
  history->frames += 1;

  if (n == 0) return true;
  float* offsets = motionOffsets->block();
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
      offsets[2 * i] = projection[i].x - projected[i].x;
      offsets[2 * i + 1] = projection[i].y - projected[i].y;
    } else {
      offsets[2 * i] = 0.0f;
      offsets[2 * i + 1] = 0.0f;
    }
  }
  return true;
}

int32_t widenSearchWindow(uint32_t missed, int32_t window) {
  if (missed == 0) return window;
  const float widened = ((static_cast<float>(window) - 1.0f) * 0.5f * 1.5f) * 2.0f + 1.0f;
  int32_t out = window;
  truncateToInt(widened, &out);
  return out;
}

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
    std::memset(patch->data, 128, kTemplateSize * kTemplateSize);
    const int32_t k = modelLevel[j];
    if (k < 0 || k >= modelLevelCount || !modelLevels[k]) return false;
    const Image* model = modelLevels[k];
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
    if (!warpPointPatches(cache->modelLevels, cache->modelLevelCount, frameLevelCount,
                          tp->levelHomographies, tp->modelLevel, grid->patches[i], centre.x,
                          centre.y))
      return false;
  }
  return true;
}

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
  const int64_t lo = (patchSize - 1) / 2, hi = patchSize - 1 - lo, half = window / 2;
  int32_t cx = 0, cy = 0;
  if (!truncateToInt(centre[0] + 0.5f, &cx) || !truncateToInt(centre[1] + 0.5f, &cy))
    return empty();
  const int64_t width = level->width, height = level->height;
  const int64_t xmin = cx - half > lo ? cx - half : lo;
  const int64_t xmax = cx + half < width - 1 - hi ? cx + half : width - 1 - hi;
  const int64_t ymin = cy - half > lo ? cy - half : lo;
  const int64_t ymax = cy + half < height - 1 - hi ? cy + half : height - 1 - hi;
  if (xmin > xmax || ymin > ymax) return empty();

  uint64_t sum = 0, sumSq = 0;
  patchStats(patch->data, patchSize, &sum, &sumSq);
  float best = -1.0f, second = -1.0f;
  float bx = centre[0], by = centre[1];
  const int32_t stride = static_cast<int32_t>(width);
  auto scanRow = [&](int64_t y) {
    const uint8_t* row = level->data + (y - lo) * width;
    for (int64_t x = xmin; x <= xmax; ++x) {
      const float score =
          patchNccWithStats(row + (x - lo), patch->data, stride, patchSize, sum, sumSq);
      if (score > best) {
        second = best;
        best = score;
        bx = static_cast<float>(x);
        by = static_cast<float>(y);
      }
    }
  };
  // The predicted row first, then the rows below and above it, so an equal
  // score nearer the prediction's row wins.
  const int64_t ym = ymin + (ymax - ymin) / 2;
  for (int64_t y = ym; y <= ymax; ++y) scanRow(y);
  if (ymax - ymin >= 2)
    for (int64_t y = ym - 1; y >= ymin; --y) scanRow(y);
  outPosition[0] = bx;
  outPosition[1] = by;
  *outScore = best;
  if (outSecond) *outSecond = second;
  return true;
}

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
    searchPatchNcc(frameLevels[k], patches[k], p, patchSize,
                   k == startLevel ? window : kRefineWindow, found[k], &score, nullptr);
    if (score > thresholds[k]) {
      level = k;
      kept = score;
      p[0] = 2.0f * found[k][0];
      p[1] = 2.0f * found[k][1];
    } else {
      if (k == startLevel) kept = 0.0f;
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
  selectModelLevels(r, cache->levelAreaScale, tp->areaRatio, tp->modelLevel, tp->levelScale);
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
