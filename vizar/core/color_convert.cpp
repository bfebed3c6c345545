#include "vizar/core/color_convert.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "platform/cpu_features.h"

namespace vizar {

namespace {

inline uint8_t grayOf(uint32_t c0, uint32_t c1, uint32_t c2) {
  return static_cast<uint8_t>((306 * c0 + 601 * c1 + 117 * c2 + 512) >> 10);
}

// pshufb control picking channel ch of the pixels whose bytes fall in source
// register r of a 48-byte, 16-pixel block; other lanes become zero.
struct DeinterleaveMasks {
  alignas(16) int8_t m[3][3][16];  // [channel][register][lane]
  constexpr DeinterleaveMasks() : m{} {
    for (int ch = 0; ch < 3; ++ch) {
      for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 16; ++i) {
          const int b = 3 * i + ch - 16 * r;
          m[ch][r][i] = static_cast<int8_t>(b >= 0 && b < 16 ? b : -128);
        }
      }
    }
  }
};
constexpr DeinterleaveMasks kMasks;

inline __m128i mask128(int ch, int r) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[ch][r]));
}

// Exact weighted sum of four pixels in 32-bit lanes: the (c0, c1) pairs go
// through one multiply-add with (306, 601), the (c2, 1) pairs through one
// with (117, 512), so the rounding constant comes for free.
inline __m128i grayQuad(__m128i c0c1, __m128i c2one) {
  const __m128i w01 = _mm_set1_epi32((601 << 16) | 306);
  const __m128i w2r = _mm_set1_epi32((512 << 16) | 117);
  return _mm_srli_epi32(
      _mm_add_epi32(_mm_madd_epi16(c0c1, w01), _mm_madd_epi16(c2one, w2r)), 10);
}

// Grey of 8 pixels whose channels are given as 16-bit lanes.
inline __m128i gray8(__m128i c0, __m128i c1, __m128i c2) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lo = grayQuad(_mm_unpacklo_epi16(c0, c1), _mm_unpacklo_epi16(c2, one));
  const __m128i hi = grayQuad(_mm_unpackhi_epi16(c0, c1), _mm_unpackhi_epi16(c2, one));
  return _mm_packs_epi32(lo, hi);
}

// Grey of 16 pixels whose channels are given as bytes.
inline __m128i gray16(__m128i c0, __m128i c1, __m128i c2) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = gray8(_mm_unpacklo_epi8(c0, z), _mm_unpacklo_epi8(c1, z),
                           _mm_unpacklo_epi8(c2, z));
  const __m128i hi = gray8(_mm_unpackhi_epi8(c0, z), _mm_unpackhi_epi8(c1, z),
                           _mm_unpackhi_epi8(c2, z));
  return _mm_packus_epi16(lo, hi);
}

inline __m128i deinterleave(__m128i a, __m128i b, __m128i c, int ch) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, mask128(ch, 0)),
                                   _mm_shuffle_epi8(b, mask128(ch, 1))),
                      _mm_shuffle_epi8(c, mask128(ch, 2)));
}

inline void gray16Packed(const uint8_t* src, uint8_t* dst) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   gray16(deinterleave(a, b, c, 0), deinterleave(a, b, c, 1),
                          deinterleave(a, b, c, 2)));
}

// The last (< 16) pixels go through a stack copy, so no load or store passes
// the end of either buffer.
inline void grayTailPacked(const uint8_t* src, uint8_t* dst, uint64_t count) {
  if (count == 0) return;
  uint8_t in[48] = {};
  uint8_t out[16];
  std::memcpy(in, src, static_cast<size_t>(count) * 3);
  gray16Packed(in, out);
  std::memcpy(dst, out, static_cast<size_t>(count));
}

bool rangesOverlap(const uint8_t* a, const uint8_t* b, size_t bytes) {
  return a < b + bytes && b < a + bytes;
}

}  // namespace

void convertRgbToGrayReference(const uint8_t* src, uint8_t* dst, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) dst[i] = grayOf(src[3 * i], src[3 * i + 1], src[3 * i + 2]);
}

void convertRgbToGrayKernel(const uint8_t* src, uint8_t* dst, uint64_t count) {
  uint64_t i = 0;
  for (; i + 16 <= count; i += 16) gray16Packed(src + 3 * i, dst + i);
  grayTailPacked(src + 3 * i, dst + i, count - i);
}

__attribute__((target("avx2"))) void convertRgbToGrayKernelAvx2(const uint8_t* src, uint8_t* dst,
                                                                uint64_t count) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i w01 = _mm256_set1_epi32((601 << 16) | 306);
  const __m256i w2r = _mm256_set1_epi32((512 << 16) | 117);
  __m256i masks[3][3];
  for (int ch = 0; ch < 3; ++ch) {
    for (int r = 0; r < 3; ++r) masks[ch][r] = _mm256_broadcastsi128_si256(mask128(ch, r));
  }
  uint64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    // Lane 0 holds the first 16 pixels, lane 1 the next 16.
    const uint8_t* s = src + 3 * i;
    __m256i regs[3];
    for (int r = 0; r < 3; ++r) {
      regs[r] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + 48 + 16 * r),
                                    reinterpret_cast<const __m128i*>(s + 16 * r));
    }
    __m256i ch16[3][2];
    for (int ch = 0; ch < 3; ++ch) {
      const __m256i v = _mm256_or_si256(
          _mm256_or_si256(_mm256_shuffle_epi8(regs[0], masks[ch][0]),
                          _mm256_shuffle_epi8(regs[1], masks[ch][1])),
          _mm256_shuffle_epi8(regs[2], masks[ch][2]));
      ch16[ch][0] = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
      ch16[ch][1] = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
    }
    __m256i words[2];
    for (int half = 0; half < 2; ++half) {
      const __m256i c0 = ch16[0][half], c1 = ch16[1][half], c2 = ch16[2][half];
      const __m256i lo = _mm256_srli_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(c0, c1), w01),
                           _mm256_madd_epi16(_mm256_unpacklo_epi16(c2, one), w2r)),
          10);
      const __m256i hi = _mm256_srli_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(c0, c1), w01),
                           _mm256_madd_epi16(_mm256_unpackhi_epi16(c2, one), w2r)),
          10);
      // In-lane packing undoes the in-lane unpacking: 16 pixels in order.
      words[half] = _mm256_packs_epi32(lo, hi);
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words[0], words[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), bytes);
  }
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
