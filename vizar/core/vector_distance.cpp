#include "vizar/core/vector_distance.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace vizar {
namespace {

inline __m128 squaredDiff4(const float* a, const float* b) {
  const __m128 d = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
  return _mm_mul_ps(d, d);
}

// Adds the four lanes of v to sum one at a time, lane 0 first.
inline float addLanesInOrder(float sum, __m128 v) {
  __m128 s = _mm_add_ss(_mm_set_ss(sum), v);
  s = _mm_add_ss(s, _mm_shuffle_ps(v, v, 1));
  s = _mm_add_ss(s, _mm_movehl_ps(v, v));
  s = _mm_add_ss(s, _mm_shuffle_ps(v, v, 3));
  return _mm_cvtss_f32(s);
}

// ((lane0 + lane1) + lane2) + lane3.
inline float laneTotal(__m128 v) {
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, v);
  return ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
}

// Squared differences of elements [begin, end) added in index order.
inline float tailSum(float sum, const float* a, const float* b, int32_t begin, int32_t end) {
  for (int32_t i = begin; i < end; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// The lane accumulators of all four quarters at once: four independent add
// chains hide each other's latency, and every lane still adds its own
// elements in block order. All four are formed before the first bound test;
// the data lies inside the n floats either way.
inline void accumulateQuarters(const float* a, const float* b, int32_t q, __m128* lanes) {
  const int32_t quarter = 4 * q;
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  for (int32_t j = 0; j < quarter; j += 4) {
    s0 = _mm_add_ps(s0, squaredDiff4(a + j, b + j));
    s1 = _mm_add_ps(s1, squaredDiff4(a + quarter + j, b + quarter + j));
    s2 = _mm_add_ps(s2, squaredDiff4(a + 2 * quarter + j, b + 2 * quarter + j));
    s3 = _mm_add_ps(s3, squaredDiff4(a + 3 * quarter + j, b + 3 * quarter + j));
  }
  lanes[0] = s0;
  lanes[1] = s1;
  lanes[2] = s2;
  lanes[3] = s3;
}

// The quarters of n / 16 four-float blocks, then the tail. kBounded returns
// the running sum once it reaches bound after a quarter; kGroupLanes sums a
// quarter's lanes among themselves before they join the running sum.
template <bool kBounded, bool kGroupLanes>
float quarterSum(const float* a, const float* b, int32_t n, float bound) {
  const int32_t q = n / 16;
  __m128 lanes[4];
  accumulateQuarters(a, b, q, lanes);
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) {
    sum = kGroupLanes ? sum + laneTotal(lanes[k]) : addLanesInOrder(sum, lanes[k]);
    if (kBounded && sum >= bound) return sum;
  }
  return tailSum(sum, a, b, 16 * q, n);
}

}  // namespace

float nccU8(const uint8_t* a, const uint8_t* b, int32_t n) {
  if (n <= 0) return 0.0f;
  float sa = 0.0f, sb = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sa += static_cast<float>(a[i]);
    sb += static_cast<float>(b[i]);
  }
  const float ma = sa / static_cast<float>(n);
  const float mb = sb / static_cast<float>(n);
  float cov = 0.0f, va = 0.0f, vb = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float da = static_cast<float>(a[i]) - ma;
    const float db = static_cast<float>(b[i]) - mb;
    cov += da * db;
    va += da * da;
    vb += db * db;
  }
  const float d = std::sqrt(va * vb);
  return d == 0.0f ? 0.0f : cov / d;
}

float ssdF32Bounded(const float* a, const float* b, int32_t n, const float* threshold) {
  return ssdF32BoundedKernel(a, b, n, threshold);
}

float ssdF32BoundedKernel(const float* a, const float* b, int32_t n, const float* threshold) {
  if (n < 1) return 0.0f;
  const float bound = *threshold == FLT_MAX ? FLT_MAX : *threshold * static_cast<float>(n);
  return quarterSum<true, false>(a, b, n, bound);
}

float ssdF32BoundedScalar(const float* a, const float* b, int32_t n, const float* threshold) {
  if (n < 1) return 0.0f;
  const float bound = static_cast<float>(n) * *threshold;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
    if (sum >= bound) return sum;
  }
  return sum;
}

float ssdF32Quarters(const float* a, const float* b, int32_t n) {
  return n < 1 ? 0.0f : quarterSum<false, false>(a, b, n, FLT_MAX);
}

float ssdF32QuartersAlt(const float* a, const float* b, int32_t n) {
  return n < 1 ? 0.0f : quarterSum<false, true>(a, b, n, FLT_MAX);
}

float descriptorDistanceL2(const float* a, const float* b, int32_t n) {
  return descriptorDistanceL2Kernel(a, b, n);
}

float descriptorDistanceL2Fixed32(const float* a, const float* b) {
  __m128 acc = squaredDiff4(a, b);
  for (int32_t j = 4; j < 32; j += 4) acc = _mm_add_ps(acc, squaredDiff4(a + j, b + j));
  return laneTotal(acc) * 0.03125f;
}

float descriptorDistanceL2Kernel(const float* a, const float* b, int32_t n) {
  // An empty descriptor has no distance to average; 0 keeps the caller's
  // comparisons meaningful instead of handing it 0 / 0.
  if (n < 1) return 0.0f;
  if (n == 32) return descriptorDistanceL2Fixed32(a, b);
  const int32_t blocks = n / 4;
  __m128 acc = _mm_setzero_ps();
  for (int32_t j = 0; j < 4 * blocks; j += 4) acc = _mm_add_ps(acc, squaredDiff4(a + j, b + j));
  const float sum = tailSum(laneTotal(acc), a, b, 4 * blocks, n);
  return sum / static_cast<float>(n);
}

uint32_t sadU8(const uint8_t* a, const uint8_t* b, int32_t n) {
  if (n < 1) return 0;
  uint32_t sum = 0;
  int32_t i = 0;
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
  }
  sum = static_cast<uint32_t>(_mm_cvtsi128_si64(acc) + _mm_extract_epi64(acc, 1));
  for (; i < n; ++i) sum += static_cast<uint32_t>(std::abs(a[i] - b[i]));
  return sum;
}

float sadF32(const float* a, const float* b, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += std::fabs(a[i] - b[i]);
  return sum;
}

uint32_t ssdU8(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t d = a[i] - b[i];
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

float ssdF32(const float* a, const float* b, uint32_t n) {
  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float ssdF32Signed(const float* a, const float* b, int32_t n) {
  return n < 1 ? 0.0f : ssdF32(a, b, static_cast<uint32_t>(n));
}

}  // namespace vizar
