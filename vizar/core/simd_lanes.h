// Integer lane operations shared by the image kernels, in two widths: Lanes128
// (the x86-64-v2 baseline) and Lanes256 (AVX2, compiled with the avx2 target
// and only called after platform::cpuHasAvx2()). A kernel body written against
// one of them is included once per width (see *_simd.inl).
//
// Byte vectors widen to 16-bit lanes with lo8/hi8 (in-lane unpacks) and narrow
// with packU8/packS8 (in-lane packs), which undo each other: pixel order is
// kept for both widths. Half-width results that are already in pixel order
// (even/odd splits) narrow with packU8Ordered.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vizar {

#define VL_LANES_INLINE static inline __attribute__((always_inline))

struct Lanes128 {
  using V = __m128i;
  static constexpr int kBytes = 16;
  VL_LANES_INLINE V load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  VL_LANES_INLINE void store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  VL_LANES_INLINE V zero() { return _mm_setzero_si128(); }
  VL_LANES_INLINE V lo8(V v) { return _mm_unpacklo_epi8(v, zero()); }
  VL_LANES_INLINE V hi8(V v) { return _mm_unpackhi_epi8(v, zero()); }
  VL_LANES_INLINE V even8(V v) { return _mm_and_si128(v, _mm_set1_epi16(0x00FF)); }
  VL_LANES_INLINE V odd8(V v) { return _mm_srli_epi16(v, 8); }
  VL_LANES_INLINE V packU8(V a, V b) { return _mm_packus_epi16(a, b); }
  VL_LANES_INLINE V packU8Ordered(V a, V b) { return _mm_packus_epi16(a, b); }
  VL_LANES_INLINE V packS8(V a, V b) { return _mm_packs_epi16(a, b); }
  VL_LANES_INLINE V packS16(V a, V b) { return _mm_packs_epi32(a, b); }
  VL_LANES_INLINE V add16(V a, V b) { return _mm_add_epi16(a, b); }
  VL_LANES_INLINE V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  VL_LANES_INLINE V mul16(V a, V b) { return _mm_mullo_epi16(a, b); }
  VL_LANES_INLINE V set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  VL_LANES_INLINE V add32(V a, V b) { return _mm_add_epi32(a, b); }
  VL_LANES_INLINE V set32(int v) { return _mm_set1_epi32(v); }
  // Bytes N.. of the pair (lo, hi) within each 128-bit lane.
  template <int N> VL_LANES_INLINE V alignr(V hi, V lo) { return _mm_alignr_epi8(hi, lo, N); }
  template <int N> VL_LANES_INLINE V slli16(V v) { return _mm_slli_epi16(v, N); }
  template <int N> VL_LANES_INLINE V srli16(V v) { return _mm_srli_epi16(v, N); }
  template <int N> VL_LANES_INLINE V srai16(V v) { return _mm_srai_epi16(v, N); }
  template <int N> VL_LANES_INLINE V slli32(V v) { return _mm_slli_epi32(v, N); }
  template <int N> VL_LANES_INLINE V srai32(V v) { return _mm_srai_epi32(v, N); }
  // 16-bit lanes widened to 32 bits (unsigned, signed), in-lane like lo8/hi8.
  VL_LANES_INLINE V lo16u(V v) { return _mm_unpacklo_epi16(v, zero()); }
  VL_LANES_INLINE V hi16u(V v) { return _mm_unpackhi_epi16(v, zero()); }
  VL_LANES_INLINE V mul32(V a, V b) { return _mm_mullo_epi32(a, b); }
  // floor(a / b) for 0 <= a < 2^24 and 1 <= b < 2^11 through a correctly
  // rounded float division: the quotient's distance to the next integer is
  // at least 1 / b, far more than the rounding error.
  VL_LANES_INLINE V divSmall32(V a, __m128 b) {
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(a), b));
  }
  VL_LANES_INLINE __m128 setF(float v) { return _mm_set1_ps(v); }
  VL_LANES_INLINE V min32(V a, V b) { return _mm_min_epi32(a, b); }
  VL_LANES_INLINE V lo16s(V v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
  VL_LANES_INLINE V hi16s(V v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }
  // Stores the 16-bit results of lo8/hi8 of one byte vector as 2 x kBytes
  // consecutive bytes (kBytes words) in pixel order.
  VL_LANES_INLINE void storeWords(void* p, V lo, V hi) {
    store(p, lo);
    store(static_cast<char*>(p) + 16, hi);
  }
};

