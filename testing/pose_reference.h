// The pose scorer of the RANSAC pose estimator as the plain loop over the
// points: the oracle of the four-wide scorer, which must give the same count,
// mask and error-sum bits.
#pragma once

#include <cfloat>
#include <cstdint>

#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/geometry_types.h"

namespace vizar::reference {

inline void scorePoseHypothesis(int32_t n, const Point2f* x, const Point3f* X,
                                const CameraIntrinsics* K, const float t[3],
                                const PaddedMatrix3* R, const float* thresholdSq, int32_t* count,
                                float* errorSum, uint8_t* mask) {
  PaddedMatrix3 M;
  multiplyPaddedByTransposed(&M, &K->K, R);  // K R^T
  int32_t inliers = 0;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float d0 = X[i].x - t[0], d1 = X[i].y - t[1], d2 = X[i].z - t[2];
    const float depth = M.m[8] * d0 + M.m[9] * d1 + M.m[10] * d2;
    uint8_t in = 0;
    if (!(depth < FLT_EPSILON)) {  // a NaN depth goes on to a NaN error
      const float r = 1.0f / depth;
      const float du = x[i].x - (M.m[0] * d0 + M.m[1] * d1 + M.m[2] * d2) * r;
      const float dv = x[i].y - (M.m[4] * d0 + M.m[5] * d1 + M.m[6] * d2) * r;
      const float e = du * du + dv * dv;
      if (*thresholdSq > e) {
        in = 1;
        ++inliers;
        sum += e;
      }
    }
    if (mask) mask[i] = in;
  }
  *count = inliers;
  if (errorSum) *errorSum = sum;
}

}  // namespace vizar::reference
