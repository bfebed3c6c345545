/*
 * Checks the wrappers against known constants and special values. Results that depend on rounded
 * inputs or irrational values get a small tolerance, while exact powers of ten and classifications
 * are compared for equality.
 */
#include "platform/crt_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

// Known values, each quadrant a quarter turn further: 0 sine, 1 cosine,
// 2 minus sine, 3 minus cosine, and every other offset taken modulo four.
TEST(CrtMath, SinCosKnownValuesByQuadrant) {
  constexpr float kSixth = 0.52359878f;  // pi / 6
  constexpr float kThird = 1.04719755f;  // pi / 3
  constexpr float kPi = 3.14159265f;
  constexpr float kHalfRoot3 = 0.866025404f;
  struct Row {
    float x;
    int quadrant;
    float expected;
  };
  // The last rows leave the range 0 to 3: offset 5 wraps to 1 and gives the cosine of pi / 6, and
  // -1 wraps to 3 and gives its negative.
  const Row rows[] = {
      {0.0f, 0, 0.0f},        {0.0f, 1, 1.0f},         {0.0f, 2, 0.0f},        {0.0f, 3, -1.0f},
      {kSixth, 0, 0.5f},      {kSixth, 1, kHalfRoot3}, {kSixth, 2, -0.5f},     {kSixth, 3, -kHalfRoot3},
      {kThird, 0, kHalfRoot3}, {kThird, 1, 0.5f},      {kPi, 1, -1.0f},        {kPi, 3, 1.0f},
      {-kSixth, 0, -0.5f},    {kSixth, 4, 0.5f},       {kSixth, 5, kHalfRoot3}, {kSixth, -1, -kHalfRoot3},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(crtSinCosf(row.x, row.quadrant), row.expected, 2e-7f)
        << "x " << row.x << " quadrant " << row.quadrant;
  }
}

TEST(CrtMath, LogarithmsBySelector) {
  EXPECT_EQ(crtLogf(1.0f, 0), 0.0f);
  // Floats between 2 and 4 lie about 2.4e-7 apart, so the tolerance allows one step of error.
  EXPECT_NEAR(crtLogf(10.0f, 0), 2.30258509f, 2.5e-7f);
  EXPECT_NEAR(crtLogf(2.71828183f, 0), 1.0f, 1.2e-7f);
  EXPECT_EQ(crtLogf(100.0f, 1), 2.0f);
  // 0.001 has no exact float form, hence the tolerance here but not for 100.
  EXPECT_NEAR(crtLogf(0.001f, 1), -3.0f, 2.5e-7f);
  // Doubles near 2.3 are about 4.4e-16 apart, so this too allows a single step.
  EXPECT_NEAR(crtLog(10.0, 0), 2.302585092994046, 5e-16);
  EXPECT_EQ(crtLog(1000.0, 1), 3.0);
}

TEST(CrtMath, Classifications) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(crtIsNanf(nan), 1);
  EXPECT_EQ(crtIsNanf(1.0f), 0);
  EXPECT_EQ(crtIsNan(std::numeric_limits<double>::quiet_NaN()), 1);
  EXPECT_EQ(crtIsInff(-inf), 1);
  // Not-a-number must not count as infinite.
  EXPECT_EQ(crtIsInff(nan), 0);
  EXPECT_EQ(crtFpClassifyf(0.0f), FP_ZERO);
  // 1e-40 lies below the smallest normal float, about 1.2e-38, but is still not zero.
  EXPECT_EQ(crtFpClassifyf(1e-40f), FP_SUBNORMAL);
  EXPECT_EQ(crtFpClassifyf(inf), FP_INFINITE);
  EXPECT_EQ(crtFpClassifyf(nan), FP_NAN);
  EXPECT_EQ(crtFpClassifyf(2.0f), FP_NORMAL);
}

}  // namespace
}  // namespace platform
