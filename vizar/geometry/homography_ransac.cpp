#include "vizar/geometry/homography_ransac.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/planar_view_synthesizer.h"
#include "vizar/geometry/pose_samplers.h"
#include "vizar/geometry/scoped_array.h"

namespace vizar {
namespace {

constexpr int kLmedsIterations = 100;

bool isInlier(const Point2f& d, const Point2f& p, float thresholdSq) {
  const float dx = d.x - p.x, dy = d.y - p.y;
  return !std::isnan(dx) && !std::isnan(dy) && dx * dx + dy * dy < thresholdSq;
}

// projected = H src as applyHomography forms it, and the count of pairs with
// squared residual below thresholdSq (a NaN residual never counts). Four
// points at a time in SSE lanes, each lane the same IEEE operations in the
// same order as the scalar mapping.
int32_t mapAndCountInliers(const Point2f* src, const Point2f* dst, int32_t n, const Homography& H,
                           Point2f* projected, float thresholdSq) {
  const float* h = H.h;
  const __m128 h0 = _mm_set1_ps(h[0]), h1 = _mm_set1_ps(h[1]), h2 = _mm_set1_ps(h[2]);
  const __m128 h3 = _mm_set1_ps(h[3]), h4 = _mm_set1_ps(h[4]), h5 = _mm_set1_ps(h[5]);
  const __m128 h6 = _mm_set1_ps(h[6]), h7 = _mm_set1_ps(h[7]), h8 = _mm_set1_ps(h[8]);
  const __m128 marker = _mm_set1_ps(infinityMarker());
  const __m128 zero = _mm_setzero_ps(), limit = _mm_set1_ps(thresholdSq);
  int32_t count = 0;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float* s = &src[i].x;
    const __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(s + 4);
    const __m128 x = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 y = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 w = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, h6), _mm_mul_ps(y, h7)), h8);
    const __m128 atInfinity = _mm_cmpeq_ps(w, zero);
    __m128 px = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, h0), _mm_mul_ps(y, h1)), h2), w);
    __m128 py = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, h3), _mm_mul_ps(y, h4)), h5), w);
    px = _mm_blendv_ps(px, marker, atInfinity);
    py = _mm_blendv_ps(py, marker, atInfinity);
    float* out = &projected[i].x;
    _mm_storeu_ps(out, _mm_unpacklo_ps(px, py));
    _mm_storeu_ps(out + 4, _mm_unpackhi_ps(px, py));

    const float* d = &dst[i].x;
    const __m128 c = _mm_loadu_ps(d), e = _mm_loadu_ps(d + 4);
    const __m128 dx = _mm_sub_ps(_mm_shuffle_ps(c, e, _MM_SHUFFLE(2, 0, 2, 0)), px);
    const __m128 dy = _mm_sub_ps(_mm_shuffle_ps(c, e, _MM_SHUFFLE(3, 1, 3, 1)), py);
    const __m128 below = _mm_cmplt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), limit);
    const __m128 ordered = _mm_and_ps(_mm_cmpord_ps(dx, dx), _mm_cmpord_ps(dy, dy));
    count += __builtin_popcount(static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(below, ordered))));
  }
  for (; i < n; ++i) {
    applyHomography(&src[i], 1, &H, &projected[i]);
    count += isInlier(dst[i], projected[i], thresholdSq);
  }
  return count;
}

// H^-1 scaled to [2][2] = 1 through a 3 x 3 matrix; false for a zero
// determinant or a failed allocation.
bool scaledInverse(const Homography& H, RowMatrix* M, Homography* inverse) {
  for (int i = 0; i < 9; ++i) M->at(i / 3, i % 3) = H.h[i];
  if (!invertRowMatrix3x3(M)) return false;
  const float s = M->at(2, 2);
  for (int i = 0; i < 9; ++i) inverse->h[i] = M->at(i / 3, i % 3) / s;
  return true;
}

void symmetricErrors(const Point2f* src, const Point2f* dst, int32_t n, const Homography& H,
                     const Homography& inverse, Point2f* forward, Point2f* backward,
                     float* errors) {
  applyHomography(src, n, &H, forward);
  applyHomography(dst, n, &inverse, backward);
  for (int32_t i = 0; i < n; ++i) {
    const float fx = dst[i].x - forward[i].x, fy = dst[i].y - forward[i].y;
    const float bx = src[i].x - backward[i].x, by = src[i].y - backward[i].y;
    errors[i] = (fx * fx + fy * fy) + (bx * bx + by * by);
  }
}

// The median of the ascending order with NaN last, by selection: the values
// at n/2 (and n/2 - 1 for even n) are those a full sort would place there.
// v is reordered.
float medianNanLast(float* v, int32_t n) {
  // NaN breaks the strict weak order the selection needs: set those aside.
  const int32_t finite =
      static_cast<int32_t>(std::partition(v, v + n, [](float e) { return !std::isnan(e); }) - v);
  const int32_t upper = n / 2;
  if (upper >= finite) return std::numeric_limits<float>::quiet_NaN();
  std::nth_element(v, v + upper, v + finite);
  if (n % 2) return v[upper];
  const float lower = *std::max_element(v, v + upper);
  return (lower + v[upper]) * 0.5f;
}

}  // namespace

