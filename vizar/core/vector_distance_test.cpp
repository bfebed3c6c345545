/*
 * Checks the distance kernels against scalar references that spell out the order of the float
 * additions, against exact integer sums and against hand-worked values. Float addition is not
 * associative, so the bitwise comparisons pin the summation order as well as the result: a kernel
 * that regroups its additions can fail them while still being accurate. Tests with random input
 * reseed the shared generator first, which makes their data repeatable. Many inputs sit in guard
 * buffers, so a read past the last element shows up as a fault.
 */
#include "vizar/core/vector_distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

// The summation order written out one element at a time: four quarters of
// n / 16 four-float blocks, lane k of a quarter taking elements 4j + k, the
// lanes joining the running sum in order, then the tail in index order.
float ssdBoundedReference(const float* a, const float* b, int n, float threshold) {
  if (n < 1) return 0.0f;
  // The threshold is a mean per element, so 0.5 with n = 128 gives a bound of 64 on the sum.
  // FLT_MAX means no bound and is kept unscaled, because the product would overflow to infinity.
  const float bound = threshold == FLT_MAX ? FLT_MAX : threshold * static_cast<float>(n);
  // For n = 37, q is 2: the quarters cover 32 elements and the tail 5. Below 16 elements q is 0
  // and the quarters add nothing.
  const int q = n / 16;
  float sum = 0.0f;
  for (int quarter = 0; quarter < 4; ++quarter) {
    float lanes[4] = {0, 0, 0, 0};
    for (int j = 0; j < q; ++j) {
      for (int k = 0; k < 4; ++k) {
        // With q = 2, quarter 1, j = 1 and k = 3 give element 8 + 4 + 3 = 15.
        const int i = quarter * 4 * q + 4 * j + k;
        const float d = a[i] - b[i];
        lanes[k] += d * d;
      }
    }
    for (int k = 0; k < 4; ++k) sum += lanes[k];
    // The bound is tested after whole quarters and not in the tail, so the result can lie well
    // above it. For n = 5 and threshold 0 the first test is 0 >= 0, which returns 0 before the
    // tail is read.
    if (sum >= bound) return sum;
  }
  for (int i = 16 * q; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// Gives the mean of the squared differences, with no square root. For n = 6 one block fills the
// lanes, the lanes are joined, and elements 4 and 5 are added afterwards.
float l2Reference(const float* a, const float* b, int n) {
  if (n < 1) return 0.0f;
  float lanes[4] = {0, 0, 0, 0};
  const int blocks = n / 4;
  for (int j = 0; j < blocks; ++j) {
    for (int k = 0; k < 4; ++k) {
      const float d = a[4 * j + k] - b[4 * j + k];
      lanes[k] += d * d;
    }
  }
  float sum = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
  for (int i = 4 * blocks; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  // 0.03125 is exactly 1/32, so the product has the same bits as the division would.
  return n == 32 ? sum * 0.03125f : sum / static_cast<float>(n);
}

float randomFloat(float lo, float hi) {
  return lo + (hi - lo) * static_cast<float>(platform::crtRand()) * 0x1p-30f;
}

// Two vectors of n floats that end right at a guard page.
struct VectorPair {
  explicit VectorPair(int n) : bufA(n * sizeof(float)), bufB(n * sizeof(float)) {
    // The draws alternate between a and b, so the seed and n together fix the contents; swapping
    // the two lines would change the test data.
    for (int i = 0; i < n; ++i) {
      a()[i] = randomFloat(-2.0f, 2.0f);
      b()[i] = randomFloat(-2.0f, 2.0f);
    }
  }
  float* a() { return bufA.as<float>(); }
  float* b() { return bufB.as<float>(); }
  GuardBuffer bufA, bufB;
};

TEST(SsdF32Bounded, MatchesOrderReferenceBitForBit) {
  platform::crtSrand(7);
  // These lengths take in the block-free ones below 16, all tail sizes from 0 to 15, and up to 18
  // blocks per quarter.
  for (int n = 1; n <= 300; ++n) {
    VectorPair v(n);
    for (float threshold : {FLT_MAX, 0.0f, 0.5f, 1.0f, 3.0f}) {
      const float expected = ssdBoundedReference(v.a(), v.b(), n, threshold);
      // Comparing bit patterns also tells +0 from -0, which a float comparison treats as equal.
      EXPECT_EQ(std::bit_cast<uint32_t>(ssdF32Bounded(v.a(), v.b(), n, &threshold)),
                std::bit_cast<uint32_t>(expected))
          << "n " << n << " threshold " << threshold;
    }
    const float none = FLT_MAX;
    EXPECT_EQ(std::bit_cast<uint32_t>(ssdF32Quarters(v.a(), v.b(), n)),
              std::bit_cast<uint32_t>(ssdBoundedReference(v.a(), v.b(), n, none)))
        << n;
    // The Alt variant is held only to a relative tolerance of 1e-5, so its summation order is left
    // open.
    EXPECT_NEAR(ssdF32QuartersAlt(v.a(), v.b(), n), ssdF32Quarters(v.a(), v.b(), n),
                1e-5f * ssdF32Quarters(v.a(), v.b(), n))
        << n;
  }
}

TEST(SsdF32Bounded, ThresholdsSelectFullOrPartialSums) {
  platform::crtSrand(11);
  VectorPair v(128);
  const float none = FLT_MAX;
  EXPECT_EQ(ssdF32Bounded(v.a(), v.b(), 128, &none), ssdF32Quarters(v.a(), v.b(), 128));
  // Threshold 0: the first quarter (32 floats) already meets the bound.
  const float zero = 0.0f;
  EXPECT_EQ(ssdF32Bounded(v.a(), v.b(), 128, &zero), ssdF32Quarters(v.a(), v.b(), 32));
  // n = 20: four one-block quarters, then the 4-element tail.
  VectorPair w(20);
  // With one block per quarter each lane holds a single square, so adding the lanes in order is
  // the same as adding in index order. That is why a plain loop can be compared exactly here.
  float expected = 0.0f;
  for (int quarter = 0; quarter < 4; ++quarter) {
    for (int k = 0; k < 4; ++k) {
      const float d = w.a()[4 * quarter + k] - w.b()[4 * quarter + k];
      expected += d * d;
    }
  }
  for (int i = 16; i < 20; ++i) expected += (w.a()[i] - w.b()[i]) * (w.a()[i] - w.b()[i]);
  EXPECT_EQ(ssdF32Bounded(w.a(), w.b(), 20, &none), expected);
  EXPECT_EQ(ssdF32Bounded(w.a(), w.b(), 0, &none), 0.0f);
  EXPECT_EQ(ssdF32Bounded(w.a(), w.b(), -3, &none), 0.0f);
}

TEST(SsdF32BoundedScalar, StopsAtFirstElementReachingBound) {
  const float a[4] = {1, 1, 1, 1};
  const float b[4] = {0, 0, 0, 0};
  const float half = 0.5f;  // bound 2: reached after the second element
  EXPECT_EQ(ssdF32BoundedScalar(a, b, 4, &half), 2.0f);
  // The bound is 10 * 4 = 40, out of reach for four unit squares, so the full sum comes back.
  const float big = 10.0f;
  EXPECT_EQ(ssdF32BoundedScalar(a, b, 4, &big), 4.0f);
  const float zero = 0.0f;  // bound 0: the first element already meets it
  EXPECT_EQ(ssdF32BoundedScalar(a, b, 4, &zero), 1.0f);
  // INT32_MIN is included because length arithmetic such as n - 1 would overflow on it.
  for (int32_t n : {0, -1, INT32_MIN}) EXPECT_EQ(ssdF32BoundedScalar(a, b, n, &big), 0.0f) << n;
  // A bound that no finite sum reaches, or none at all (NaN), gives the full sum.
  for (float t : {FLT_MAX, INFINITY, NAN}) EXPECT_EQ(ssdF32BoundedScalar(a, b, 4, &t), 4.0f) << t;
}

// Integer-valued vectors keep every prefix sum exact in single precision, so
// the stop can be found with exact integer prefix sums.
TEST(SsdF32BoundedScalar, MatchesExactPrefixSumsOnIntegerVectors) {
  platform::crtSrand(29);
  for (int trial = 0; trial < 400; ++trial) {
    const int32_t n = 1 + static_cast<int32_t>(platform::crtRand() % 300);
    std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      // Values lie in -8..8, so a squared difference is at most 256 and 300 of them sum to at most
      // 76800, well below the 2^24 up to which floats hold all integers. The cast to a signed type
      // precedes the subtraction so that small draws turn negative.
      a[i] = static_cast<float>(static_cast<int32_t>(platform::crtRand() % 17) - 8);
      b[i] = static_cast<float>(static_cast<int32_t>(platform::crtRand() % 17) - 8);
    }
    const int32_t quarters = static_cast<int32_t>(platform::crtRand() % 400);
    const float threshold = 0.25f * static_cast<float>(quarters);
    // Thresholds are multiples of 0.25, so four times the bound is an integer. For n = 10 and
    // quarters = 6 the threshold is 1.5, the bound 15 and bound4 60, and the loop stops once the
    // sum reaches 15.
    const int64_t bound4 = static_cast<int64_t>(n) * quarters;  // 4 x bound, exact
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t d = static_cast<int64_t>(a[i]) - static_cast<int64_t>(b[i]);
      sum += d * d;
      // With quarters = 0 this stops after the first element even when its difference is 0.
      if (4 * sum >= bound4) break;
    }
    EXPECT_EQ(ssdF32BoundedScalar(a.data(), b.data(), n, &threshold), static_cast<float>(sum))
        << "trial " << trial << " n " << n << " threshold " << threshold;
  }
}

TEST(DescriptorDistanceL2, MatchesOrderReferenceBitForBit) {
  platform::crtSrand(3);
  // The range includes 32, the length the reference scales by multiplication, and all tail sizes
  // from 0 to 3.
  for (int n = 1; n <= 140; ++n) {
    VectorPair v(n);
    EXPECT_EQ(std::bit_cast<uint32_t>(descriptorDistanceL2(v.a(), v.b(), n)),
              std::bit_cast<uint32_t>(l2Reference(v.a(), v.b(), n)))
        << n;
  }
}

TEST(DescriptorDistanceL2, KnownValuesAndEmptyInput) {
  float a[32], b[32];
  for (int i = 0; i < 32; ++i) {
    a[i] = static_cast<float>(i) * 0.25f;
    b[i] = a[i] + 1.0f;
  }
  // Multiples of 0.25 are exact in float, so all 32 differences are exactly -1 and the mean is
  // exactly 1.
  EXPECT_EQ(descriptorDistanceL2(a, b, 32), 1.0f);
  EXPECT_EQ(descriptorDistanceL2Fixed32(a, b), 1.0f);
  const float c[5] = {1, 2, 3, 4, 5};
  const float d[5] = {1, 2, 5, 4, 5};
  // Only the third elements differ, by 2, so the mean is 4 / 5.
  EXPECT_FLOAT_EQ(descriptorDistanceL2(c, d, 5), 0.8f);
  GuardBuffer empty(0);
  EXPECT_EQ(descriptorDistanceL2(empty.as<float>(), empty.as<float>(), 0), 0.0f);
}

TEST(NccU8, SelfConstantAndEmpty) {
  std::vector<uint8_t> a(50), flat(50, 77), neg(50);
  for (int i = 0; i < 50; ++i) {
    // 37 and 251 share no factor, so the 50 values are all different and the vector has variance.
    // The values of neg fall by one for each step a rises, hence a correlation of -1.
    a[i] = static_cast<uint8_t>((i * 37) % 251);
    neg[i] = static_cast<uint8_t>(255 - a[i]);
  }
  EXPECT_FLOAT_EQ(nccU8(a.data(), a.data(), 50), 1.0f);
  EXPECT_FLOAT_EQ(nccU8(a.data(), neg.data(), 50), -1.0f);
  // A constant vector has zero variance; the expected result is 0, not the NaN that 0 / 0 would
  // give.
  EXPECT_EQ(nccU8(a.data(), flat.data(), 50), 0.0f);
  EXPECT_EQ(nccU8(a.data(), a.data(), 0), 0.0f);
}

TEST(PlainSums, MatchIndexOrderLoops) {
  platform::crtSrand(5);
  // The lengths sit on both sides of 16 to exercise whole blocks and leftovers. Integer sums are
  // exact, so the order of addition does not matter.
  for (int n : {0, 1, 15, 16, 17, 100}) {
    GuardBuffer ba(n), bb(n);
    uint32_t sad = 0, ssd = 0;
    for (int i = 0; i < n; ++i) {
      ba.data()[i] = static_cast<uint8_t>(platform::crtRand() & 255);
      bb.data()[i] = static_cast<uint8_t>(platform::crtRand() & 255);
      const int d = ba.data()[i] - bb.data()[i];
      sad += static_cast<uint32_t>(std::abs(d));
      ssd += static_cast<uint32_t>(d * d);
    }
    EXPECT_EQ(sadU8(ba.data(), bb.data(), n), sad) << n;
    EXPECT_EQ(ssdU8(ba.data(), bb.data(), static_cast<uint32_t>(n)), ssd) << n;
  }
  const float a[3] = {1, -2, 3};
  const float b[3] = {0, 1, 1};
  // The differences are 1, -3 and 2: absolute sum 6, squared sum 1 + 9 + 4 = 14.
  EXPECT_EQ(sadF32(a, b, 3), 6.0f);
  EXPECT_EQ(ssdF32(a, b, 3), 14.0f);
  EXPECT_EQ(ssdF32Signed(a, b, 3), 14.0f);
  EXPECT_EQ(ssdF32Signed(a, b, -1), 0.0f);
  // Null pointers with a negative length require the length to be tested before a byte is read.
  EXPECT_EQ(sadU8(nullptr, nullptr, -5), 0u);
}

}  // namespace
}  // namespace vizar
