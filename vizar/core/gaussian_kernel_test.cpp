/*
 * Checks the Gaussian kernel builders, the separable convolution and the float blur built on them.
 * Expected values come from closed formulas, from a plain reference convolution, or from
 * properties such as a flat picture staying flat. Convolution results are compared bit for bit,
 * because the fixed order of additions is part of the contract, while normalised sums get a small
 * tolerance. Outputs are often filled with a marker beforehand, so a write outside the allowed
 * area also shows up as a difference.
 */
#include "vizar/core/gaussian_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/kernel_reference.h"
#include "testing/synthetic_image.h"
#include "vizar/core/image_smoother.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

TEST(GaussianKernelSize, FollowsTheTapRule) {
  const struct {
    float sigma;
    uint32_t taps;
  } cases[] = {{0.3f, 1}, {0.0f, 1}, {0.5f, 9}, {1.0f, 9}, {1.5f, 17}, {2.0f, 17}, {2.5f, 25}, {-1.0f, 3}};
  for (const auto& c : cases) EXPECT_EQ(gaussianKernelSize(c.sigma), c.taps) << c.sigma;
  EXPECT_EQ(gaussianKernelSize(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(gaussianKernelSize(std::numeric_limits<float>::infinity()), 0u);
  EXPECT_EQ(gaussianKernelSize(1e30f), 0u);
}

TEST(GaussianKernels, BuildAndNormalise) {
  float k[9];
  ASSERT_TRUE(buildGaussianKernel(k, 9, 1.0f));
  EXPECT_EQ(k[4], 1.0f);
  // Entry 3 lies at x = 3 - 4 = -1, so its exponent is -1 / 2. The values are compared before
  // normalising, which would rescale them.
  EXPECT_EQ(k[3], std::exp(-0.5f));
  EXPECT_EQ(k[5], k[3]);
  normalizeKernel(k, 9);
  float sum = 0;
  for (float v : k) sum += v;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_FALSE(buildGaussianKernel(nullptr, 9, 1.0f));

  float one[1];
  ASSERT_TRUE(buildGaussianKernel(one, 1, 0.0f));  // sigma 0: the identity, not NaN
  normalizeKernel(one, 1);
  EXPECT_EQ(one[0], 1.0f);

  float g[17], d[17];
  ASSERT_TRUE(buildSecondDerivativeKernelPair(g, d, 17, 2.0f));
  float pos = 0, neg = 0;
  float d2[17];
  ASSERT_TRUE(buildGaussianKernel(g, 17, 2.0f));
  normalizeKernel(g, 17);
  ASSERT_TRUE(gaussianSecondDerivativeKernel(g, d2, 17, 2.0f));
  normalizeSecondDerivativeKernel(d2, 17);
  // By the formula with sigma 2, the entries at distance 0 and 1 are negative (1/16 - 1/4 at
  // distance 1), distance 2 gives 4/16 - 1/4 = 0, and larger distances are positive. Both signs
  // therefore have something to scale.
  for (float v : d2) (v < 0 ? neg : pos) += v;
  EXPECT_NEAR(pos, 0.5f, 1e-6f);
  EXPECT_NEAR(neg, -0.5f, 1e-6f);
  EXPECT_FALSE(gaussianSecondDerivativeKernel(g, nullptr, 17, 2.0f));
  EXPECT_FALSE(buildSecondDerivativeKernelPair(g, nullptr, 17, 2.0f));
  // After the pair scaling the sum of |g_i d_j| is 1.
  ASSERT_TRUE(buildSecondDerivativeKernelPair(g, d, 17, 2.0f));
  // Dividing g and d each by the square root of S divides every product by S, so the sum over all
  // 17 x 17 pairs becomes 1.
  float e = 0;
  for (float a : g) {
    for (float b : d) e += std::fabs(a * b);
  }
  EXPECT_NEAR(e, 1.0f, 1e-5f);
}

// The convolution test casts these floats to int32_t and uint8_t, so they must stay whole numbers
// from 0 to 255 for the sources to agree.
std::vector<float> floatPicture(int w, int h, uint32_t seed) {
  const auto px = testing_support::makeNoise(w, h, 1, seed);
  return std::vector<float>(px.begin(), px.end());
}

TEST(ConvolveSeparable, VectorAndSpecialisedPathsEqualTheScalarLoop) {
  // The radius r runs from 0 to 12 here. Together with the sizes below this covers pictures with
  // no output pixel at all: 8 columns with 9 taps would need columns 4 to 3.
  for (int n : {1, 3, 5, 9, 11, 17, 25}) {
    std::vector<float> k(static_cast<size_t>(n));
    buildGaussianKernel(k.data(), n, n / 8.0f + 0.3f);
    normalizeKernel(k.data(), n);
    for (auto [w, h] : {std::pair{40, 30}, {17, 26}, {9, 9}, {8, 40}, {3, 3}}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " " << w << "x" << h);
      const auto src = floatPicture(w, h, static_cast<uint32_t>(n + w));
      const size_t count = src.size();
      // The -1 fill is the same on both sides, so comparing whole planes also proves that pixels
      // outside the convolved area, in scratch as well as in the output, are left alone.
      std::vector<float> refOut(count, -1), refScratch(count, -1), out(count, -1), scratch(count, -1);
      ASSERT_TRUE(reference::convolveSeparableF32(src.data(), w, h, refOut.data(), n, k.data(),
                                                k.data(), refScratch.data()));
      ASSERT_TRUE(convolveSeparableF32(src.data(), w, h, out.data(), n, k.data(), k.data(), scratch.data()));
      EXPECT_EQ(std::memcmp(out.data(), refOut.data(), count * 4), 0);
      EXPECT_EQ(std::memcmp(scratch.data(), refScratch.data(), count * 4), 0);
      // Integer sources convolve like their float values (sums are exact).
      std::vector<int32_t> s32(src.begin(), src.end());
      std::vector<uint8_t> u8(src.begin(), src.end());
      std::vector<float> o32(count, -1), o8(count, -1);
      ASSERT_TRUE(convolveSeparableS32F32(s32.data(), w, h, o32.data(), n, k.data(), k.data(), scratch.data()));
      ASSERT_TRUE(convolveSeparableU8F32(u8.data(), w, h, o8.data(), n, k.data(), k.data(), scratch.data()));
      EXPECT_EQ(std::memcmp(o32.data(), refOut.data(), count * 4), 0);
      EXPECT_EQ(std::memcmp(o8.data(), refOut.data(), count * 4), 0);
    }
  }
  float dummy = 0;
  // With no taps there is no centre entry; the call has to refuse before it reads or writes
  // through the pointers.
  EXPECT_FALSE(convolveSeparableF32(&dummy, 1, 1, &dummy, 0, &dummy, &dummy, &dummy));
}

TEST(ConvolveSeparable, UsesOnlyTheLeftHalfOfTheKernel) {
  const auto src = floatPicture(20, 20, 3);
  const float mirrored[5] = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f};
  // For 5 taps r is 2, so entries 0 to 2 are used. Only entries 3 and 4 differ from the mirrored
  // kernel, and the results must still be equal.
  const float lopsided[5] = {0.1f, 0.2f, 0.4f, 9.0f, -3.0f};
  std::vector<float> a(400, 0), b(400, 0), scratch(400);
  convolveSeparableF32(src.data(), 20, 20, a.data(), 5, mirrored, mirrored, scratch.data());
  convolveSeparableF32(src.data(), 20, 20, b.data(), 5, lopsided, lopsided, scratch.data());
  EXPECT_EQ(a, b);
}