// clang has no target pragma; its attribute form does the same job.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
struct Lanes256 {
  using V = __m256i;
  static constexpr int kBytes = 32;
  VL_LANES_INLINE V load(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
  }
  VL_LANES_INLINE void store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  VL_LANES_INLINE V zero() { return _mm256_setzero_si256(); }
  VL_LANES_INLINE V lo8(V v) { return _mm256_unpacklo_epi8(v, zero()); }
  VL_LANES_INLINE V hi8(V v) { return _mm256_unpackhi_epi8(v, zero()); }
  VL_LANES_INLINE V even8(V v) { return _mm256_and_si256(v, _mm256_set1_epi16(0x00FF)); }
  VL_LANES_INLINE V odd8(V v) { return _mm256_srli_epi16(v, 8); }
  VL_LANES_INLINE V packU8(V a, V b) { return _mm256_packus_epi16(a, b); }
  VL_LANES_INLINE V packU8Ordered(V a, V b) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
  }
  VL_LANES_INLINE V packS8(V a, V b) { return _mm256_packs_epi16(a, b); }
  VL_LANES_INLINE V packS16(V a, V b) { return _mm256_packs_epi32(a, b); }
  VL_LANES_INLINE V add16(V a, V b) { return _mm256_add_epi16(a, b); }
  VL_LANES_INLINE V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  VL_LANES_INLINE V mul16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  VL_LANES_INLINE V set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  VL_LANES_INLINE V add32(V a, V b) { return _mm256_add_epi32(a, b); }
  VL_LANES_INLINE V set32(int v) { return _mm256_set1_epi32(v); }
  template <int N> VL_LANES_INLINE V alignr(V hi, V lo) { return _mm256_alignr_epi8(hi, lo, N); }
  template <int N> VL_LANES_INLINE V slli16(V v) { return _mm256_slli_epi16(v, N); }
  template <int N> VL_LANES_INLINE V srli16(V v) { return _mm256_srli_epi16(v, N); }
  template <int N> VL_LANES_INLINE V srai16(V v) { return _mm256_srai_epi16(v, N); }
  template <int N> VL_LANES_INLINE V slli32(V v) { return _mm256_slli_epi32(v, N); }
  template <int N> VL_LANES_INLINE V srai32(V v) { return _mm256_srai_epi32(v, N); }
  VL_LANES_INLINE V lo16u(V v) { return _mm256_unpacklo_epi16(v, zero()); }
  VL_LANES_INLINE V hi16u(V v) { return _mm256_unpackhi_epi16(v, zero()); }
  VL_LANES_INLINE V mul32(V a, V b) { return _mm256_mullo_epi32(a, b); }
  VL_LANES_INLINE V divSmall32(V a, __m256 b) {
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(a), b));
  }
  VL_LANES_INLINE __m256 setF(float v) { return _mm256_set1_ps(v); }
  VL_LANES_INLINE V min32(V a, V b) { return _mm256_min_epi32(a, b); }
  VL_LANES_INLINE V lo16s(V v) { return _mm256_srai_epi32(_mm256_unpacklo_epi16(v, v), 16); }
  VL_LANES_INLINE V hi16s(V v) { return _mm256_srai_epi32(_mm256_unpackhi_epi16(v, v), 16); }
  VL_LANES_INLINE void storeWords(void* p, V lo, V hi) {
    store(p, _mm256_permute2x128_si256(lo, hi, 0x20));
    store(static_cast<char*>(p) + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
};
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#undef VL_LANES_INLINE

}  // namespace vizar
