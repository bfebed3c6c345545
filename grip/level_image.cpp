#include "grip/level_image.h"

#include <smmintrin.h>

#include <cstring>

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
  // The bilinear sum is exact integer arithmetic, so it may be taken rows
  // first: V(x) = src(y0, x) (1024 - wy) + src(y0 + 1, x) wy, then
  // dst = (V(x0) (1024 - wx) + V(x0 + 1) wx) >> 20, which equals the
  // columns-first order bit for bit (all sums stay below 2^28). The rows
  // pass is vectorised over contiguous source columns into a stack buffer;
  // output columns go in chunks whose source span fits it.
  constexpr int32_t kMaxChunk = 256;
  constexpr int32_t kMaxSpan = 1024;
  Tap columns[kMaxChunk];
  // The taps of a chunk as offsets into v and weight pairs, for the
  // vectorised columns pass.
  alignas(16) int32_t offsets[kMaxChunk];
  alignas(16) int32_t weightNext[kMaxChunk];
  alignas(16) uint32_t v[kMaxSpan + 8];
  for (int32_t i0 = 0; i0 < dstW;) {
    int32_t n = 0;
    columns[0] = tapFor(i0, stepX, srcW);
    const int32_t first = columns[0].index;
    while (n < kMaxChunk && i0 + n < dstW) {
      const Tap t = n == 0 ? columns[0] : tapFor(i0 + n, stepX, srcW);
      if (t.index + 2 - first > kMaxSpan) break;
      columns[n++] = t;
    }
    const int32_t span = columns[n - 1].index + 2 - first;
    for (int32_t k = 0; k < n; ++k) {
      offsets[k] = columns[k].index - first;
      weightNext[k] = static_cast<int32_t>(columns[k].weight);
    }
    for (int32_t j = 0; j < dstH; ++j) {
      const Tap row = tapFor(j, stepY, srcH);
      const uint8_t* r0 = src + static_cast<int64_t>(row.index) * srcPitch + first;
      const uint8_t* r1 = r0 + srcPitch;
      const int16_t wTop = static_cast<int16_t>(1024 - row.weight);
      const int16_t wBottom = static_cast<int16_t>(row.weight);
      const __m128i weights = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(wTop)) |
                                             (static_cast<int32_t>(static_cast<uint16_t>(wBottom)) << 16));
      int32_t x = 0;
      for (; x + 8 <= span; x += 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + x));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1 + x));
        const __m128i pairs = _mm_unpacklo_epi8(a, b);  // (top, bottom) byte pairs
        const __m128i zero = _mm_setzero_si128();
        const __m128i lo = _mm_unpacklo_epi8(pairs, zero);
        const __m128i hi = _mm_unpackhi_epi8(pairs, zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(v + x), _mm_madd_epi16(lo, weights));
        _mm_store_si128(reinterpret_cast<__m128i*>(v + x + 4), _mm_madd_epi16(hi, weights));
      }
      for (; x < span; ++x) {
        v[x] = r0[x] * static_cast<uint32_t>(wTop) + r1[x] * static_cast<uint32_t>(wBottom);
      }
      uint8_t* out = dst + static_cast<int64_t>(j) * dstPitch + i0;
      int32_t k = 0;
      const __m128i full = _mm_set1_epi32(1024);
      for (; k + 4 <= n; k += 4) {
        const int32_t* o = offsets + k;
        const __m128i a = _mm_setr_epi32(static_cast<int32_t>(v[o[0]]), static_cast<int32_t>(v[o[1]]),
                                         static_cast<int32_t>(v[o[2]]), static_cast<int32_t>(v[o[3]]));
        const __m128i b = _mm_setr_epi32(static_cast<int32_t>(v[o[0] + 1]), static_cast<int32_t>(v[o[1] + 1]),
                                         static_cast<int32_t>(v[o[2] + 1]), static_cast<int32_t>(v[o[3] + 1]));
        const __m128i wx = _mm_load_si128(reinterpret_cast<const __m128i*>(weightNext + k));
        const __m128i sum = _mm_add_epi32(_mm_mullo_epi32(a, _mm_sub_epi32(full, wx)), _mm_mullo_epi32(b, wx));
        const __m128i px = _mm_srli_epi32(sum, 20);
        const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(px, px), _mm_setzero_si128());
        const int32_t four = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + k, &four, 4);
      }
      for (; k < n; ++k) {
        const uint32_t* p = v + (columns[k].index - first);
        const uint32_t wx = columns[k].weight;
        out[k] = static_cast<uint8_t>((p[0] * (1024 - wx) + p[1] * wx) >> 20);
      }
    }
    i0 += n;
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
