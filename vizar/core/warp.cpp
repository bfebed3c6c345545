/*
 * Resamples 8-bit images by walking over destination pixels, finding the source position for each
 * and blending the four pixels around it. The perspective warps invert H once, clip their
 * rectangle to the destination and render row by row, four pixels at a time with SSE and the
 * remainder through scalar code. The bounded warp only narrows that rectangle first, while the
 * patch homography maps patch to source directly and needs no inverse. Except in that patch warp,
 * a pixel without a sample leaves its byte untouched, so a fill with the outside value has to come
 * before rendering.
 */
#include "vizar/core/warp.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace vizar {
namespace {

// A sampled pixel can also be 128, so this value cannot serve as a mask of missing samples.
constexpr uint8_t kOutside = 128;
// Below this size every pixel coordinate and every width - 1 is an exact
// float, so float bounds tests decide exactly what integer tests would.
constexpr int32_t kExactFloatInt = 1 << 24;

// The weights sum to 1: fx = 0.25 and fy = 0.5 give 0.375, 0.125, 0.375 and 0.125. It reads
// p[stride + 1], so the caller must have checked that the right and lower neighbours exist.
// renderRow repeats these operations in the same order, so a regrouping here has to be made there
// too.
inline float bilinearValue(const uint8_t* p, int32_t stride, float fx, float fy) {
  const float gx = 1.0f - fx;
  const float gy = 1.0f - fy;
  return gx * gy * p[0] + fx * gy * p[1] + gx * fy * p[stride] + fx * fy * p[stride + 1];
}

// The bilinear sample at a position whose integer part (ix, iy) and
// fractions are given; false when the lower-right neighbour is outside.
inline bool sampleAt(const uint8_t* src, int32_t w, int32_t h, int64_t ix, int64_t iy, float fx, float fy,
                     uint8_t* out) {
  // The last column and row are refused even with a zero fraction, because their neighbours would
  // be read regardless: with w = 20, ix may be at most 18.
  if (ix < 0 || iy < 0 || ix >= static_cast<int64_t>(w) - 1 || iy >= static_cast<int64_t>(h) - 1) return false;
  // iy is 64 bits wide, so the row offset is not computed in 32-bit arithmetic.
  const uint8_t* p = src + iy * w + ix;
  *out = static_cast<uint8_t>(static_cast<int32_t>(bilinearValue(p, w, fx, fy)));
  return true;
}

// The position is tested in float before any conversion: truncation would
// let (-1, 0) through with a negative fraction (an extrapolated value that
// wraps as a byte), and converting NaN, infinities or huge values is
// undefined.
inline bool bilinearSample(const uint8_t* src, int32_t w, int32_t h, float sx, float sy, uint8_t* out) {
  // The condition is a negated conjunction because comparisons with NaN are false, which sends NaN
  // to the return. An image one pixel wide or high has no sample at all, since sx < 0 would be
  // required.
  if (!(sx >= 0.0f && sy >= 0.0f && sx < static_cast<float>(w - 1) && sy < static_cast<float>(h - 1)))
    return false;
  // sx and sy are not negative here, so truncation equals rounding down and the fractions lie in
  // [0, 1).
  const int32_t ix = static_cast<int32_t>(sx);
  const int32_t iy = static_cast<int32_t>(sy);
  return sampleAt(src, w, h, ix, iy, sx - static_cast<float>(ix), sy - static_cast<float>(iy), out);
}

// Adjugate over the determinant; false for a zero determinant.
bool invertHomography(const float* h, float* inv) {
  const float det = h[0] * h[4] * h[8] + h[3] * h[7] * h[2] + h[6] * h[1] * h[5] - h[5] * h[0] * h[7] -
                    h[4] * h[2] * h[6] - h[8] * h[3] * h[1];
  // Only an exact zero is refused. A NaN determinant passes and makes the whole inverse NaN, after
  // which the position test turns down every pixel.
  if (det == 0.0f) return false;
  // These are the transposed cofactors. For a diagonal matrix 2, 4, 1 the determinant is 8 and the
  // diagonal here is 4, 2, 8, giving the inverse 0.5, 0.25, 1.
  const float adj[9] = {h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8], h[1] * h[5] - h[2] * h[4],
                        h[5] * h[6] - h[3] * h[8], h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
                        h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7], h[0] * h[4] - h[1] * h[3]};
  for (int i = 0; i < 9; ++i) inv[i] = adj[i] / det;
  return true;
}

