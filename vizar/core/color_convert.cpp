/*
 * Turns packed or planar 8-bit colour images into grey with fixed-point weights, and copies single
 * channels out of or grey back into packed colour. The packed path asks the processor once per
 * call and then runs either a 32-pixel or a 16-pixel loop; the wider loop hands its remainder to
 * the narrower one, which finishes through a padded stack copy. The two loops share the shuffle
 * masks, weights and rounding, which is what keeps their output identical. Nothing is kept between
 * calls.
 */
#include "vizar/core/color_convert.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "platform/cpu_features.h"

namespace vizar {

namespace {

// Four pixels (12 bytes at the start of a register) as 16-bit lanes:
// (c0, c1) pairs for one multiply-add with (306, 601), and (c2, 0) pairs for
// one with (117, 0). The zero lanes come from pshufb's 0x80 entries.
alignas(16) constexpr int8_t kPairMask[16] = {0, -128, 1, -128, 3, -128, 4, -128,
                                              6, -128, 7, -128, 9, -128, 10, -128};
// Puts each pixel's third byte alone in its own 32-bit lane, so the multiply-add yields 117 c2 +
// 0.
alignas(16) constexpr int8_t kThirdMask[16] = {2, -128, -128, -128, 5, -128, -128, -128,
                                               8, -128, -128, -128, 11, -128, -128, -128};

// Reads bytes 0 to 11 of quad and ignores the top four, so callers shift the wanted pixels down to
// byte 0 first. The result is four 32-bit greys in pixel order. For the pixel (200, 10, 30) the
// sum is 61200 + 6010 + 3510 = 70720; adding 512 and shifting by 10 gives 69.
inline __m128i grayQuad(__m128i quad) {
  const __m128i w01 = _mm_set1_epi32((601 << 16) | 306);
  const __m128i w2 = _mm_set1_epi32(117);
  const __m128i pairs = _mm_shuffle_epi8(quad, _mm_load_si128(reinterpret_cast<const __m128i*>(kPairMask)));
  const __m128i third = _mm_shuffle_epi8(quad, _mm_load_si128(reinterpret_cast<const __m128i*>(kThirdMask)));
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(pairs, w01), _mm_madd_epi16(third, w2));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(512)), 10);
}

// Grey of 16 pixels whose channels are given as bytes (planar input).
inline __m128i gray16(__m128i c0, __m128i c1, __m128i c2) {
  const __m128i z = _mm_setzero_si128();
  const __m128i w01 = _mm_set1_epi32((601 << 16) | 306);
  // The rounding term rides in the upper half of each pair: c is interleaved with 1 below, so one
  // multiply-add gives 117 c + 512 and no separate addition is needed.
  const __m128i w2r = _mm_set1_epi32((512 << 16) | 117);
  const __m128i one = _mm_set1_epi16(1);
  __m128i words[2];
  for (int half = 0; half < 2; ++half) {
    const __m128i a = half ? _mm_unpackhi_epi8(c0, z) : _mm_unpacklo_epi8(c0, z);
    const __m128i b = half ? _mm_unpackhi_epi8(c1, z) : _mm_unpacklo_epi8(c1, z);
    const __m128i c = half ? _mm_unpackhi_epi8(c2, z) : _mm_unpacklo_epi8(c2, z);
    const __m128i lo = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w01),
                                                    _mm_madd_epi16(_mm_unpacklo_epi16(c, one), w2r)), 10);
    const __m128i hi = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w01),
                                                    _mm_madd_epi16(_mm_unpackhi_epi16(c, one), w2r)), 10);
    // The greys are at most 255, so neither this signed pack nor the unsigned one after the loop
    // saturates; they only narrow.
    words[half] = _mm_packs_epi32(lo, hi);
  }
  return _mm_packus_epi16(words[0], words[1]);
}

// 16 packed pixels (48 bytes) in three registers: the four 12-byte groups
// start at bytes 0, 12, 24 and 36.
inline __m128i gray16Packed(__m128i a, __m128i b, __m128i c) {
  const __m128i g0 = grayQuad(a);
  // Joins the last 4 bytes of a to the start of b, which brings pixels 4 to 7 to byte 0. The next
  // two lines do the same for pixels 8 to 11 and 12 to 15.
  const __m128i g1 = grayQuad(_mm_alignr_epi8(b, a, 12));
  const __m128i g2 = grayQuad(_mm_alignr_epi8(c, b, 8));
  const __m128i g3 = grayQuad(_mm_srli_si128(c, 4));
  return _mm_packus_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3));
}

// Needs 48 readable bytes at src and 16 writable ones at dst, with no alignment demanded of
// either.
inline void gray16Packed(const uint8_t* src, uint8_t* dst) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), gray16Packed(a, b, c));
}

// The last (< 16) pixels go through a stack copy, so no load or store passes
// the end of either buffer.
inline void grayTailPacked(const uint8_t* src, uint8_t* dst, uint64_t count) {
  if (count == 0) return;
  uint8_t in[48] = {};
  uint8_t out[16];
  // With 5 pixels left, 15 bytes are copied and the rest of the block stays zero; all 16 greys are
  // computed but only 5 are written back.
  std::memcpy(in, src, static_cast<size_t>(count) * 3);
  gray16Packed(in, out);
  std::memcpy(dst, out, static_cast<size_t>(count));
}