void sampleFourIndices(int32_t lo, int32_t hi, int32_t out[4]) {
  const int64_t range = static_cast<int64_t>(hi) - lo;
  if (range < 4 || range > INT32_MAX || !out) return;
  drawFourDistinct(static_cast<int32_t>(range), out);
  for (int k = 0; k < 4; ++k) out[k] += lo;
}

bool estimateHomographyRansac(const Point2f* src, const Point2f* dst, const float* score,
                              const float* thresholdSq, int32_t n, Homography* H,
                              Point2f* projected, float* inlierRatio, uint8_t progressive) {
  if (!inlierRatio) return false;
  *inlierRatio = 0.0f;
  if (n < 4 || !src || !dst || !thresholdSq || !H || !projected || (progressive && !score))
    return false;

  ScopedArray<int32_t> order(static_cast<uint64_t>(n));
  int32_t* idx = order.get();
  if (!idx) return false;
  for (int32_t i = 0; i < n; ++i) idx[i] = i;
  if (progressive) {
    int32_t* end = std::partition(idx, idx + n, [&](int32_t i) { return !std::isnan(score[i]); });
    std::sort(idx, end, [&](int32_t a, int32_t b) { return score[a] > score[b]; });
  }

  // The four-pair transform's work: 72 floats of system, 40 of LAPACK work
  // (homographyDltWorkFloats(4)).
  float work[112];
  const float threshold = *thresholdSq;
  int32_t best = 0;
  Homography kept = {};
  int32_t pool = 4;
  for (int32_t it = 0; it < n; ++it) {
    int32_t pos[4];
    if (progressive) {
      drawFourDistinct(pool, pos);
      pool = std::min(pool + 1, n);
    } else {
      drawFourDistinct(n, pos);
    }
    Point2f s4[4], d4[4];
    for (int k = 0; k < 4; ++k) {
      s4[k] = src[idx[pos[k]]];
      d4[k] = dst[idx[pos[k]]];
    }
    // A failed fit leaves H as it was; scoring that again would count an old
    // hypothesis (or the caller's matrix) as this iteration's.
    if (!estimateHomographyDlt(s4, d4, 4, H, work, 0)) continue;
    const int32_t count = mapAndCountInliers(src, dst, n, *H, projected, threshold);
    if (count > best && PlanarViewSynthesizer::hasNonNegativeDeterminant(H)) {
      best = count;
      kept = *H;
    }
  }
  if (best == 0) return false;
  *H = kept;
  applyHomography(src, n, H, projected);
  *inlierRatio = static_cast<float>(best) / static_cast<float>(n);
  return true;
}

float lmedsNoiseFactor(int32_t n) {
  return n > 8 ? 1.0f + 5.0f / static_cast<float>(n - 8) : 1.0f;
}

float estimateHomographyLmeds(const Point2f* src, const Point2f* dst, int32_t n, Homography* H,
                              Point2f* inlierSrc, Point2f* inlierDst, int32_t* inlierCount) {
  if (n < 4 || !src || !dst || !H || !inlierSrc || !inlierDst || !inlierCount) return 0.0f;
  const uint64_t count = static_cast<uint64_t>(n);
  ScopedArray<float> errorBlock(2 * count);
  ScopedArray<Point2f> mappedBlock(2 * count);
  RowMatrix M;
  if (!errorBlock.get() || !mappedBlock.get() || !M.resize(3, 3)) return 0.0f;
  float* errors = errorBlock.get();
  float* sorted = errors + n;
  Point2f* forward = mappedBlock.get();
  Point2f* backward = forward + n;

  float bestMedian = FLT_MAX;
  Homography kept = {};
  bool found = false;
  for (int it = 0; it < kLmedsIterations; ++it) {
    int32_t pos[4];
    drawFourDistinct(n, pos);
    Point2f s4[4], d4[4];
    for (int k = 0; k < 4; ++k) {
      s4[k] = src[pos[k]];
      d4[k] = dst[pos[k]];
    }
    Homography candidate, inverse;
    // A singular sample gives no hypothesis: nothing of an earlier one is
    // scored again.
    if (!homographyFromFourPoints(s4, d4, 4, &candidate)) continue;
    if (!scaledInverse(candidate, &M, &inverse)) continue;
    symmetricErrors(src, dst, n, candidate, inverse, forward, backward, errors);
    std::memcpy(sorted, errors, count * sizeof(float));
    const float median = medianNanLast(sorted, n);
    if (median < bestMedian) {  // NaN never is; infinity and FLT_MAX are not below FLT_MAX
      bestMedian = median;
      kept = candidate;
      found = true;
    }
  }
  if (!found) {
    *inlierCount = 0;
    return 0.0f;
  }
  if (kept.h[8] < 0.0f)
    for (float& v : kept.h) v = -v;
  *H = kept;

  Homography inverse = {};
  scaledInverse(kept, &M, &inverse);  // invertible: the same matrix was inverted above
  symmetricErrors(src, dst, n, kept, inverse, forward, backward, errors);

  const float sigma = 1.4826f * lmedsNoiseFactor(n) * std::sqrt(bestMedian);
  const float threshold = sigma * (sigma * 6.25f);
  int32_t inliers = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (errors[i] < threshold) {
      inlierSrc[inliers] = src[i];
      inlierDst[inliers] = dst[i];
      ++inliers;
    }
  }
  *inlierCount = inliers;
  return static_cast<float>(inliers) / static_cast<float>(n);
}

}  // namespace vizar
