#include "vizar/geometry/gain_bias.h"

#include <immintrin.h>

namespace vizar {

namespace {

inline uint8_t gainBiasByte(uint8_t p, float gain, float bias) {
  const float v = p * gain + bias + 0.5f;
  // Compared in float: trunc(v) < 1 exactly when v < 1, > 255 when v >= 256.
  if (!(v >= 1.0f)) return 0;
  if (v >= 256.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

}  // namespace

void applyGainBiasReference(uint8_t* bytes, size_t count, float gain, float bias) {
  for (size_t i = 0; i < count; ++i) bytes[i] = gainBiasByte(bytes[i], gain, bias);
}

void applyGainBiasBytes(uint8_t* bytes, size_t count, float gain, float bias) {
  const __m128 g = _mm_set1_ps(gain), b = _mm_set1_ps(bias), half = _mm_set1_ps(0.5f);
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i quarters[4] = {in, _mm_srli_si128(in, 4), _mm_srli_si128(in, 8),
                                 _mm_srli_si128(in, 12)};
    __m128i words[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i lanes = _mm_cvtepu8_epi32(quarters[k]);
      __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(lanes), g), b), half);
      // max returns its second operand for NaN, so NaN becomes 0; values in
      // [0, 1) truncate to 0 and values from 255 up saturate, as per byte.
      v = _mm_min_ps(_mm_max_ps(v, zero), top);
      words[k] = _mm_cvttps_epi32(v);
    }
    const __m128i lo = _mm_packs_epi32(words[0], words[1]);
    const __m128i hi = _mm_packs_epi32(words[2], words[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(lo, hi));
  }
  for (; i < count; ++i) bytes[i] = gainBiasByte(bytes[i], gain, bias);
}

}  // namespace vizar
