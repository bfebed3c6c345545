// expf in SIMD lanes, giving exactly what std::exp(float) gives over
// [kLaneExpLow, 0], the range of the descriptor's Gaussian weights.
//
// Each lane is evaluated in double (range reduction by ln 2, degree-11
// Taylor polynomial: relative error below 2^-45) and rounded to float. Away
// from a float rounding midpoint that rounding is the correctly rounded
// expf, which is what the library's expf returns there; a lane whose double
// lies within 2^-7 ulp of a midpoint, or whose argument is outside
// the range, takes the scalar std::exp instead. Equality with std::exp was
// checked for every float of the range (LaneExp.EveryFloatOfTheRange).
#pragma once

#include <immintrin.h>

#include <cmath>

namespace vizar {

constexpr float kLaneExpLow = -2.0f;

namespace lane_exp_detail {

// Bits of a double's mantissa below a float's: a midpoint has 1 << 28 here.
constexpr int kMidpoint = 1 << 28;
// Distance from a midpoint (in units of the double's last place, 2^-29 of
// a float's) inside which the scalar expf decides. The library's expf is
// not always correctly rounded: it departs from the correctly rounded value
// up to 878,793 units (0.0016 ulp) from a midpoint, so the window is 2^-7
// ulp; the evaluation's own error is below 2^7 units.
constexpr int kWindow = 1 << 22;

// Taylor coefficients 1/n!, n = 11, then 10 .. 0 in Horner order.
constexpr double kC11 = 1.0 / 39916800.0;
constexpr double kCoefficients[11] = {1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0,
                                      1.0 / 720.0,     1.0 / 120.0,    1.0 / 24.0,    1.0 / 6.0,
                                      0.5,             1.0,            1.0};
constexpr double kLog2e = 0x1.71547652b82fep+0;
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
// Adding and subtracting 1.5 * 2^52 rounds to an integer, which then sits in
// the low bits of the sum.
constexpr double kShifter = 0x1.8p52;

inline __m128d expDouble(__m128d x) {
  const __m128d t = _mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(kLog2e)), _mm_set1_pd(kShifter));
  const __m128d k = _mm_sub_pd(t, _mm_set1_pd(kShifter));
  const __m128d r = _mm_sub_pd(x, _mm_mul_pd(k, _mm_set1_pd(kLn2)));
  __m128d p = _mm_set1_pd(kC11);
#pragma GCC unroll 11
  for (const double c : kCoefficients) p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(c));
  // Times 2^k: k (small, two's complement in t's low bits) added to the
  // exponent field.
  return _mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(p), _mm_slli_epi64(_mm_castpd_si128(t), 52)));
}

__attribute__((target("avx2"))) inline __m256d expDouble(__m256d x) {
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(kLog2e)), _mm256_set1_pd(kShifter));
  const __m256d k = _mm256_sub_pd(t, _mm256_set1_pd(kShifter));
  const __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(k, _mm256_set1_pd(kLn2)));
  __m256d p = _mm256_set1_pd(kC11);
#pragma GCC unroll 11
  for (const double c : kCoefficients) p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(c));
  return _mm256_castsi256_pd(
      _mm256_add_epi64(_mm256_castpd_si256(p), _mm256_slli_epi64(_mm256_castpd_si256(t), 52)));
}

// Lanes (32-bit, holding the low halves of the doubles' bits) that lie
// near a midpoint.
inline __m128i nearMidpoint(__m128i low) {
  const __m128i off = _mm_sub_epi32(_mm_and_si128(low, _mm_set1_epi32((1 << 29) - 1)), _mm_set1_epi32(kMidpoint));
  return _mm_cmpgt_epi32(_mm_set1_epi32(kWindow), _mm_abs_epi32(off));
}

__attribute__((target("avx2"))) inline __m256i nearMidpoint(__m256i low) {
  const __m256i off =
      _mm256_sub_epi32(_mm256_and_si256(low, _mm256_set1_epi32((1 << 29) - 1)), _mm256_set1_epi32(kMidpoint));
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(kWindow), _mm256_abs_epi32(off));
}

// The scalar std::exp for the lanes set in `lanes` of the first n.
inline void scalarExp(const float* in, float* out, int n, int lanes) {
  for (int i = 0; i < n; ++i) {
    if (lanes & (1 << i)) out[i] = std::exp(in[i]);
  }
}

}  // namespace lane_exp_detail

// std::exp of each lane (SSE4.2).
inline __m128 expLanes(__m128 x) {
  using namespace lane_exp_detail;
  const __m128d a = expDouble(_mm_cvtps_pd(x));
  const __m128d b = expDouble(_mm_cvtps_pd(_mm_movehl_ps(x, x)));
  const __m128 result = _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b));
  const __m128i low = _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(a), _mm_castpd_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
  // Outside the range: not >= low or not <= 0 (NaN is both).
  const __m128 outside = _mm_or_ps(_mm_cmpnge_ps(x, _mm_set1_ps(kLaneExpLow)), _mm_cmpnle_ps(x, _mm_setzero_ps()));
  const int scalar = _mm_movemask_ps(_mm_or_ps(_mm_castsi128_ps(nearMidpoint(low)), outside));
  if (__builtin_expect(scalar == 0, 1)) return result;
  alignas(16) float in[4], out[4];
  _mm_store_ps(in, x);
  _mm_store_ps(out, result);
  scalarExp(in, out, 4, scalar);
  return _mm_load_ps(out);
}

// std::exp of each lane (AVX2).
__attribute__((target("avx2"))) inline __m256 expLanes(__m256 x) {
  using namespace lane_exp_detail;
  const __m256d a = expDouble(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
  const __m256d b = expDouble(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
  const __m256 result = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(a)), _mm256_cvtpd_ps(b), 1);
  // The low halves in lane order: the in-lane shuffle gives 0 1 4 5 2 3 6 7.
  const __m256i low = _mm256_permute4x64_epi64(
      _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), _MM_SHUFFLE(2, 0, 2, 0))),
      _MM_SHUFFLE(3, 1, 2, 0));
  const __m256 outside = _mm256_or_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kLaneExpLow), _CMP_NGE_UQ),
                                      _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NLE_UQ));
  const int scalar = _mm256_movemask_ps(_mm256_or_ps(_mm256_castsi256_ps(nearMidpoint(low)), outside));
  if (__builtin_expect(scalar == 0, 1)) return result;
  alignas(32) float in[8], out[8];
  _mm256_store_ps(in, x);
  _mm256_store_ps(out, result);
  scalarExp(in, out, 8, scalar);
  return _mm256_load_ps(out);
}

}  // namespace vizar
