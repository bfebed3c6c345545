// The coarse tracking stage: where the target's tracking points lie in a new
// frame. From the previous homography it picks a start level of the frame
// pyramid and a model level for every frame level, warps an 8 x 8 template
// per selected point and level, predicts the motion from the last two poses
// and searches each template by normalised cross-correlation from the start
// level down to full resolution.
//
// Frame levels: level 0 is the full 8-bit grey frame (stride = width), level
// j is 2^j times smaller, and a level-0 position p lies at p / 2^j on level j.
// A patch centred on (cx, cy) covers cx - 3 .. cx + 4 and cy - 3 .. cy + 4.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/frame_cache.h"
#include "vizar/targets/pose_state.h"
#include "vizar/targets/track_patches.h"
#include "vizar/targets/tracking_params.h"

namespace vizar {

inline constexpr int32_t kMaxFrameLevels = 4;
inline constexpr int32_t kTemplateSize = 8;
// The window of the levels below the start level: +-2 pixels.
inline constexpr int32_t kRefineWindow = 5;

// An n x 2 matrix's contiguous block as n points.
inline const Point2f* rowPoints(const RowMatrix& m) {
  return reinterpret_cast<const Point2f*>(m.block());
}
inline Point2f* rowPoints(RowMatrix& m) { return reinterpret_cast<Point2f*>(m.block()); }

// The number of accepted matches of one frame (0 to 25). Fills the patches'
// selection, templates, matches and accepted lists and updates next's motion
// history; reads previous. 0, with nothing searched, for a null record, a
// level count outside 1..4, a missing or pixel-less frame level, a cache
// without model levels or buffers smaller than the cache's point count and
// the params' selection size (allocateTrackingPatches sizes them).
int32_t trackCoarse(Image** frameLevels, int32_t frameLevelCount, const CameraIntrinsics* K,
                    const TrackingParams* params, FrameCache* cache, const PoseState* previous,
                    PoseState* next, TrackPatches* tp);

// The corners (0, 0), (w, 0), (w, h), (0, h) of a w x h rectangle mapped by
// H (row order) into out as x0, y0, ..., x3, y3.
void projectRectCorners(int32_t width, int32_t height, const float H[9], float out[8]);

// Area of n points (x, y pairs): half |cross(p1 - p0, p2 - p0)| for 3, the two
// triangles p0 p1 p2 and p2 p3 p0 for 4 (the area of a simple quadrilateral
// whose diagonal p0 p2 lies inside it), 0 for any other n or null points.
float polygonArea(const float* points, int32_t n);

// Area of the w x h model rectangle mapped by H: polygonArea of its
// projectRectCorners.
float projectedRectArea(int32_t width, int32_t height, const float H[9]);

// The frame level the search starts on for the area ratio r: 0 below 1/64,
// 1 below 1/16, 2 below 1/4, else 3, at most frameLevelCount - 1.
int32_t selectStartLevel(float r, int32_t frameLevelCount);
// The same choice from the two areas (r = area / modelArea), with fallback in
// place of level 0 below 1/64; every result is at most levels - 1.
int32_t selectFrameLevel(int32_t levels, int32_t fallback, float modelArea, float area);

// With r = area / modelArea, for frame levels j = 0 .. levels - 1:
// areaRatio[j] = r / 4^j, modelLevel[j] the largest k in 1 .. levels - 1 with
// levelAreaScale[1..k] all at least that ratio (0 when levelAreaScale[1] is
// smaller) and levelScale[j] = 2^(j - modelLevel[j]). False, nothing written,
// for a level count outside 0..4.
bool selectModelLevels(int32_t levels, const float* levelAreaScale, float* areaRatio,
                       int32_t* modelLevel, float* levelScale, float modelArea, float area);

// rows (levels x 9): row 0 = H, row j = rescaleHomography(row j - 1, factor),
// then the first six entries of row j times levelScale[j]. False for more
// than 4 levels or fewer rows.
bool buildLevelHomographies(const float H[9], int32_t levels, const float* levelScale,
                            RowMatrix* rows, float factor);
// buildLevelHomographies with every level scale 1: row j maps frame level j
// to model level j.
bool buildLevelHomographiesUnscaled(const float H[9], int32_t levels, RowMatrix* rows,
                                    float factor);

// Chooses at most maxPoints (and never more than 25) of the cache's points
// visible in a width x height frame: the first group with maxPoints visible
// points (else the last group), its previous inliers (previousFlags) first,
// then its other visible points in a random order drawn from crtRand.
// Fills tp's selected, selectedCount, selectedModelPoints, chosen and
// visible; *groupUsed is the group taken. False, nothing selected, for more
// than 3 groups or buffers smaller than the point count.
bool selectTrackingPoints(int32_t width, int32_t height, const FrameCache* cache,
                          const GrowableArray<uint8_t>& previousFlags, uint32_t maxPoints,
                          TrackPatches* tp, int32_t* groupUsed);

// Updates history with the previous pose (C, q) and fills motionOffsets
// (n x 2): zero on the first frame of a history, else the projection of the
// object points under the constant-velocity extrapolation minus
// projectedPoints. A point the extrapolated camera cannot see gets 0. The
// projections go to tp's motionProjection and motionVisible. False when the
// matrices do not hold the object points' count.
bool predictPointMotion(const CameraIntrinsics* K, const float C[3], const SmallFloatVector* q,
                        const RowMatrix& objectPoints, const RowMatrix& projectedPoints,
                        RowMatrix* motionOffsets, MotionHistory* history, float factor,
                        TrackPatches* tp);

// The search window after a failed frame: (int)((window - 1) * 0.5 * 1.5 * 2 + 1),
// 13 for 9; window itself when missed is 0.
int32_t widenSearchWindow(uint32_t missed, int32_t window);

// Templates of the selected points (tp->selected, projected centres
// tp->projectedPoints) for frame levels 0 .. frameLevelCount - 1 into
// tp->templates, each sampled from model level tp->modelLevel[j] through
// row j of tp->levelHomographies. False for more than 25 or more points than
// the grid holds, a grid with fewer levels, more than 4 levels, or a model
// level the cache does not have.
bool warpTemplatePatches(const FrameCache* cache, int32_t frameLevelCount, TrackPatches* tp);

// One point's 8 x 8 templates for frame levels 0 .. levels - 1, centred on
// (x, y) / 2^j (x, y in level-0 pixels), each sampled from model level
// modelLevel[j] through row j of levelHomographies; samples outside the
// model image are 128. False, the patch of level j left at 128, when
// modelLevel[j] is not a model level; false also for more than 4 levels, a
// missing patch or homography row.
bool warpPointPatches(Image* const* modelLevels, int32_t modelLevelCount, int32_t levels,
                      const RowMatrix& levelHomographies, const int32_t* modelLevel,
                      Image** patches, float x, float y);
// warpPointPatches with model level j for frame level j; modelLevels must
// hold `levels` levels.
bool warpPointPatchesSameLevel(Image* const* modelLevels, int32_t levels,
                               const RowMatrix& levelHomographies, Image** patches, float x,
                               float y);

// Search of one 8 x 8 template over a level image around centre: the best
// signed squared correlation of the candidate centres within window / 2 of
// the rounded centre whose patch lies inside the image. Rows go from the
// middle row down, then upwards from the row above it; left to right within
// a row; a strictly greater score replaces the best, so ties keep the first.
// With no candidate: position (NaN, NaN), score -1, second -1 and false.
// second may be null.
bool searchPatchNcc(const Image* level, const Image* patch, const float centre[2],
                    int32_t patchSize, int32_t window, float outPosition[2], float* outScore,
                    float* outSecond);
// The same search over a packed width x height byte image and a packed
// patchSize x patchSize template, with the rows scanned from top to bottom
// (ties keep the first candidate in row order). With no candidate, or a null
// image or template: score -1, second -1, false, and the position unwritten.
bool searchPatchNccRaster(const uint8_t* pixels, int32_t width, int32_t height,
                          const uint8_t* patch, const float centre[2], int32_t patchSize,
                          int32_t window, float outPosition[2], float* outScore,
                          float* outSecond);

// The template search from startLevel (window `window`) down to level 0
// (window 5), each level around twice the previous level's result (or twice
// its centre when that level's score did not pass thresholds[level]). The
// outputs: the position found on the finest accepted level in level-0 pixels,
// its score (0 when no level was accepted) and that level (startLevel when
// none). False, nothing written, when startLevel is negative or not below
// frameLevelCount (at most 4), or a level or template is missing.
bool searchPatchCoarseToFine(int32_t startLevel, Image** frameLevels, int32_t frameLevelCount,
                             Image** patches, int32_t patchSize, int32_t window,
                             const float* thresholds, float outPosition[2], float* outScore,
                             int32_t* outLevel, float x, float y);

}  // namespace vizar
