// The row step shared by the plain summed-area builders.
#pragma once

#include <smmintrin.h>

#include <cstdint>
#include <cstring>

namespace grip {

// cur[i] = above[i] + carry + pixels[0] + ... + pixels[i] for i < count,
// modulo 2^32, four values at a time.
inline void accumulateRow(const uint8_t* pixels, const int32_t* above, int32_t* cur, int32_t count, uint32_t carry) {
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    int32_t px;
    std::memcpy(&px, pixels + i, 4);
    __m128i v = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(px));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, _mm_set1_epi32(static_cast<int32_t>(carry)));
    carry = static_cast<uint32_t>(_mm_extract_epi32(v, 3));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + i), _mm_add_epi32(v, prev));
  }
  for (; i < count; ++i) {
    carry += pixels[i];
    cur[i] = static_cast<int32_t>(static_cast<uint32_t>(above[i]) + carry);
  }
}

}  // namespace grip
