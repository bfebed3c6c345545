// Robust homography estimation from pairs with outliers: RANSAC over
// four-pair direct linear transforms (uniform or score-guided sampling), and
// least median of squares over exact four-pair homographies with the
// symmetric transfer error.
#pragma once

#include <cstdint>

#include "vizar/geometry/geometry_types.h"

namespace vizar {

// n iterations, each a four-pair hypothesis scored by its count of pairs with
// squared transfer error below *thresholdSq. progressive != 0 samples from
// the p best-scored pairs, p growing from 4 by one per iteration (score is
// read only then). A hypothesis with a negative determinant is never kept;
// ties keep the earlier one. True: H the kept hypothesis, projected the
// sources mapped by it, *inlierRatio = inliers / n. False (ratio 0) for n < 4,
// a failed allocation, or no hypothesis with an inlier; H and projected then
// hold the last hypothesis that could be formed (H as given when none).
bool estimateHomographyRansac(const Point2f* src, const Point2f* dst, const float* score,
                              const float* thresholdSq, int32_t n, Homography* H,
                              Point2f* projected, float* inlierRatio, uint8_t progressive);

// 100 four-pair hypotheses; the one with the smallest median symmetric
// transfer error wins (sign fixed so that H[8] >= 0). Pairs whose error is
// below (2.5 sigma)^2 of the robust noise estimate are copied in input order
// to inlierSrc and inlierDst. Returns the inlier ratio; 0 and nothing written
// for n < 4 or a failed allocation; 0 with *inlierCount 0 and H untouched
// when no sample gave an invertible hypothesis.
float estimateHomographyLmeds(const Point2f* src, const Point2f* dst, int32_t n, Homography* H,
                              Point2f* inlierSrc, Point2f* inlierDst, int32_t* inlierCount);

// The small-sample factor of the robust noise estimate sigma = 1.4826 f
// sqrt(median): 1 + 5 / (n - 8), or 1 where that is undefined or negative
// (n <= 8).
float lmedsNoiseFactor(int32_t n);

// Four distinct indices in [lo, hi), in draw order; nothing when the range
// holds fewer than four.
void sampleFourIndices(int32_t lo, int32_t hi, int32_t out[4]);

}  // namespace vizar
