// Robust camera pose from 3-D to 2-D correspondences: four-point samples
// solved by the three-point solver, scored by reprojection on the
// correspondences, the best hypothesis kept.
#pragma once

#include <cstdint>

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"

namespace vizar {

// Counts the correspondences that reproject within the threshold under the
// pose (R's columns the camera axes in target coordinates, t the camera
// centre): X projects to K R^T (X - t). A point is an inlier when its depth is
// at least FLT_EPSILON and *thresholdSq > squared pixel error (strictly);
// inliers add their squared error to *errorSum. count is always written,
// errorSum and mask (1 per inlier, 0 otherwise) only when not null.
void scorePoseHypothesis(int32_t n, const Point2f* x, const Point3f* X, const CameraIntrinsics* K,
                         const float t[3], const PaddedMatrix3* R, const float* thresholdSq,
                         int32_t* count, float* errorSum, uint8_t* mask);

// X: n x 3 target points, x: n x 2 pixels. Runs `iterations` samples, drawn
// uniformly from a pool that starts at 15 and grows by one per iteration when
// progressive is set, or by the guided sampler (guidedLevels levels from
// *guidedRadius; a sample found at radius factor f is scored with f^2 times
// the squared threshold). Hypotheses are scored on the first scoreCount
// correspondences when scoreCount > 4.
//
// t and R are first set to zero and the identity, then to the best pose when
// one had inliers; inliers receives its inlier count. With a mask, the best
// pose is scored once more on all n and the mask and count come from that.
// False, with inliers and mask unwritten, only when n < 4 or when X and x do
// not hold n points each (n x 3 and n x 2).
//
// The guided sampler keeps a position table over its pool, which grows to n.
// positionTable, when not null, holds n entries of the caller's for it, so a
// call on more than 256 points allocates nothing; when null such a call takes
// the table from the hooks (and without memory keeps the pool within 256).
// The result is the same either way.
bool estimatePoseRansacP3P(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                           int32_t iterations, const float* threshold, int32_t guidedLevels,
                           const float* guidedRadius, float t[3], PaddedMatrix3* R,
                           int32_t* inliers, uint8_t* mask, bool progressive, bool guided,
                           int32_t scoreCount, uint32_t* positionTable = nullptr);

}  // namespace vizar