inline void renderPixel(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float* inv, int32_t x,
                        float fy, uint8_t* out) {
  const float fx = static_cast<float>(x);
  const float w = inv[6] * fx + inv[7] * fy + inv[8];
  // A zero w has no finite source position, so the byte keeps its value. A negative w is divided
  // through like a positive one.
  if (w == 0.0f) return;
  const float sx = (inv[0] * fx + inv[1] * fy + inv[2]) / w;
  const float sy = (inv[3] * fx + inv[4] * fy + inv[5]) / w;
  bilinearSample(src, srcWidth, srcHeight, sx, sy, out);
}

// Four destination pixels at a time. Every lane runs the scalar formulas
// operation for operation, so the bytes are those of renderPixel.
void renderRow(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float* inv, int32_t x0,
               int32_t x1, int32_t y, uint8_t* row) {
  const float fy = static_cast<float>(y);
  int32_t x = x0;
  // The vector loop has only the float bounds test, without the integer test of sampleAt, so it
  // relies on these sizes being exact. When the condition fails, the scalar loop at the end
  // renders the whole row.
  if (srcWidth <= kExactFloatInt && srcHeight <= kExactFloatInt && x1 <= kExactFloatInt) {
    const __m128 i0 = _mm_set1_ps(inv[0]), i3 = _mm_set1_ps(inv[3]), i6 = _mm_set1_ps(inv[6]);
    // The y products are constant along a row. Adding them between the x product and the constant
    // term keeps the scalar order of evaluation and with it the same rounding.
    const __m128 i1y = _mm_set1_ps(inv[1] * fy), i4y = _mm_set1_ps(inv[4] * fy), i7y = _mm_set1_ps(inv[7] * fy);
    const __m128 i2 = _mm_set1_ps(inv[2]), i5 = _mm_set1_ps(inv[5]), i8 = _mm_set1_ps(inv[8]);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 wMax = _mm_set1_ps(static_cast<float>(srcWidth - 1));
    const __m128 hMax = _mm_set1_ps(static_cast<float>(srcHeight - 1));
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    for (; x + 4 <= x1; x += 4) {
      const __m128 fx = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x), lanes));
      const __m128 w = _mm_add_ps(_mm_add_ps(_mm_mul_ps(i6, fx), i7y), i8);
      const __m128 sx = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(i0, fx), i1y), i2), w);
      const __m128 sy = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(i3, fx), i4y), i5), w);
      // The not-equal comparison is true for a NaN w, just as the scalar test lets it pass; the
      // ordered comparisons on sx and sy then reject the lane.
      __m128 valid = _mm_and_ps(_mm_cmpneq_ps(w, zero), _mm_cmpge_ps(sx, zero));
      valid = _mm_and_ps(valid, _mm_and_ps(_mm_cmpge_ps(sy, zero), _mm_cmplt_ps(sx, wMax)));
      valid = _mm_and_ps(valid, _mm_cmplt_ps(sy, hMax));
      const int mask = _mm_movemask_ps(valid);
      if (mask == 0) continue;
      // Lanes outside the valid range convert to a fixed out-of-range integer instead of being
      // undefined as in a C++ cast. The mask keeps those lanes from being used as an index or
      // stored.
      const __m128i ix = _mm_cvttps_epi32(sx);
      const __m128i iy = _mm_cvttps_epi32(sy);
      const __m128 ax = _mm_sub_ps(sx, _mm_cvtepi32_ps(ix));
      const __m128 ay = _mm_sub_ps(sy, _mm_cvtepi32_ps(iy));
      alignas(16) int32_t cx[4], cy[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(cx), ix);
      _mm_store_si128(reinterpret_cast<__m128i*>(cy), iy);
      // Rejected lanes keep zeros here, so the loads below have defined contents in all four
      // places.
      alignas(16) float p00[4] = {}, p10[4] = {}, p01[4] = {}, p11[4] = {};
      for (int k = 0; k < 4; ++k) {
        if (!(mask & (1 << k))) continue;
        // The row offset is widened to 64 bits before the multiplication so that large images do
        // not overflow it.
        const uint8_t* p = src + static_cast<int64_t>(cy[k]) * srcWidth + cx[k];
        p00[k] = p[0];
        p10[k] = p[1];
        p01[k] = p[srcWidth];
        p11[k] = p[srcWidth + 1];
      }
      const __m128 gx = _mm_sub_ps(one, ax), gy = _mm_sub_ps(one, ay);
      __m128 v = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(gx, gy), _mm_load_ps(p00)),
                            _mm_mul_ps(_mm_mul_ps(ax, gy), _mm_load_ps(p10)));
      v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(gx, ay), _mm_load_ps(p01)));
      v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(ax, ay), _mm_load_ps(p11)));
      alignas(16) int32_t values[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_cvttps_epi32(v));
      // Storing lane by lane under the mask preserves destination bytes that have no sample, which
      // matters when nothing was cleared.
      for (int k = 0; k < 4; ++k)
        if (mask & (1 << k)) row[x + k] = static_cast<uint8_t>(values[k]);
    }
  }
  // After the vector loop at most three pixels remain: for the range 0 to 10 it handles 0..7 and
  // this loop 8 and 9.
  for (; x < x1; ++x) renderPixel(src, srcWidth, srcHeight, inv, x, fy, row + x);
}

