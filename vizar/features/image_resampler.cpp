/*
 * Scales 8-bit planes bilinearly and passes crops on to cropImage. The resizer clears the output,
 * then takes the destination in strips of up to 256 columns: it tabulates the source columns and
 * fractions of a strip once and blends every row and plane from those tables, eight pixels per
 * step with AVX2 and one by one for the rest. The reference function computes each pixel directly.
 * Both must agree byte for byte, so the mix of float and double, the order of the additions and
 * the repeated float stepping have to stay the same in all of them.
 */
#include "vizar/features/image_resampler.h"

#include <immintrin.h>

#include <cstring>

#include "platform/cpu_features.h"
#include "vizar/core/image_copy.h"

namespace vizar {

namespace {

// Zero sizes pass. With an empty source no position falls inside it, so the destination ends up
// all zero.
bool validResize(const uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src,
                 int32_t srcW, int32_t srcH, int32_t planes) {
  return dst && src && dstW >= 0 && dstH >= 0 && srcW >= 0 && srcH >= 0 && planes >= 1 &&
         planes <= 4;
}

// One output pixel from its four neighbours: w00 in double, the other three
// products in float, the sum in double in this order, then truncated.
inline uint8_t blend(float dx, float dy, int p00, int p01, int p10, int p11) {
  const double w00 = ((1.0 - static_cast<double>(dx)) - static_cast<double>(dy)) +
                     static_cast<double>(dx) * static_cast<double>(dy);
  // w01 stands for dx * (1 - dy) and w10 for dy * (1 - dx), each formed by one float subtraction
  // from the shared product. Rewriting them in the longer form would round differently.
  const float w11 = dx * dy;
  const float w01 = dx - w11;
  const float w10 = dy - w11;
  const double v = w00 * p00 + static_cast<double>(w01 * static_cast<float>(p01)) +
                   static_cast<double>(w10 * static_cast<float>(p10)) +
                   static_cast<double>(w11 * static_cast<float>(p11));
  // Rounding can leave the sum just under a whole number, and truncation then drops it by one: a
  // pixel between two neighbours of 255 can come out as 254.
  return static_cast<uint8_t>(static_cast<int>(v));
}

// The low (h = 0) or high four float lanes, widened to double.
__attribute__((target("avx2"))) inline __m256d halfToDouble(__m256 v, int h) {
  return _mm256_cvtps_pd(h ? _mm256_extractf128_ps(v, 1) : _mm256_castps256_ps128(v));
}

// Eight pixels of one row per step with the arithmetic of blend(): w00 and
// the sum in double lanes, the other weights and products in float lanes.
// Columns whose 4-byte gathers would pass the row's end (the last four
// source columns) are left to the caller's scalar loop; returns how many
// columns it did.
__attribute__((target("avx2"))) int32_t blendRowAvx2(const uint8_t* r0, const uint8_t* r1,
                                                     const int32_t* left, const int32_t* right,
                                                     const float* frac, int32_t count, int32_t srcW,
                                                     float dy, uint8_t* out) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256 vdy = _mm256_set1_ps(dy);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d ddy = _mm256_set1_pd(static_cast<double>(dy));
  int32_t i = 0;
  // Column indices never decrease, so right[i + 7] is the largest of the step. A gather reads four
  // bytes from it: with srcW = 10 the index 6 still passes, reading bytes 6 to 9.
  for (; i + 8 <= count && right[i + 7] + 4 <= srcW; i += 8) {
    const __m256i li = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + i));
    const __m256i ri = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right + i));
    __m256 p00, p01, p10, p11;
    const int32_t base = left[i];
    // The first test keeps each offset within the 16 shuffle positions, the second keeps the
    // 16-byte load inside the row. At a step of 2 source pixels the offset reaches 14 + 1 = 15,
    // which still qualifies.
    if (right[i + 7] - base < 16 && base + 16 <= srcW) {
      // Enlarging (and mild shrinking): the eight pixels' neighbours lie in
      // 16 bytes of each row, picked by one shuffle per row and side.
      const __m256i first = _mm256_set1_epi32(base);
      const __m256i lo32 = _mm256_sub_epi32(li, first), hi32 = _mm256_sub_epi32(ri, first);
      // The two 128-bit halves are packed together so that the eight offsets stay in column order;
      // a 256-bit pack would interleave them by half. Offsets are 0 to 15, so nothing saturates
      // and no index has its top bit set, which would make the shuffle write zero.
      const __m128i lo16 = _mm_packus_epi32(_mm256_castsi256_si128(lo32), _mm256_extracti128_si256(lo32, 1));
      const __m128i hi16 = _mm_packus_epi32(_mm256_castsi256_si128(hi32), _mm256_extracti128_si256(hi32, 1));
      const __m128i pick = _mm_packus_epi16(lo16, hi16);  // left picks, then right picks
      const __m128i row0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + base));
      const __m128i row1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + base));
      const __m128i s0 = _mm_shuffle_epi8(row0, pick), s1 = _mm_shuffle_epi8(row1, pick);
      p00 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(s0));
      // The right neighbours occupy the upper eight bytes, so they are shifted down before
      // widening.
      p01 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(s0, 8)));
      p10 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(s1));
      p11 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(s1, 8)));
    } else {
      // Each gather fetches four bytes per index; on x86 the wanted pixel is the lowest of them
      // and the mask clears the other three.
      p00 = _mm256_cvtepi32_ps(_mm256_and_si256(
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(r0), li, 1), low));
      p01 = _mm256_cvtepi32_ps(_mm256_and_si256(
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(r0), ri, 1), low));
      p10 = _mm256_cvtepi32_ps(_mm256_and_si256(
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(r1), li, 1), low));
      p11 = _mm256_cvtepi32_ps(_mm256_and_si256(
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(r1), ri, 1), low));
    }
    const __m256 dx = _mm256_loadu_ps(frac + i);
    const __m256 w11 = _mm256_mul_ps(dx, vdy);
    // These products stay in float, as in blend(); only their results are widened for the sum.
    const __m256 q01 = _mm256_mul_ps(_mm256_sub_ps(dx, w11), p01);
    const __m256 q10 = _mm256_mul_ps(_mm256_sub_ps(vdy, w11), p10);
    const __m256 q11 = _mm256_mul_ps(w11, p11);
    __m128i halves[2];
    for (int h = 0; h < 2; ++h) {
      const __m256d ddx = halfToDouble(dx, h);
      const __m256d w00 =
          _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(one, ddx), ddy), _mm256_mul_pd(ddx, ddy));
      // The terms are added in the order p00, p01, p10, p11, because floating-point addition gives
      // different roundings in another order.
      __m256d v = _mm256_mul_pd(w00, halfToDouble(p00, h));
      v = _mm256_add_pd(v, halfToDouble(q01, h));
      v = _mm256_add_pd(v, halfToDouble(q10, h));
      v = _mm256_add_pd(v, halfToDouble(q11, h));
      // This conversion truncates toward zero, like the cast to int in blend().
      halves[h] = _mm256_cvttpd_epi32(v);
    }
    const __m128i words = _mm_packus_epi32(halves[0], halves[1]);
    // Writes exactly eight bytes, and the loop condition has made sure that eight columns remain.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
  return i;
}

}  // namespace

