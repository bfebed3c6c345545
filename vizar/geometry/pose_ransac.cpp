/*
 * Estimates a camera pose by repeated sampling: an iteration picks four correspondences, solves a
 * pose from them and counts the points that reproject close enough. The sample comes from the
 * guided neighbourhood sampler or from random draws, or is simply 0 to 3 when an unguided pool
 * holds just four. The highest count wins and the smaller error sum breaks ties. Scoring takes
 * four points at a time and leaves up to three to a scalar loop, and both must do the same
 * arithmetic. The draws use shared generator state, so equal results need equal seeding.
 */
#include "vizar/geometry/pose_ransac.h"

#include <immintrin.h>

#include <cfloat>

#include "vizar/core/allocator_hooks.h"
#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/p3p_pose.h"
#include "vizar/geometry/pose_samplers.h"

namespace vizar {

namespace {

constexpr int32_t kProgressiveStart = 15;
// Entries of the stack position table, 1 KiB in all; a guided call on up to this many points needs
// no other table.
constexpr int32_t kStackPositions = 256;

void setIdentity(PaddedMatrix3* R) {
  *R = PaddedMatrix3{};
  R->at(0, 0) = 1.0f;
  R->at(1, 1) = 1.0f;
  R->at(2, 2) = 1.0f;
}

// The best pose so far. The zero defaults matter: a candidate without inliers has count 0 and
// error 0, which does not beat them, so the identity pose stays. With thresholdSq at 0 the final
// mask pass then admits no point, as no squared error is below 0.
struct Hypothesis {
  int32_t count = 0;
  float errorSum = 0.0f;
  float thresholdSq = 0.0f;
  float t[3] = {0.0f, 0.0f, 0.0f};
  PaddedMatrix3 R{};
};

// Four random indices in [0, m), drawn again while not pairwise distinct, at
// most 1000 draws; the last draw stands when none was distinct.
void drawFourWithinThousandDraws(int32_t m, uint32_t sample[4]) {
  // The cap bounds the loop for small pools: with even draws, m = 5 gives distinct indices in 120
  // of 625 cases, m = 15 in about 65 %.
  for (int draw = 0; draw < 1000; ++draw) {
    for (int i = 0; i < 4; ++i) sample[i] = static_cast<uint32_t>(randomIndexBelow(m));
    if (sample[0] != sample[1] && sample[0] != sample[2] && sample[0] != sample[3] &&
        sample[1] != sample[2] && sample[1] != sample[3] && sample[2] != sample[3]) {
      return;
    }
  }
}

}  // namespace

namespace {

// Scores points [begin, n) one by one, continuing the count and sum.
void scorePointsScalar(int32_t begin, int32_t n, const Point2f* x, const Point3f* X,
                       const PaddedMatrix3& M, const float t[3], float thr, int32_t* count,
                       float* sum, uint8_t* mask) {
  for (int32_t i = begin; i < n; ++i) {
    const float d0 = X[i].x - t[0];
    const float d1 = X[i].y - t[1];
    const float d2 = X[i].z - t[2];
    const float depth = M.m[8] * d0 + M.m[9] * d1 + M.m[10] * d2;
    uint8_t in = 0;
    // Written as "not below" so that a NaN depth goes on to a NaN error,
    // which is no inlier either.
    if (!(depth < FLT_EPSILON)) {
      const float r = 1.0f / depth;
      const float px = (M.m[0] * d0 + M.m[1] * d1 + M.m[2] * d2) * r;
      const float py = (M.m[4] * d0 + M.m[5] * d1 + M.m[6] * d2) * r;
      const float du = x[i].x - px;
      const float dv = x[i].y - py;
      const float e = du * du + dv * dv;
      if (thr > e) {
        in = 1;
        ++*count;
        *sum += e;
      }
    }
    if (mask) mask[i] = in;
  }
}

// Row r of M dotted with (d0, d1, d2), summed left to right as the scalar
// loop does.
inline __m128 rowDot(const PaddedMatrix3& M, int r, __m128 d0, __m128 d1, __m128 d2) {
  const __m128 a = _mm_mul_ps(_mm_set1_ps(M.m[4 * r]), d0);
  const __m128 b = _mm_mul_ps(_mm_set1_ps(M.m[4 * r + 1]), d1);
  const __m128 c = _mm_mul_ps(_mm_set1_ps(M.m[4 * r + 2]), d2);
  // A fused multiply-add or another grouping would round differently and break the bit equality
  // with the scalar loop.
  return _mm_add_ps(_mm_add_ps(a, b), c);
}

}  // namespace

// Four points per block with the scalar loop's operations lane by lane; the
// error sum is still added in point order, so every result is bit-identical.
void scorePoseHypothesis(int32_t n, const Point2f* x, const Point3f* X, const CameraIntrinsics* K,
                         const float t[3], const PaddedMatrix3* R, const float* thresholdSq,
                         int32_t* count, float* errorSum, uint8_t* mask) {
  PaddedMatrix3 M;
  multiplyPaddedByTransposed(&M, &K->K, R);
  const float thr = *thresholdSq;
  int32_t inliers = 0;
  float sum = 0.0f;
  const __m128 t0 = _mm_set1_ps(t[0]), t1 = _mm_set1_ps(t[1]), t2 = _mm_set1_ps(t[2]);
  const __m128 eps = _mm_set1_ps(FLT_EPSILON);
  const __m128 thrv = _mm_set1_ps(thr);
  const __m128 one = _mm_set1_ps(1.0f);
  int32_t i = 0;
  // Four Point3f are exactly twelve floats and four Point2f eight, so the loads stay inside the
  // arrays. For n = 7 one block runs and the scalar loop takes points 4 to 6.
  for (; i + 4 <= n; i += 4) {
    const float* p3 = &X[i].x;
    const __m128 a = _mm_loadu_ps(p3);
    const __m128 b = _mm_loadu_ps(p3 + 4);
    const __m128 c = _mm_loadu_ps(p3 + 8);
    // (x0 y0 z0 x1)(y1 z1 x2 y2)(z2 x3 y3 z3) to x, y and z lanes.
    const __m128 px = _mm_shuffle_ps(a, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)),
                                     _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 py = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)),
                                     _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)),
                                     _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 pz = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)),
                                     _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0)),
                                     _MM_SHUFFLE(2, 0, 2, 0));
    const float* p2 = &x[i].x;
    const __m128 u01 = _mm_loadu_ps(p2);
    const __m128 u23 = _mm_loadu_ps(p2 + 4);
    const __m128 u = _mm_shuffle_ps(u01, u23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 v = _mm_shuffle_ps(u01, u23, _MM_SHUFFLE(3, 1, 3, 1));

    const __m128 d0 = _mm_sub_ps(px, t0);
    const __m128 d1 = _mm_sub_ps(py, t1);
    const __m128 d2 = _mm_sub_ps(pz, t2);
    const __m128 depth = rowDot(M, 2, d0, d1, d2);
    // The division runs in every lane, also where the depth is zero or negative; such lanes are
    // masked out below instead of being skipped.
    const __m128 r = _mm_div_ps(one, depth);
    const __m128 qx = _mm_mul_ps(rowDot(M, 0, d0, d1, d2), r);
    const __m128 qy = _mm_mul_ps(rowDot(M, 1, d0, d1, d2), r);
    const __m128 du = _mm_sub_ps(u, qx);
    const __m128 dv = _mm_sub_ps(v, qy);
    const __m128 e = _mm_add_ps(_mm_mul_ps(du, du), _mm_mul_ps(dv, dv));
    // Not-less-than is true for a NaN depth, just as in the scalar condition; the greater-than
    // test then rejects the NaN error.
    const __m128 in = _mm_and_ps(_mm_cmpnlt_ps(depth, eps), _mm_cmpgt_ps(thrv, e));
    const int bits = _mm_movemask_ps(in);
    if (bits != 0) {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, e);
      // Float addition depends on order, so a horizontal add could change the last bits and with
      // them a tie between hypotheses.
      for (int k = 0; k < 4; ++k) {
        if (bits & (1 << k)) sum += lanes[k];
      }
      inliers += __builtin_popcount(static_cast<unsigned>(bits));
    }
    if (mask) {
      for (int k = 0; k < 4; ++k) mask[i + k] = static_cast<uint8_t>((bits >> k) & 1);
    }
  }
  scorePointsScalar(i, n, x, X, M, t, thr, &inliers, &sum, mask);
  *count = inliers;
  if (errorSum) *errorSum = sum;
}

