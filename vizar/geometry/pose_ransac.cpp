#include "vizar/geometry/pose_ransac.h"

#include <cfloat>

#include "vizar/core/allocator_hooks.h"
#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/p3p_pose.h"
#include "vizar/geometry/pose_samplers.h"

namespace vizar {

namespace {

constexpr int32_t kProgressiveStart = 15;
constexpr int32_t kStackPositions = 256;

void setIdentity(PaddedMatrix3* R) {
  *R = PaddedMatrix3{};
  R->at(0, 0) = 1.0f;
  R->at(1, 1) = 1.0f;
  R->at(2, 2) = 1.0f;
}

struct Hypothesis {
  int32_t count = 0;
  float errorSum = 0.0f;
  float thresholdSq = 0.0f;
  float t[3] = {0.0f, 0.0f, 0.0f};
  PaddedMatrix3 R{};
};

// Four random indices in [0, m), drawn again while not pairwise distinct, at
// most 1000 draws; the last draw stands when none was distinct.
void drawFour(int32_t m, uint32_t sample[4]) {
  for (int draw = 0; draw < 1000; ++draw) {
    for (int i = 0; i < 4; ++i) sample[i] = static_cast<uint32_t>(randomIndexBelow(m));
    if (sample[0] != sample[1] && sample[0] != sample[2] && sample[0] != sample[3] &&
        sample[1] != sample[2] && sample[1] != sample[3] && sample[2] != sample[3]) {
      return;
    }
  }
}

}  // namespace

void scorePoseHypothesis(int32_t n, const Point2f* x, const Point3f* X, const CameraIntrinsics* K,
                         const float t[3], const PaddedMatrix3* R, const float* thresholdSq,
                         int32_t* count, float* errorSum, uint8_t* mask) {
  PaddedMatrix3 M;
  multiplyPaddedByTransposed(&M, &K->K, R);
  const float thr = *thresholdSq;
  int32_t inliers = 0;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float d0 = X[i].x - t[0];
    const float d1 = X[i].y - t[1];
    const float d2 = X[i].z - t[2];
    const float depth = M.m[8] * d0 + M.m[9] * d1 + M.m[10] * d2;
    uint8_t in = 0;
    if (!(depth < FLT_EPSILON)) {
      const float r = 1.0f / depth;
      const float px = (M.m[0] * d0 + M.m[1] * d1 + M.m[2] * d2) * r;
      const float py = (M.m[4] * d0 + M.m[5] * d1 + M.m[6] * d2) * r;
      const float du = x[i].x - px;
      const float dv = x[i].y - py;
      const float e = du * du + dv * dv;
      if (thr > e) {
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

bool estimatePoseRansacP3P(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                           int32_t iterations, const float* threshold, int32_t guidedLevels,
                           const float* guidedRadius, float t[3], PaddedMatrix3* R,
                           int32_t* inliers, uint8_t* mask, bool progressive, bool guided,
                           int32_t scoreCount) {
  t[0] = t[1] = t[2] = 0.0f;
  setIdentity(R);
  const int32_t n = static_cast<int32_t>(x->rows);
  if (x->rows > INT32_MAX || n < 4) return false;
  // The rows are read as packed point records.
  if (X->rows != x->rows || X->cols != 3 || x->cols != 2 || !X->block() || !x->block()) {
    return false;
  }
  const Point3f* points = reinterpret_cast<const Point3f*>(X->block());
  const Point2f* pixels = reinterpret_cast<const Point2f*>(x->block());

  const int32_t scored = scoreCount > 4 ? (scoreCount < n ? scoreCount : n) : n;
  int32_t m = progressive ? (n < kProgressiveStart ? n : kProgressiveStart) : n;

  // The guided sampler's position table covers the whole pool, which grows to
  // n; without memory for it the guided pool stays within the stack table.
  uint32_t stackPositions[kStackPositions];
  uint32_t* positions = stackPositions;
  int32_t guidedPoolLimit = kStackPositions;
  if (guided && n > kStackPositions) {
    positions = static_cast<uint32_t*>(hookAlloc(static_cast<uint64_t>(n) * 4u));
    if (positions) {
      guidedPoolLimit = n;
    } else {
      positions = stackPositions;
    }
  }

  Hypothesis best;
  setIdentity(&best.R);
  const float baseThresholdSq = *threshold * *threshold;
  for (int32_t it = 0; it < iterations; ++it) {
    float thrSq = baseThresholdSq;
    uint32_t sample[4] = {0, 1, 2, 3};
    bool haveSample = true;
    if (guided) {
      const int32_t pool = m < guidedPoolLimit ? m : guidedPoolLimit;
      const int32_t factor = sampleNeighbourhoodWithTable(x, pool, guidedLevels, 4, sample,
                                                          *guidedRadius, positions);
      if (factor <= 0) {
        haveSample = false;
      } else {
        thrSq = static_cast<float>(static_cast<int64_t>(factor) * factor) * baseThresholdSq;
      }
    } else if (m != 4) {
      drawFour(m, sample);
    }

    if (haveSample) {
      const Point3f sx[4] = {points[sample[0]], points[sample[1]], points[sample[2]],
                             points[sample[3]]};
      const Point2f su[4] = {pixels[sample[0]], pixels[sample[1]], pixels[sample[2]],
                             pixels[sample[3]]};
      float C[3];
      PaddedMatrix3 candidate;
      if (solveP3P(sx, su, K, C, &candidate) != FLT_MAX) {
        int32_t c = 0;
        float e = 0.0f;
        scorePoseHypothesis(scored, pixels, points, K, C, &candidate, &thrSq, &c, &e, nullptr);
        if (c > best.count || (c == best.count && e < best.errorSum)) {
          best.count = c;
          best.errorSum = e;
          best.thresholdSq = thrSq;
          best.t[0] = C[0];
          best.t[1] = C[1];
          best.t[2] = C[2];
          best.R = candidate;
        }
      }
    }
    if (progressive && m < n) ++m;
  }
  if (positions != stackPositions) hookFree(positions);

  *inliers = best.count;
  t[0] = best.t[0];
  t[1] = best.t[1];
  t[2] = best.t[2];
  *R = best.R;
  if (mask) {
    scorePoseHypothesis(n, pixels, points, K, t, R, &best.thresholdSq, inliers, nullptr, mask);
  }
  return true;
}

}  // namespace vizar
