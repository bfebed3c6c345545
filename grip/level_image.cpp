#include "grip/level_image.h"

#include <emmintrin.h>

namespace grip {

namespace {

// Upper sample index and the 10-bit weight of the next one for output index i.
struct Tap {
  int32_t index;
  uint32_t weight;
};

Tap tapFor(int32_t i, int32_t step, int32_t srcSize) {
  const int64_t t = static_cast<int64_t>(i) * step + (step >> 1);
  const int64_t limit = static_cast<int64_t>(srcSize) * 1024;
  const int64_t pos = t >= limit - 512 ? limit - 1025 : t - 512;
  // Positions left of the first centre clamp to it (they only arise for the
  // first output sample of a reduction that is nearly 1:1).
  const int64_t p = pos < 0 ? 0 : pos;
  return {static_cast<int32_t>(p >> 10), static_cast<uint32_t>(p & 1023)};
}

}  // namespace

void resizeLevel(uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch, const uint8_t* src, int32_t srcW,
                 int32_t srcH, int32_t srcPitch) {
  const int32_t stepX = static_cast<int32_t>((static_cast<int64_t>(srcW) * 1024) / dstW);
  const int32_t stepY = static_cast<int32_t>((static_cast<int64_t>(srcH) * 1024) / dstH);
  // Column taps are the same for every row; compute them once per call in
  // small batches so no scratch memory is needed.
  constexpr int32_t kBatch = 256;
  Tap columns[kBatch];
  for (int32_t j = 0; j < dstH; ++j) {
    const Tap row = tapFor(j, stepY, srcH);
    const uint8_t* r0 = src + static_cast<int64_t>(row.index) * srcPitch;
    const uint8_t* r1 = r0 + srcPitch;
    const uint32_t wy = row.weight;
    uint8_t* out = dst + static_cast<int64_t>(j) * dstPitch;
    for (int32_t i0 = 0; i0 < dstW; i0 += kBatch) {
      const int32_t n = dstW - i0 < kBatch ? dstW - i0 : kBatch;
      for (int32_t k = 0; k < n; ++k) columns[k] = tapFor(i0 + k, stepX, srcW);
      for (int32_t k = 0; k < n; ++k) {
        const int32_t x = columns[k].index;
        const uint32_t wx = columns[k].weight;
        const uint32_t top = r0[x] * (1024 - wx) + r0[x + 1] * wx;
        const uint32_t bottom = r1[x] * (1024 - wx) + r1[x + 1] * wx;
        out[i0 + k] = static_cast<uint8_t>((top * (1024 - wy) + bottom * wy) >> 20);
      }
    }
  }
}

void halveLevel(uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch, const uint8_t* src, int32_t srcW,
                int32_t srcH, int32_t srcPitch) {
  if (2 * static_cast<int64_t>(dstW) != srcW || 2 * static_cast<int64_t>(dstH) != srcH) {
    resizeLevel(dst, dstW, dstH, dstPitch, src, srcW, srcH, srcPitch);
    return;
  }
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  for (int32_t y = 0; y < dstH; ++y) {
    const uint8_t* a = src + static_cast<int64_t>(2 * y) * srcPitch;
    const uint8_t* b = a + srcPitch;
    uint8_t* out = dst + static_cast<int64_t>(y) * dstPitch;
    int32_t x = 0;
    for (; x + 8 <= dstW; x += 8) {
      const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * x));
      const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x));
      const __m128i sa = _mm_add_epi16(_mm_and_si128(ra, lowBytes), _mm_srli_epi16(ra, 8));
      const __m128i sb = _mm_add_epi16(_mm_and_si128(rb, lowBytes), _mm_srli_epi16(rb, 8));
      const __m128i mean = _mm_srli_epi16(_mm_add_epi16(sa, sb), 2);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(mean, mean));
    }
    for (; x < dstW; ++x) {
      out[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
    }
  }
}

}  // namespace grip
