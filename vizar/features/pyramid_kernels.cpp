/*
 * Converts three byte planes to one grey plane and halves an image by keeping the even columns of
 * the even rows. The public entry points ask once per call whether AVX2 is available; the vector
 * loops then take blocks of 32 output bytes and scalar code finishes the rest. Both routes must
 * give identical bytes, so the vector code repeats the scalar order of operations and its
 * rounding.
 */
#include "vizar/features/pyramid_kernels.h"

#include <immintrin.h>

#include "platform/cpu_features.h"

namespace vizar {

namespace {

constexpr float kWeight0 = 0.212671f;
constexpr float kWeight1 = 0.71516f;
constexpr float kWeight2 = 0.072169f;

inline uint8_t lumaOf(uint8_t p0, uint8_t p1, uint8_t p2) {
  // The brackets fix the order of the additions. Float addition is not associative, so another
  // grouping could round differently and change a byte against the vector path.
  float v = (kWeight0 * static_cast<float>(p0) + kWeight1 * static_cast<float>(p1)) +
            kWeight2 * static_cast<float>(p2);
  // Inputs are not negative, so only the upper end needs a clamp. The cast then truncates: 182.37
  // becomes 182.
  v = v < 255.0f ? v : 255.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

// Returns how many pixels were written, a multiple of 32, and leaves the tail to the caller: for
// count 100 it returns 96. It may only be called once the CPU is known to have AVX2.
__attribute__((target("avx2"))) uint64_t lumaAvx2(const uint8_t* p0, const uint8_t* p1,
                                                  const uint8_t* p2, uint8_t* dst,
                                                  uint64_t count) {
  const __m256 w0 = _mm256_set1_ps(kWeight0), w1 = _mm256_set1_ps(kWeight1);
  const __m256 w2 = _mm256_set1_ps(kWeight2), top = _mm256_set1_ps(255.0f);
  uint64_t i = 0;
  // 32 pixels per step, in four groups of eight 32-bit lanes.
  for (; i + 32 <= count; i += 32) {
    __m256i groups[4];
    for (int g = 0; g < 4; ++g) {
      // Each load takes exactly 8 bytes, so a step reads no further than the 32 pixels the loop
      // condition has checked.
      const __m256 a = _mm256_cvtepi32_ps(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + i + 8 * g))));
      const __m256 b = _mm256_cvtepi32_ps(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + i + 8 * g))));
      const __m256 c = _mm256_cvtepi32_ps(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2 + i + 8 * g))));
      // Multiply and add stay separate. A fused form would round once instead of twice and could
      // differ from lumaOf.
      __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w0, a), _mm256_mul_ps(w1, b)),
                               _mm256_mul_ps(w2, c));
      // min(v, 255) as the scalar form writes it: v when v < 255.
      v = _mm256_min_ps(v, top);
      groups[g] = _mm256_cvttps_epi32(v);
    }
    // Pack 32-bit -> 16-bit -> 8-bit; the packs work per 128-bit half, so
    // the lanes are put back in order with one permute.
    const __m256i lo = _mm256_packus_epi32(groups[0], groups[1]);
    const __m256i hi = _mm256_packus_epi32(groups[2], groups[3]);
    __m256i bytes = _mm256_packus_epi16(lo, hi);
    // After both packs the 32-bit lanes hold the low halves of groups 0 to 3, then their high
    // halves. Taking lanes 0, 4, 1, 5 and so on puts each low half next to its own high half.
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), bytes);
  }
  return i;
}

// The last column read is 2 * (dstW - 1), which must be below srcW. For srcW 5, dstW 3 passes (6
// <= 6, last column 4); for srcW 4 it fails (6 > 5). The sums are 64-bit so they cannot wrap. An
// empty result is valid even with null buffers.
bool validDecimation(const uint8_t* src, int32_t srcW, int32_t srcH, const uint8_t* dst,
                     int32_t dstW, int32_t dstH) {
  if (srcW < 0 || srcH < 0 || dstW < 0 || dstH < 0) return false;
  if (static_cast<int64_t>(dstW) * 2 > static_cast<int64_t>(srcW) + 1) return false;
  if (static_cast<int64_t>(dstH) * 2 > static_cast<int64_t>(srcH) + 1) return false;
  if (dstW == 0 || dstH == 0) return true;
  return src && dst;
}

__attribute__((target("avx2"))) void decimateRowsAvx2(const uint8_t* src, int32_t srcW,
                                                      uint8_t* dst, int32_t dstW, int32_t dstH) {
  // In a little-endian 16-bit lane the low byte is the even column. Clearing the high byte also
  // keeps the value within 255, so the saturating pack leaves it unchanged.
  const __m256i evenBytes = _mm256_set1_epi16(0x00FF);
  for (int32_t y = 0; y < dstH; ++y) {
    const uint8_t* s = src + static_cast<int64_t>(2 * y) * srcW;
    uint8_t* d = dst + static_cast<int64_t>(y) * dstW;
    int32_t x = 0;
    // 32 outputs from 64 source bytes; the loads stay inside the row.
    for (; x + 32 <= dstW && 2 * x + 64 <= srcW; x += 32) {
      const __m256i a = _mm256_and_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x)), evenBytes);
      const __m256i b = _mm256_and_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x + 32)), evenBytes);
      // The pack works per 128-bit half and leaves the quarters as a-low, b-low, a-high, b-high;
      // 0xD8 swaps the middle two.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), packed);
    }
    // Takes the columns the blocks left over. With srcW 63 and dstW 32 no block runs, as it would
    // need 64 source bytes, and the whole row is copied here.
    for (; x < dstW; ++x) d[x] = s[2 * x];
  }
}

}  // namespace

void convertPlanesToLumaReference(const uint8_t* plane0, const uint8_t* plane1,
                                  const uint8_t* plane2, uint8_t* dst, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) dst[i] = lumaOf(plane0[i], plane1[i], plane2[i]);
}

void convertPlanesToLuma(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                         uint8_t* dst, uint64_t count) {
  uint64_t done = 0;
  if (platform::cpuHasAvx2()) done = lumaAvx2(plane0, plane1, plane2, dst, count);
  for (uint64_t i = done; i < count; ++i) dst[i] = lumaOf(plane0[i], plane1[i], plane2[i]);
}

bool decimateHalfReference(const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst,
                           int32_t dstW, int32_t dstH) {
  if (!validDecimation(src, srcW, srcH, dst, dstW, dstH)) return false;
  for (int32_t y = 0; y < dstH; ++y) {
    for (int32_t x = 0; x < dstW; ++x) {
      dst[static_cast<int64_t>(y) * dstW + x] = src[static_cast<int64_t>(2 * y) * srcW + 2 * x];
    }
  }
  return true;
}

bool decimateHalf(const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst, int32_t dstW,
                  int32_t dstH) {
  if (!validDecimation(src, srcW, srcH, dst, dstW, dstH)) return false;
  // Buffers may be null for an empty result, so this returns before any pointer arithmetic.
  if (dstW == 0 || dstH == 0) return true;
  if (platform::cpuHasAvx2()) {
    decimateRowsAvx2(src, srcW, dst, dstW, dstH);
    return true;
  }
  return decimateHalfReference(src, srcW, srcH, dst, dstW, dstH);
}

}  // namespace vizar