void fillOutside(uint8_t* dst, int32_t width, int32_t height) {
  // Both sizes are converted before multiplying, so the product is not formed in 32-bit signed
  // arithmetic; a size of zero or less fills nothing.
  if (width > 0 && height > 0) std::memset(dst, kOutside, static_cast<size_t>(width) * static_cast<size_t>(height));
}

}  // namespace

void warpPatchHomography(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                         uint8_t* dst, int32_t patchWidth, int32_t patchHeight, int32_t offsetX,
                         int32_t offsetY, float centreX, float centreY) {
  if (patchWidth <= 0 || patchHeight <= 0) return;
  // Width 3 gives left = right = 1, and width 16 gives left 7 and right 8, so left + right + 1
  // equals the width in both cases.
  const int32_t left = patchWidth % 2 ? patchWidth / 2 : (patchWidth - 1) / 2;
  const int32_t right = patchWidth % 2 ? left : left + 1;
  const int32_t top = patchHeight % 2 ? patchHeight / 2 : (patchHeight - 1) / 2;
  const int32_t bottom = patchHeight % 2 ? top : top + 1;
  // Anything at or beyond this cannot land inside a 32-bit image.
  constexpr float kLimit = 2147483520.0f;
  uint8_t* out = dst;
  for (int32_t v = -top; v <= bottom; ++v) {
    const float py = centreY + static_cast<float>(v);
    // out advances in the loop header, so the early continue below still moves on to the next
    // patch byte.
    for (int32_t u = -left; u <= right; ++u, ++out) {
      const float px = centreX + static_cast<float>(u);
      // z is not tested for zero: the division then gives an infinity or NaN, which the range test
      // below rejects.
      const float z = H[6] * px + H[7] * py + H[8];
      const float x = (H[0] * px + H[1] * py + H[2]) / z;
      const float y = (H[3] * px + H[4] * py + H[5]) / z;
      *out = kOutside;
      // Rounding down instead of toward zero keeps the fractions in [0, 1):
      // a negative x is a position left of the offset, not an extrapolation.
      // For x >= 0 both give the same pixel and fraction.
      if (!(x > -kLimit && y > -kLimit && x < kLimit && y < kLimit)) continue;
      // kLimit is the largest float below 2^31, so both floors fit in int32_t.
      const float fx = std::floor(x);
      const float fy = std::floor(y);
      // The offset is added in 64 bits because the sum can leave the 32-bit range. With x = -0.5
      // and offset 2 the floor is -1, giving source column 1 and fraction 0.5.
      sampleAt(src, srcWidth, srcHeight, static_cast<int64_t>(offsetX) + static_cast<int32_t>(fx),
               static_cast<int64_t>(offsetY) + static_cast<int32_t>(fy), x - fx, y - fy, out);
    }
  }
}

void warpPerspectiveRect(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                         uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t x0, int32_t y0,
                         int32_t x1, int32_t y1, uint8_t clear) {
  // The fill precedes the inversion so that a singular H still leaves a cleared destination.
  if (clear) fillOutside(dst, dstWidth, dstHeight);
  float inv[9];
  if (!invertHomography(H, inv)) return;
  // Clipping keeps the row pointer and the column index inside dst. If it leaves x0 >= x1 or y0 >=
  // y1, the loops do nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, dstWidth);
  y1 = std::min(y1, dstHeight);
  for (int32_t y = y0; y < y1; ++y)
    renderRow(src, srcWidth, srcHeight, inv, x0, x1, y, dst + static_cast<int64_t>(y) * dstWidth);
}

void warpPerspective(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight, uint8_t clear) {
  warpPerspectiveRect(src, srcWidth, srcHeight, H, dst, dstWidth, dstHeight, 0, 0, dstWidth, dstHeight, clear);
}

