#include "vizar/geometry/homography_ransac.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/planar_view_synthesizer.h"
#include "vizar/geometry/pose_samplers.h"
#include "vizar/geometry/scoped_array.h"

namespace vizar {
namespace {

constexpr int kLmedsIterations = 100;

// Four distinct draws below range (>= 4); a repeated draw is drawn again.
void drawFour(int32_t range, int32_t out[4]) {
  for (int k = 0; k < 4; ++k) {
    bool repeated;
    do {
      out[k] = randomIndexBelow(range);
      repeated = false;
      for (int j = 0; j < k; ++j) repeated = repeated || out[j] == out[k];
    } while (repeated);
  }
}

int32_t countInliers(const Point2f* dst, const Point2f* projected, int32_t n, float thresholdSq) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float dx = dst[i].x - projected[i].x, dy = dst[i].y - projected[i].y;
    if (!std::isnan(dx) && !std::isnan(dy) && dx * dx + dy * dy < thresholdSq) ++count;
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
  drawFour(static_cast<int32_t>(range), out);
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

  float work[176];
  static_assert(sizeof work / sizeof(float) == 176, "the four-pair transform's work buffer");
  const float threshold = *thresholdSq;
  int32_t best = 0;
  Homography kept = {};
  int32_t pool = 4;
  for (int32_t it = 0; it < n; ++it) {
    int32_t pos[4];
    if (progressive) {
      drawFour(pool, pos);
      pool = std::min(pool + 1, n);
    } else {
      drawFour(n, pos);
    }
    Point2f s4[4], d4[4];
    for (int k = 0; k < 4; ++k) {
      s4[k] = src[idx[pos[k]]];
      d4[k] = dst[idx[pos[k]]];
    }
    // A failed fit leaves H as it was; scoring that again would count an old
    // hypothesis (or the caller's matrix) as this iteration's.
    if (!estimateHomographyDlt(s4, d4, 4, H, work, 0)) continue;
    applyHomography(src, n, H, projected);
    const int32_t count = countInliers(dst, projected, n, threshold);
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
    drawFour(n, pos);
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