TEST(GaussianBlurF32, BlursWithMirroredBorders) {
  ImageSmoother smoother;
  const int w = 30, h = 20;
  // Weights that sum to 1 keep a constant constant, and mirrored padding extends it past the
  // edges, so border pixels must come out as 42 too.
  const std::vector<float> flat(w * h, 42.0f);
  std::vector<float> out(w * h, 0);
  ASSERT_TRUE(smoother.gaussianBlurF32(flat.data(), w, h, out.data(), nullptr, 1.5f));
  for (float v : out) EXPECT_NEAR(v, 42.0f, 1e-4f);

  const auto pic = floatPicture(w, h, 8);
  ASSERT_TRUE(smoother.gaussianBlurF32(pic.data(), w, h, out.data(), nullptr, 0.2f));
  EXPECT_EQ(out, pic);  // one tap: a copy

  std::vector<float> own(w * h), viaWork(w * h);
  ASSERT_TRUE(smoother.gaussianBlurF32(pic.data(), w, h, own.data(), nullptr, 1.0f));
  std::vector<float> work(smoother.smoothF32WorkSize(w, h, 1.0f) / 4);
  // Sigma 1 gives 9 taps and r = 4, so the padded picture is (30 + 8) x (20 + 8), with 12 bytes
  // for each padded pixel. The size is in bytes, hence the division by 4 above for a vector of
  // floats.
  EXPECT_EQ(smoother.smoothF32WorkSize(w, h, 1.0f), 12u * 38 * 28);
  {
    CountingAllocator counting;
    ASSERT_TRUE(smoother.gaussianBlurF32(pic.data(), w, h, viaWork.data(),
                                         reinterpret_cast<uint8_t*>(work.data()), 1.0f));
    EXPECT_EQ(counting.allocations(), 1);  // the kernel only
  }
  EXPECT_EQ(viaWork, own);

  // 17 taps (r = 8): width 7 is too small.
  std::vector<float> untouched(7 * 20, -1);
  EXPECT_FALSE(smoother.gaussianBlurF32(pic.data(), 7, 20, untouched.data(), nullptr, 2.0f));
  EXPECT_EQ(untouched, std::vector<float>(7 * 20, -1));
  EXPECT_FALSE(smoother.gaussianBlurF32(pic.data(), w, h, out.data(), nullptr,
                                        std::numeric_limits<float>::quiet_NaN()));
  {
    CountingAllocator counting;
    // Without a work buffer the blur needs more than one allocation. Failing the second one checks
    // that the block from the first is given back.
    for (int k : {0, 1}) {
      counting.reset();
      counting.failAt(k);
      EXPECT_FALSE(smoother.gaussianBlurF32(pic.data(), w, h, untouched.data(), nullptr, 1.0f));
      EXPECT_EQ(counting.liveBlocks(), 0);
    }
  }
}

}  // namespace
}  // namespace vizar
