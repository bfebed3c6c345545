/*
 * Compares the dispatching kernels with their scalar references byte by byte, with AVX2 forbidden
 * and then allowed, on sizes around the 32-byte block edges. Fixed values check the weights, the
 * clamp and the refusal of sizes that would read past the source.
 */
#include "vizar/features/pyramid_kernels.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/cpu_features.h"
#include "testing/guard_buffer.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

TEST(PyramidKernels, LumaWeightsAndClamp) {
  const uint8_t white[1] = {255}, black[1] = {0};
  uint8_t out = 0;
  convertPlanesToLuma(white, white, white, &out, 1);
  EXPECT_EQ(out, 255);  // the weights sum to just above 1: clamped
  // With the other two planes at 0 the result shows a single weight: 255 * 0.212671 is 54.23.
  convertPlanesToLuma(white, black, black, &out, 1);
  EXPECT_EQ(out, 54);  // trunc(54.23)
  convertPlanesToLuma(black, white, black, &out, 1);
  EXPECT_EQ(out, 182);  // trunc(182.37)
}

TEST(PyramidKernels, VectorPathsEqualReferenceOnManyLengths) {
  for (bool allow : {false, true}) {
    platform::cpuSetAvx2Allowed(allow);
    for (int n : {0, 1, 31, 32, 33, 63, 64, 65, 100, 1000}) {
      // One noise image of n by 3 is cut into three planes of n bytes, so the planes differ and
      // swapped weights would show.
      auto p = testing_support::makeNoise(n, 3, 1, uint32_t(n + 1));
      auto g0 = testing_support::guardedCopy(testing_support::Pixels(p.begin(), p.begin() + n));
      auto g1 = testing_support::guardedCopy(testing_support::Pixels(p.begin() + n, p.begin() + 2 * n));
      auto g2 = testing_support::guardedCopy(testing_support::Pixels(p.begin() + 2 * n, p.end()));
      GuardBuffer fast{size_t(n)}, ref{size_t(n)};
      convertPlanesToLuma(g0->data(), g1->data(), g2->data(), fast.data(), uint64_t(n));
      convertPlanesToLumaReference(g0->data(), g1->data(), g2->data(), ref.data(), uint64_t(n));
      EXPECT_EQ(std::memcmp(fast.data(), ref.data(), size_t(n)), 0) << n << " avx2 " << allow;
    }
    for (int sw : {1, 2, 3, 63, 64, 65, 66, 127, 128, 129, 853}) {
      for (int sh : {1, 2, 5}) {
        for (int extra : {0, 1}) {
          // For odd sw, extra 1 adds the last column: 65 gives 32, then 33. For even sw, extra &
          // sw is 0. Width 1 with extra 0 gives an empty result, which must also succeed.
          const int dw = sw / 2 + (extra & sw), dh = sh / 2 + (sh & 1);
          auto src = testing_support::guardedCopy(testing_support::makeNoise(sw, sh, 1, uint32_t(sw)));
          GuardBuffer fast(size_t(dw * dh)), ref(size_t(dw * dh));
          ASSERT_TRUE(decimateHalf(src->data(), sw, sh, fast.data(), dw, dh));
          ASSERT_TRUE(decimateHalfReference(src->data(), sw, sh, ref.data(), dw, dh));
          EXPECT_EQ(std::memcmp(fast.data(), ref.data(), size_t(dw * dh)), 0)
              << sw << "x" << sh << " avx2 " << allow;
        }
      }
    }
  }
  // The switch is process-wide, so it is set back for tests that run later.
  platform::cpuSetAvx2Allowed(true);
}

TEST(PyramidKernels, DecimationRefusesReadsPastTheSource) {
  uint8_t src[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // 4 x 3
  uint8_t dst[6] = {};
  EXPECT_TRUE(decimateHalf(src, 4, 3, dst, 2, 2));
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[1], 2);
  // Row 1 of the result is source row 2, which starts at 2 * 4 = 8.
  EXPECT_EQ(dst[2], 8);
  // A third column would read column 4 of 0 to 3, and a third row, below, row 4 of 0 to 2.
  EXPECT_FALSE(decimateHalf(src, 4, 3, dst, 3, 2));
  EXPECT_FALSE(decimateHalf(src, 4, 3, dst, 2, 3));
  EXPECT_FALSE(decimateHalf(src, -4, 3, dst, 1, 1));
}

}  // namespace
}  // namespace vizar