// Half-open ranges of equal length: buffers that merely touch, such as bytes 0 to 15 and 16 to 31,
// do not overlap.
bool rangesOverlap(const uint8_t* a, const uint8_t* b, size_t bytes) {
  return a < b + bytes && b < a + bytes;
}

}  // namespace

void convertRgbToGrayKernel(const uint8_t* src, uint8_t* dst, uint64_t count) {
  uint64_t i = 0;
  // The bound keeps whole blocks inside both buffers. A count of 37 runs two blocks and leaves 5
  // pixels for the tail.
  for (; i + 16 <= count; i += 16) gray16Packed(src + 3 * i, dst + i);
  grayTailPacked(src + 3 * i, dst + i, count - i);
}

// Carries the same target attribute as its caller, so these two functions may use AVX2
// instructions without the whole file being built for them.
__attribute__((target("avx2"))) inline __m256i grayQuadAvx2(__m256i quad, __m256i pairMask,
                                                            __m256i thirdMask) {
  const __m256i sum =
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(quad, pairMask), _mm256_set1_epi32((601 << 16) | 306)),
                       _mm256_madd_epi16(_mm256_shuffle_epi8(quad, thirdMask), _mm256_set1_epi32(117)));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(512)), 10);
}

__attribute__((target("avx2"))) void convertRgbToGrayKernelAvx2(const uint8_t* src, uint8_t* dst,
                                                                uint64_t count) {
  // Byte shuffles work within each 128-bit lane, so both lanes need their own copy of the mask.
  const __m256i pairMask = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kPairMask)));
  const __m256i thirdMask = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kThirdMask)));
  uint64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    // Lane 0 works on the first 16 pixels, lane 1 on the next 16; every step
    // below stays within its lane, so the lanes come out in pixel order.
    const uint8_t* s = src + 3 * i;
    // The first argument fills the upper lane. Lane 1 starts 48 bytes, or 16 pixels, after lane 0;
    // a plain 32-byte load would put bytes 16 to 31 there and break the per-lane shifts below.
    const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 48),
                                          reinterpret_cast<const __m128i*>(s));
    const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 64),
                                          reinterpret_cast<const __m128i*>(s + 16));
    const __m256i c = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 80),
                                          reinterpret_cast<const __m128i*>(s + 32));
    const __m256i g0 = grayQuadAvx2(a, pairMask, thirdMask);
    const __m256i g1 = grayQuadAvx2(_mm256_alignr_epi8(b, a, 12), pairMask, thirdMask);
    const __m256i g2 = grayQuadAvx2(_mm256_alignr_epi8(c, b, 8), pairMask, thirdMask);
    const __m256i g3 = grayQuadAvx2(_mm256_srli_si256(c, 4), pairMask, thirdMask);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(g0, g1), _mm256_packs_epi32(g2, g3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), bytes);
  }
  // Up to 31 pixels remain, so the narrower kernel may still run one full block before its tail.
  convertRgbToGrayKernel(src + 3 * i, dst + i, count - i);
}

void convertRgbToGray(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  // Rows are packed on both sides, so the image is one run of pixels.
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (platform::cpuHasAvx2()) {
    convertRgbToGrayKernelAvx2(src, dst, count);
  } else {
    convertRgbToGrayKernel(src, dst, count);
  }
}

void convertPlanarRgbToGray(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                            uint8_t* dst, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t i = 0;
  // The block path loads 16 pixels before storing 16; a destination that
  // partly overlaps a plane must go pixel by pixel. Exact aliasing is fine.
  const bool blocked = !((dst != plane0 && rangesOverlap(dst, plane0, count)) ||
                         (dst != plane1 && rangesOverlap(dst, plane1, count)) ||
                         (dst != plane2 && rangesOverlap(dst, plane2, count)));
  if (blocked) {
    for (; i + 16 <= count; i += 16) {
      const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane0 + i));
      const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane1 + i));
      const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane2 + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), gray16(c0, c1, c2));
    }
  }
  // Finishes the last pixels after the blocks, or does the whole image when blocks were ruled out.
  // The weights and rounding match gray16, so a pixel's value does not depend on which loop
  // handled it.
  for (; i < count; ++i) {
    const uint32_t g = (306u * plane0[i] + 601u * plane1[i] + 117u * plane2[i] + 512u) >> 10;
    dst[i] = static_cast<uint8_t>(g > 255 ? 255 : g);
  }
}

void extractChannel(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                    int32_t channelIndex) {
  if (width <= 0 || height <= 0 || channelIndex < 0 || channelIndex > 2) return;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  const uint8_t* s = src + channelIndex;
  for (size_t i = 0; i < count; ++i) dst[i] = s[3 * i];
}

// The buffers must be separate: if dst were src, pixel 0 would overwrite src[1] and src[2] before
// they were read.
void convertGrayToRgb(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < count; ++i) {
    dst[3 * i] = src[i];
    dst[3 * i + 1] = src[i];
    dst[3 * i + 2] = src[i];
  }
}

}  // namespace vizar
