/*
 * Changes grey images in place, either by adding random noise or by applying a gain and a bias.
 * The noise is computed pixel by pixel, because each pixel takes the next number of one random
 * sequence. Gain and bias work row by row in blocks of 32 pixels, with AVX2 or SSE chosen once per
 * image, and gainBiasPixel finishes each row. Both vector forms repeat its float operations in the
 * same order, so the result does not depend on the path or on a pixel's column.
 */
#include "vizar/core/noise_gain.h"

#include <immintrin.h>

#include "platform/cpu_features.h"
#include "platform/crt_random.h"

namespace vizar {
namespace {

// The clamps are written as maxps / minps evaluate them, so that a NaN
// becomes 0 on both paths.
inline uint8_t gainBiasPixel(uint8_t p, float gain, float bias) {
  float v = static_cast<float>(p) * gain + bias + 0.5f;
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  // The value lies in [0, 255] here, so both casts are defined. Truncation after adding 0.5 rounds
  // to nearest: 77 with gain 1 and bias -0.7 gives 76.8 and so 76.
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

inline __m128i gainBias4(__m128i bytes, __m128 gain, __m128 bias) {
  const __m128 p = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes));
  __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(p, gain), bias), _mm_set1_ps(0.5f));
  // The operand order matters: maxps returns its second operand for a NaN. Swapped, the NaN would
  // reach minps and come out as 255. Clamping before the conversion also keeps huge values from
  // turning into the most negative integer.
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  return _mm_cvttps_epi32(v);
}

inline __m128i gainBias16(__m128i bytes, __m128 gain, __m128 bias) {
  const __m128i a = gainBias4(bytes, gain, bias);
  const __m128i b = gainBias4(_mm_srli_si128(bytes, 4), gain, bias);
  const __m128i c = gainBias4(_mm_srli_si128(bytes, 8), gain, bias);
  const __m128i d = gainBias4(_mm_srli_si128(bytes, 12), gain, bias);
  // The values are already within 0 to 255, so the saturating packs only narrow them.
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

void gainBiasRowSse(uint8_t* row, int32_t width, float gain, float bias) {
  const __m128 g = _mm_set1_ps(gain);
  const __m128 b = _mm_set1_ps(bias);
  int32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m128i* p = reinterpret_cast<__m128i*>(row + x);
    const __m128i lo = gainBias16(_mm_loadu_si128(p), g, b);
    const __m128i hi = gainBias16(_mm_loadu_si128(p + 1), g, b);
    _mm_storeu_si128(p, lo);
    _mm_storeu_si128(p + 1, hi);
  }
  for (; x < width; ++x) row[x] = gainBiasPixel(row[x], gain, bias);
}

__attribute__((target("avx2"))) inline __m256i gainBias8Avx2(const uint8_t* p, __m256 gain, __m256 bias) {
  const __m256 v0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v0, gain), bias), _mm256_set1_ps(0.5f));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(v);
}

// The same per-pixel operations in 8 lanes; the packs work within 128-bit
// halves, so a final permutation restores pixel order.
__attribute__((target("avx2"))) void gainBiasRowAvx2(uint8_t* row, int32_t width, float gain, float bias) {
  const __m256 g = _mm256_set1_ps(gain);
  const __m256 b = _mm256_set1_ps(bias);
  // After the packs the groups of four pixels lie in the order 0, 2, 4, 6, 1, 3, 5, 7. Picking
  // groups 0, 4, 1, 5 and so on puts them back in sequence.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i a = gainBias8Avx2(row + x, g, b);
    const __m256i c = gainBias8Avx2(row + x + 8, g, b);
    const __m256i d = gainBias8Avx2(row + x + 16, g, b);
    const __m256i e = gainBias8Avx2(row + x + 24, g, b);
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, c), _mm256_packs_epi32(d, e));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_permutevar8x32_epi32(packed, order));
  }
  for (; x < width; ++x) row[x] = gainBiasPixel(row[x], gain, bias);
}

}  // namespace

void addUniformNoise(uint8_t* image, int32_t width, int32_t height, int32_t amplitude) {
  // rand() mod 0 would be undefined; no amplitude means no noise.
  if (amplitude < 1 || width <= 0 || height <= 0) return;
  const int64_t span = 2 * static_cast<int64_t>(amplitude);
  const int64_t count = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < count; ++i) {
    // An amplitude of 20 gives a span of 40, so the remainder 0 to 39 shifts the pixel by -20 to
    // +19. The sum is kept in 64 bits and clamped before narrowing, so it cannot wrap.
    const int64_t v = image[i] - static_cast<int64_t>(amplitude) + platform::crtRand() % span;
    image[i] = v >= 255 ? 255 : v <= 0 ? 0 : static_cast<uint8_t>(v);
  }
}

void applyGainBias(uint8_t* image, int32_t width, int32_t height, float gain, float bias) {
  if (width <= 0 || height <= 0) return;
  const bool avx2 = platform::cpuHasAvx2();
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = image + static_cast<int64_t>(y) * width;
    if (avx2) {
      gainBiasRowAvx2(row, width, gain, bias);
    } else {
      gainBiasRowSse(row, width, gain, bias);
    }
  }
}

}  // namespace vizar