bool estimatePoseRansacP3P(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                           int32_t iterations, const float* threshold, int32_t guidedLevels,
                           const float* guidedRadius, float t[3], PaddedMatrix3* R,
                           int32_t* inliers, uint8_t* mask, bool progressive, bool guided,
                           int32_t scoreCount, uint32_t* positionTable) {
  // The pose is reset before the input checks, so a rejected call still leaves a defined one.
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

  // The winner is chosen on these points alone: with n = 50, a scoreCount of 10 scores 10, while 3
  // or 80 scores all 50.
  const int32_t scored = scoreCount > 4 ? (scoreCount < n ? scoreCount : n) : n;
  int32_t m = progressive ? (n < kProgressiveStart ? n : kProgressiveStart) : n;

  // The guided sampler's position table covers the whole pool, which grows to
  // n; without memory for it the guided pool stays within the stack table.
  uint32_t stackPositions[kStackPositions];
  uint32_t* positions = stackPositions;
  uint32_t* ownPositions = nullptr;
  int32_t guidedPoolLimit = kStackPositions;
  if (guided && n > kStackPositions) {
    positions = positionTable;
    // Only a table allocated here is kept in ownPositions, so the caller's table is never passed
    // to hookFree.
    if (!positions)
      positions = ownPositions = static_cast<uint32_t*>(hookAlloc(static_cast<uint64_t>(n) * 4u));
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
        // A sample found at a wider radius gets a threshold wider by the same factor: 9 px at
        // factor 2 gives 4 x 81 = 324. The product is taken in 64 bits so that it cannot overflow.
        thrSq = static_cast<float>(static_cast<int64_t>(factor) * factor) * baseThresholdSq;
      }
    } else if (m != 4) {
      drawFourWithinThousandDraws(m, sample);
    }

    if (haveSample) {
      const Point3f sx[4] = {points[sample[0]], points[sample[1]], points[sample[2]],
                             points[sample[3]]};
      const Point2f su[4] = {pixels[sample[0]], pixels[sample[1]], pixels[sample[2]],
                             pixels[sample[3]]};
      float C[3];
      PaddedMatrix3 candidate;
      // FLT_MAX is taken as no pose for this sample; the iteration is spent all the same and the
      // pool still grows.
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
    // Iteration it draws from the first min(n, 15 + it) points, so early correspondences are
    // sampled more often and the input order matters. With n = 200 the whole set is reached at it
    // = 185.
    if (progressive && m < n) ++m;
  }
  hookFree(ownPositions);

  *inliers = best.count;
  t[0] = best.t[0];
  t[1] = best.t[1];
  t[2] = best.t[2];
  *R = best.R;
  if (mask) {
    // Uses the winner's own threshold, which a guided factor may have widened, and replaces the
    // count from the first scored points with one over all n.
    scorePoseHypothesis(n, pixels, points, K, t, R, &best.thresholdSq, inliers, nullptr, mask);
  }
  return true;
}

}  // namespace vizar