void resizeBilinearReference(uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src,
                             int32_t srcW, int32_t srcH, int32_t planes) {
  if (!validResize(dst, dstW, dstH, src, srcW, srcH, planes)) return;
  const size_t dstPlane = static_cast<size_t>(dstW) * static_cast<size_t>(dstH);
  const size_t srcPlane = static_cast<size_t>(srcW) * static_cast<size_t>(srcH);
  // Clearing comes first because positions past the source are skipped below and must read as 0.
  std::memset(dst, 0, dstPlane * static_cast<size_t>(planes));
  if (dstW == 0 || dstH == 0) return;
  const float stepX = static_cast<float>(srcW) / static_cast<float>(dstW);
  const float stepY = static_cast<float>(srcH) / static_cast<float>(dstH);
  float fy = 0.0f;
  // Positions come from repeated addition and not from y * stepY. The accumulated rounding is part
  // of the result, so the fast version has to step in the same way.
  for (int32_t y = 0; y < dstH; ++y, fy += stepY) {
    float fx = 0.0f;
    for (int32_t x = 0; x < dstW; ++x, fx += stepX) {
      const int32_t x0 = static_cast<int32_t>(fx);
      const int32_t y0 = static_cast<int32_t>(fy);
      // Accumulated rounding can push the last positions to the source's edge or beyond, where
      // there is no pixel to read.
      if (x0 < 0 || y0 < 0 || x0 >= srcW || y0 >= srcH) continue;
      const float dx = fx - static_cast<float>(x0);
      const float dy = fy - static_cast<float>(y0);
      const int32_t x1 = x0 == srcW - 1 ? x0 : x0 + 1;
      const int32_t y1 = y0 == srcH - 1 ? y0 : y0 + 1;
      for (int32_t p = 0; p < planes; ++p) {
        const uint8_t* s = src + static_cast<size_t>(p) * srcPlane;
        const uint8_t* r0 = s + static_cast<size_t>(y0) * static_cast<size_t>(srcW);
        const uint8_t* r1 = s + static_cast<size_t>(y1) * static_cast<size_t>(srcW);
        dst[static_cast<size_t>(p) * dstPlane + static_cast<size_t>(y) * dstW + x] =
            blend(dx, dy, r0[x0], r0[x1], r1[x0], r1[x1]);
      }
    }
  }
}

