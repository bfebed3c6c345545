/*
 * Tests the gradient kernels against hand-worked values and against each other. The shared tables
 * are checked first, then the quadrant handling on a single pixel, then the vector row kernels bit
 * for bit against the scalar reference. The float path is compared with the table path within
 * rounding, and Sobel on a simple step. Outputs are mostly preset with known values, so the
 * untouched border can be checked too.
 */
#include "vizar/features/gradient_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/cpu_features.h"
#include "testing/guard_buffer.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

TEST(GradientTables, HoldSixDecimalValues) {
  const float* m = gradientMagnitudeTable();
  const float* a = gradientAngleTable();
  EXPECT_EQ(m[1 * 256 + 1], 1.414214f);
  EXPECT_EQ(a[1 * 256 + 0], 1.570796f);
  EXPECT_EQ(a[1 * 256 + 1], 0.785398f);
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(m[0], 0.0f);
  EXPECT_EQ(m[3 * 256 + 4], 5.0f);
  EXPECT_EQ(a[0 * 256 + 7], 0.0f);
  // Elsewhere the six-decimal value of the exact result, give or take one
  // decimal step (the single-precision value may round the other way) and an
  // f32 ulp.
  for (int i = 0; i < 65536; i += 97) {
    // The step 97 is odd, so the samples pass through every column b as well as through all parts
    // of the table.
    const double ra = i / 256, rb = i % 256;
    EXPECT_NEAR(m[i], std::round(std::sqrt(ra * ra + rb * rb) * 1e6) / 1e6, 1.1e-6 + 2e-7 * m[i]) << i;
    EXPECT_NEAR(a[i], std::round(std::atan2(ra, rb) * 1e6) / 1e6, 1.3e-6) << i;
  }
}

TEST(GradientLut, TakesQuadrantsFromTheTable) {
  // A 3 x 3 plane: the centre sees dx = right - left and dy = top - bottom.
  struct Row {
    int left, right, top, bottom;
    float expectAngle;
  };
  const float* a = gradientAngleTable();
  const Row rows[] = {
      {5, 0, 0, 0, 1.57079637f + a[5 * 256 + 0]},  // dx = -5: close to pi
      {0, 3, 4, 0, a[4 * 256 + 3]},
      {0, 3, 0, 4, -1.57079637f + a[3 * 256 + 4]},
      {3, 0, 4, 0, 1.57079637f + a[3 * 256 + 4]},
      {3, 0, 0, 4, -3.14159274f + a[4 * 256 + 3]},
  };
  for (const Row& row : rows) {
    // The four neighbours sit at indices 1 (top), 3 (left), 5 (right) and 7 (bottom); the centre
    // at index 4 is the one inner pixel, so it goes through the scalar tail.
    uint8_t p[9] = {0, uint8_t(row.top), 0, uint8_t(row.left), 0, uint8_t(row.right),
                    0, uint8_t(row.bottom), 0};
    float angle[9] = {}, magnitude[9] = {};
    ASSERT_TRUE(computeGradientMagnitudeAngleLut(p, 3, 3, angle, magnitude));
    EXPECT_EQ(angle[4], row.expectAngle);
    // The differences are (5, 0) or a 3-4-5 triangle, so one magnitude serves all rows.
    EXPECT_EQ(magnitude[4], 5.0f);
    for (int i = 0; i < 9; ++i) {
      if (i != 4) {
        EXPECT_EQ(angle[i], 0.0f);
        EXPECT_EQ(magnitude[i], 0.0f);
      }
    }
  }
  EXPECT_NEAR(rows[0].expectAngle, 3.14159274f, 1e-6);
}