void warpPerspectiveBounded(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                            uint8_t* dst, int32_t dstWidth, int32_t dstHeight, uint8_t clear) {
  const float right = static_cast<float>(srcWidth - 1);
  const float bottom = static_cast<float>(srcHeight - 1);
  // The corners are centres of the outermost pixels, hence width - 1 and height - 1.
  const float corners[8] = {0.0f, 0.0f, 0.0f, bottom, right, bottom, right, 0.0f};
  float mapped[8];
  transformQuad(corners, H, mapped);
  for (float c : mapped) {
    // No bounding box exists; the full warp would find no finite position either.
    if (std::isnan(c)) {
      if (clear) fillOutside(dst, dstWidth, dstHeight);
      return;
    }
  }
  float xmin = std::clamp(mapped[0], -FLT_MAX, FLT_MAX), xmax = xmin;
  float ymin = std::clamp(mapped[1], -FLT_MAX, FLT_MAX), ymax = ymin;
  for (int i = 1; i < 4; ++i) {
    xmin = std::min(xmin, mapped[2 * i]);
    xmax = std::max(xmax, mapped[2 * i]);
    ymin = std::min(ymin, mapped[2 * i + 1]);
    ymax = std::max(ymax, mapped[2 * i + 1]);
  }
  // Each bound is kept inside [0, size] before it is converted: that changes
  // no rectangle (the clipped parts are empty) and keeps the conversions
  // defined for points mapped far away.
  const float w = static_cast<float>(std::max(dstWidth, 0));
  const float h = static_cast<float>(std::max(dstHeight, 0));
  // Adding 0.5 before truncating rounds to nearest, which works because the clamped value is not
  // negative. The start is inclusive and the end exclusive: xmin = 10.6 starts at column 11, and
  // xmax = 20.4 gives x1 = 20, so column 20 is not rendered. An image mapped wholly to the left
  // gets x1 = 0 and an empty box.
  const int32_t x0 = static_cast<int32_t>(std::min(std::max(0.0f, xmin), w) + 0.5f);
  const int32_t y0 = static_cast<int32_t>(std::min(std::max(0.0f, ymin), h) + 0.5f);
  const int32_t x1 = static_cast<int32_t>(std::max(std::min(w, xmax), 0.0f) + 0.5f);
  const int32_t y1 = static_cast<int32_t>(std::max(std::min(h, ymax), 0.0f) + 0.5f);
  warpPerspectiveRect(src, srcWidth, srcHeight, H, dst, dstWidth, dstHeight, x0, y0, x1, y1, clear);
}

void transformQuad(const float points[8], const float H[9], float out[8]) {
  for (int i = 0; i < 4; ++i) {
    // Both coordinates are copied before out is written, so out may be the same array as points.
    const float x = points[2 * i];
    const float y = points[2 * i + 1];
    const float z = H[6] * x + H[7] * y + H[8];
    out[2 * i] = (H[0] * x + H[1] * y + H[2]) / z;
    out[2 * i + 1] = (H[3] * x + H[4] * y + H[5]) / z;
  }
}

void warpPatchAffine(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float A[6],
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight) {
  fillOutside(dst, dstWidth, dstHeight);
  // With d = 0 the divisions below give infinities or NaN, bilinearSample rejects them, and dst
  // stays at 128.
  const float d = A[0] * A[4] - A[1] * A[3];
  for (int32_t y = 0; y < dstHeight; ++y) {
    const float ry = static_cast<float>(y) - A[5];
    for (int32_t x = 0; x < dstWidth; ++x) {
      const float rx = static_cast<float>(x) - A[2];
      // Solves the 2 x 2 system by Cramer's rule. For scale 2 and shift 1 on both axes, d is 4 and
      // destination (5, 3) has rx = 4 and ry = 2, so it reads source (2, 1).
      const float sx = (rx * A[4] - ry * A[1]) / d;
      const float sy = (ry * A[0] - rx * A[3]) / d;
      bilinearSample(src, srcWidth, srcHeight, sx, sy, dst + static_cast<int64_t>(y) * dstWidth + x);
    }
  }
}

// Only the output side of the map is rescaled: a mapped x of 30 becomes 0.5 * 30 - 0.25 = 14.75.
// Row 2 enters the formula because the shift has to be multiplied by the homogeneous denominator.
void homographyHalfScale(const float H[9], float out[9]) {
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = 0.5f * H[3 * r + c] - 0.25f * H[6 + c];
  for (int c = 0; c < 3; ++c) out[6 + c] = H[6 + c];
}

// Undoes homographyHalfScale up to rounding: 2 * 14.75 + 0.5 = 30.
void homographyDoubleScale(const float H[9], float out[9]) {
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = 2.0f * H[3 * r + c] + 0.5f * H[6 + c];
  for (int c = 0; c < 3; ++c) out[6 + c] = H[6 + c];
}

}  // namespace vizar