void ImageResampler::resizeBilinear(uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src,
                                    int32_t srcW, int32_t srcH, int32_t planes) const {
  if (!validResize(dst, dstW, dstH, src, srcW, srcH, planes)) return;
  const size_t dstPlane = static_cast<size_t>(dstW) * static_cast<size_t>(dstH);
  const size_t srcPlane = static_cast<size_t>(srcW) * static_cast<size_t>(srcH);
  std::memset(dst, 0, dstPlane * static_cast<size_t>(planes));
  if (dstW == 0 || dstH == 0) return;
  const float stepX = static_cast<float>(srcW) / static_cast<float>(dstW);
  const float stepY = static_cast<float>(srcH) / static_cast<float>(dstH);

  // Every row walks the same column positions, so they are worked out once
  // per block of columns; the rows then only blend.
  const bool avx2 = platform::cpuHasAvx2();
  // Bounds the tables on the stack whatever the width: 853 columns are done as 256 + 256 + 256 +
  // 85.
  constexpr int32_t kBlock = 256;
  int32_t left[kBlock], right[kBlock];
  float frac[kBlock];
  float fxStart = 0.0f;
  for (int32_t bx = 0; bx < dstW; bx += kBlock) {
    const int32_t bw = dstW - bx < kBlock ? dstW - bx : kBlock;
    int32_t valid = 0;  // columns before the first one past the source
    float fx = fxStart;
    for (int32_t i = 0; i < bw; ++i, fx += stepX) {
      const int32_t x0 = static_cast<int32_t>(fx);
      if (x0 < 0 || x0 >= srcW) break;
      left[i] = x0;
      right[i] = x0 == srcW - 1 ? x0 : x0 + 1;
      frac[i] = fx - static_cast<float>(x0);
      valid = i + 1;
    }
    // The steps skipped by the break are still added, so fx has advanced exactly bw times and the
    // next block starts from the same float value that an unbroken run over the columns would
    // reach.
    for (int32_t i = valid; i < bw; ++i) fx += stepX;
    fxStart = fx;
    // fx only grows, so the columns past the source form the block's tail
    // (and every later block).
    float fy = 0.0f;
    // fy restarts at 0 for every block, so each strip sees the same sequence of row positions.
    for (int32_t y = 0; y < dstH; ++y, fy += stepY) {
      const int32_t y0 = static_cast<int32_t>(fy);
      if (y0 < 0 || y0 >= srcH) continue;
      const float dy = fy - static_cast<float>(y0);
      const int32_t y1 = y0 == srcH - 1 ? y0 : y0 + 1;
      for (int32_t p = 0; p < planes; ++p) {
        const uint8_t* s = src + static_cast<size_t>(p) * srcPlane;
        const uint8_t* r0 = s + static_cast<size_t>(y0) * static_cast<size_t>(srcW);
        const uint8_t* r1 = s + static_cast<size_t>(y1) * static_cast<size_t>(srcW);
        uint8_t* out = dst + static_cast<size_t>(p) * dstPlane + static_cast<size_t>(y) * dstW + bx;
        int32_t i = 0;
        // Returns how many columns are finished, a multiple of eight and possibly 0; the scalar
        // loop continues from there to valid.
        if (avx2) i = blendRowAvx2(r0, r1, left, right, frac, valid, srcW, dy, out);
        for (; i < valid; ++i) {
          out[i] = blend(frac[i], dy, r0[left[i]], r0[right[i]], r1[left[i]], r1[right[i]]);
        }
      }
    }
  }
}

bool ImageResampler::crop(uint8_t* dst, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                          const uint8_t* src, int32_t srcWidth, int32_t srcHeight) const {
  // The rectangle goes on unexamined; cropImage's answer is the return value.
  return cropImage(this, dst, x0, y0, x1, y1, src, srcWidth, srcHeight);
}

}  // namespace vizar
