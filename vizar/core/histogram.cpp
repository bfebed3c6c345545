#include "vizar/core/histogram.h"

#include <immintrin.h>

#include <cstring>

namespace vizar {
namespace {

// False when nothing is to be counted; the bins are cleared either way
// (unless bits is out of range, when there is no valid bin count).
bool clearBins(uint32_t bits, uint32_t* bins) {
  if (bits > 8) return false;
  std::memset(bins, 0, (size_t{1} << bits) * sizeof(uint32_t));
  return true;
}

}  // namespace

void grayHistogram(const uint8_t* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t stride,
                   uint32_t bits, uint32_t* bins) {
  if (!clearBins(bits, bins)) return;
  const uint32_t shift = 8 - bits;
  for (int32_t y = y0; y <= y1; ++y) {
    const uint8_t* row = image + static_cast<int64_t>(y) * stride;
    for (int32_t x = x0; x <= x1; ++x) ++bins[row[x] >> shift];
  }
}

void grayHistogramFast(const uint8_t* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t stride,
                       uint32_t bits, uint32_t* bins) {
  if (!clearBins(bits, bins)) return;
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(8 - bits));
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (int32_t y = y0; y <= y1; ++y) {
    const uint8_t* row = image + static_cast<int64_t>(y) * stride;
    int64_t x = x0;
    for (; x + 15 <= x1; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      // Shift in 16-bit lanes (even and odd bytes apart) and narrow back:
      // values stay below 256, so no saturation happens.
      const __m128i even = _mm_srl_epi16(_mm_and_si128(v, low), shift);
      const __m128i odd = _mm_srl_epi16(_mm_srli_epi16(v, 8), shift);
      alignas(16) uint8_t index[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_or_si128(even, _mm_slli_epi16(odd, 8)));
      for (int k = 0; k < 16; ++k) ++bins[index[k]];
    }
    for (; x <= x1; ++x) ++bins[row[x] >> (8 - bits)];
  }
}

}  // namespace vizar
