// Tracking points of a target's model image, grouped by grid level: level 0
// holds a few well-spread distinctive points, level l >= 1 at most one corner
// per cell of an f x f grid (f = 7 at level 1, 10 at level 2). Two front ends
// fill a TargetModel's grid-level counts and tracking positions: one for image
// targets cut at run time, one for models built offline from an image. The
// ranking and spatial selections they use are here as well.
#pragma once

#include <cstdint>

#include "vizar/core/corner_point.h"
#include "vizar/core/image.h"
#include "vizar/targets/target_model.h"

namespace vizar {

// Capacity of every working list: at most this many candidates and tracking
// points exist per model.
inline constexpr int32_t kTrackingListCapacity = 10000;

// Grid divisions by level; entry 0 is the level-0 grid of
// selectModelTrackingPoints.
inline constexpr int32_t kTrackingGridDivisions[3] = {5, 7, 10};

// Fills the grid-level counts, the position count and the positions of model
// from its model image, blurred once (blurPasses 1) or twice with the 7-tap
// kernel: up to 25 spread corners at level 0, then the best corner of each
// cell at levels 1 and 2, inside `margin`. `reserved` has no effect. A model
// image with few corners yields small levels; its caller judges them.
// With viewCount > 0 the level-0 candidates are ranked by how often the
// frame tracker re-finds them in that many synthesized views (see
// scoreTrackingCandidates), and only those found in at least half of them
// can be taken. False, the model untouched, when the header or the image is
// missing, the header asks for no level or more than 3, a mask is given
// whose size is not the model image's, viewCount is negative, or a working
// buffer cannot be allocated.
bool buildTrackingData(TargetModel& model, int32_t reserved, int32_t margin, const Image* mask,
                       int32_t blurPasses, int32_t viewCount, float cornerThreshold);

// The same for a model built from an image: level-0 points are ranked by how
// distinctive their template patches are over the pyramid, on the image, on
// two blurred copies and on synthesized views of each, then one is taken per
// cell of a 5 x 5 grid. False after printing two lines when at most 3 corners
// are found or fewer than 4 level-0 points are selected; false without a
// message for the refusals of buildTrackingData. The tracking arrays are only
// replaced on success.
bool selectModelTrackingPoints(TargetModel& model, const Image* mask);

// The corners that lie inside the margin (margin <= x < w - margin, likewise
// y; not tested for margin 0) and, with a mask, on it. With viewCount 0 they
// keep their order, each with score 1.0. With viewCount > 0 each is scored by
// the share of viewCount random views (64-pixel border, drawn from crtRand)
// in which the coarse-to-fine template search over a 3-level pyramid of the
// view, started on the point and on its four diagonal neighbours 2 pixels
// away, re-finds it every time at level 1 or 0, with the first distance plus
// twice each later one below 10 pixels; then they are sorted by descending
// score, equal scores in detector order.
// Writes at most maxOut (the best) and returns the number written; 0 for
// missing buffers and a negative viewCount, -1 when a working buffer cannot
// be allocated.
int32_t scoreTrackingCandidates(const uint8_t* image, int32_t w, int32_t h,
                                const CornerPoint* corners, int32_t n, int32_t margin,
                                const Image* mask, CornerPoint* out, int32_t maxOut,
                                int32_t viewCount);

// qsort order, descending by score: -1 when a's score is greater, 1 when b's
// is, else 0. NaN sorts after every number.
int32_t compareCandidatesByScore(const void* a, const void* b);

// At most maxCount candidates (sorted by descending score) spread over a
// w x h image: sweeps with a shrinking radius take a candidate whose score
// reaches the threshold and that has no taken point closer than the radius;
// five sweeps at the threshold of the (2 maxCount + 1)-th candidate (at
// least 0.5), five more at 0.8 of it. Returns the number written to out.
int32_t selectSpreadPoints(int32_t n, const CornerPoint* candidates, int32_t w, int32_t h,
                           int32_t maxCount, CornerPoint* out);

// Ten sweeps without a score threshold, taking only candidates with
// margin <= x <= w - margin and likewise y.
int32_t selectSpreadPointsInBox(int32_t n, const CornerPoint* candidates, int32_t w, int32_t h,
                                int32_t maxCount, CornerPoint* out, int32_t margin);

// Per point, the number of pyramid levels from topLevel down to 0 at which a
// template patch of patchSize passes the variance and uniqueness tests, the
// uniqueness limit growing from maxNcc at the top to 1 at level 0; a point
// stops at its first failing level and has its flag cleared there. False when
// topLevel is not 0 to 3, a buffer is missing or the pyramid or the patch
// buffer cannot be allocated.
bool scorePatchLevels(const uint8_t* image, int32_t w, int32_t h, int32_t topLevel,
                      int32_t patchSize, uint64_t minVariance, float maxNcc,
                      const CornerPoint* points, int32_t n, uint8_t* valid, float* scores);

// The sum over viewCount synthesized views of the squared scorePatchLevels
// score of each point mapped into the view; the flags stay 1. Views the
// generator finds degenerate add nothing. False for the failures of
// scorePatchLevels and when the generator or a view runs out of memory.
bool scorePatchLevelsOverViews(const uint8_t* image, int32_t w, int32_t h, int32_t topLevel,
                               int32_t patchSize, int32_t viewCount, float maxNcc,
                               uint64_t minVariance, const CornerPoint* points, int32_t n,
                               uint8_t* valid, float* scores);

// Up to perCell candidates (sorted by descending score) with score above
// minScore per cell of a cellsX x cellsY grid inside `margin`, each at least
// 16 pixels from every point taken before; then sweeps at radius 16, 8 and 4
// top the total up to cellsX x cellsY. out holds cellsX x cellsY x perCell
// points. Returns the number taken: 0 for empty grids or flagCapacity below
// n, -1 when the taken flags cannot be allocated.
int32_t selectGridPoints(const CornerPoint* candidates, int32_t n, CornerPoint* out,
                         int32_t flagCapacity, int32_t w, int32_t h, float minScore,
                         int32_t cellsX, int32_t cellsY, int32_t perCell, int32_t margin);

// True when one of the n points lies strictly closer than radius to (x, y).
bool hasPointWithin(const CornerPoint* points, int32_t n, float x, float y, float radius);

}  // namespace vizar