TEST(GradientLut, VectorPathsEqualReferenceBitsOnOddWidths) {
  const bool avx2 = platform::cpuHasAvx2();
  // A row has w - 2 inner pixels: 17 leaves 15 and stays scalar, 18 gives one full vector step,
  // and 19 adds a single leftover pixel. Sizes below 3 have nothing to write.
  for (int w : {1, 2, 3, 4, 17, 18, 19, 31, 33, 47, 64, 101}) {
    for (int h : {1, 2, 3, 5, 12}) {
      testing_support::Pixels src = testing_support::makeNoise(w, h, 1, uint32_t(w * 31 + h));
      auto guarded = testing_support::guardedCopy(src);
      const size_t n = size_t(w) * size_t(h);
      std::vector<float> refA(n, 0.0f), refM(n, 0.0f);
      ASSERT_TRUE(computeGradientMagnitudeAngleLutReference(guarded->data(), w, h, refA.data(),
                                                            refM.data()));
      for (bool allow : {false, true}) {
        if (allow && !avx2) continue;
        platform::cpuSetAvx2Allowed(allow);
        GuardBuffer angle(n * sizeof(float)), magnitude(n * sizeof(float));
        // The outputs start at zero like the reference vectors, so comparing whole buffers also
        // shows that the border was not written.
        angle.fill(0);
        magnitude.fill(0);
        ASSERT_TRUE(computeGradientMagnitudeAngleLut(guarded->data(), w, h, angle.as<float>(),
                                                     magnitude.as<float>()));
        EXPECT_EQ(std::memcmp(angle.data(), refA.data(), n * sizeof(float)), 0)
            << w << "x" << h << " avx2 " << allow;
        EXPECT_EQ(std::memcmp(magnitude.data(), refM.data(), n * sizeof(float)), 0)
            << w << "x" << h << " avx2 " << allow;
      }
      // Turns AVX2 back on so that later tests are not left on the SSE path.
      platform::cpuSetAvx2Allowed(true);
    }
  }
}

TEST(GradientFloat, MatchesTheTablePathUpToRounding) {
  testing_support::Pixels src = testing_support::makeTexturedPicture(40, 30, 3);
  std::vector<float> planeF(src.begin(), src.end());
  const size_t n = src.size();
  std::vector<float> a8(n), m8(n), af(n, 0.0f), mf(n, 0.0f);
  ASSERT_TRUE(computeGradientMagnitudeAngleLut(src.data(), 40, 30, a8.data(), m8.data()));
  ASSERT_TRUE(computeGradientMagnitudeAngle(planeF.data(), 40, 30, af.data(), mf.data()));
  for (int y = 1; y < 29; ++y) {
    for (int x = 1; x < 39; ++x) {
      const size_t i = size_t(y * 40 + x);
      EXPECT_NEAR(mf[i], m8[i], 2e-5f * (1 + m8[i]));
      if (m8[i] > 0) {
        // The differences are whole numbers and exact in float, so both paths see the same signs
        // and no jump of a full turn can occur near +-pi. What remains is the six-decimal rounding
        // of the table.
        EXPECT_NEAR(af[i], a8[i], 2e-6f);
      }
    }
  }
  EXPECT_EQ(mf[0], 0.0f);
  EXPECT_EQ(mf[39], 0.0f);
}

TEST(Sobel, RespondsToAStepAndLeavesTheBorder) {
  // Columns 0..1 dark, 2..4 bright: at (1, y) gx = 4 * 100.
  std::vector<uint8_t> p(5 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) p[size_t(y * 5 + x)] = x >= 2 ? 100 : 0;
  // No response in this picture equals -7, so a remaining -7 marks an entry that was never
  // written.
  std::vector<int32_t> gx(20, -7), gy(20, -7);
  ASSERT_TRUE(sobelGradients(p.data(), 5, 4, gx.data(), gy.data()));
  // Column 1 sees columns 0 and 2: 100 + 100 + 2 * 100 = 400. Column 3 lies between two bright
  // columns and gives 0.
  EXPECT_EQ(gx[1 * 5 + 1], 400);
  EXPECT_EQ(gx[1 * 5 + 2], 400);
  EXPECT_EQ(gx[2 * 5 + 3], 0);
  EXPECT_EQ(gy[2 * 5 + 2], 0);
  EXPECT_EQ(gx[0], -7);
  EXPECT_EQ(gx[1 * 5 + 4], -7);
  EXPECT_FALSE(sobelGradients(nullptr, 5, 4, gx.data(), gy.data()));
}

}  // namespace
}  // namespace vizar
