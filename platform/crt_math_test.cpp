#include "platform/crt_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

TEST(CrtMath, SinCosSelectsByQuadrant) {
  const float x = 0.7f;
  EXPECT_EQ(crtSinCosf(x, 0), std::sin(x));
  EXPECT_EQ(crtSinCosf(x, 1), std::cos(x));
  EXPECT_EQ(crtSinCosf(x, 2), -std::sin(x));
  EXPECT_EQ(crtSinCosf(x, 3), -std::cos(x));
}

TEST(CrtMath, LogarithmsBySelector) {
  EXPECT_EQ(crtLogf(10.0f, 0), std::log(10.0f));
  EXPECT_EQ(crtLogf(100.0f, 1), 2.0f);
  EXPECT_EQ(crtLog(10.0, 0), std::log(10.0));
}

TEST(CrtMath, Classifications) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(crtIsNanf(nan), 1);
  EXPECT_EQ(crtIsNanf(1.0f), 0);
  EXPECT_EQ(crtIsNan(std::numeric_limits<double>::quiet_NaN()), 1);
  EXPECT_EQ(crtIsInff(-inf), 1);
  EXPECT_EQ(crtIsInff(nan), 0);
  EXPECT_EQ(crtFpClassifyf(0.0f), FP_ZERO);
  EXPECT_EQ(crtFpClassifyf(1e-40f), FP_SUBNORMAL);
  EXPECT_EQ(crtFpClassifyf(inf), FP_INFINITE);
  EXPECT_EQ(crtFpClassifyf(nan), FP_NAN);
  EXPECT_EQ(crtFpClassifyf(2.0f), FP_NORMAL);
}

}  // namespace
}  // namespace platform
