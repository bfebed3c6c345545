/*
 * Tests the corner ordering pair by pair, then through std::sort on a list mixing ties and NaN
 * scores.
 */
#include "vizar/core/corner_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vizar {
namespace {

TEST(CompareCornersByScore, StrictDescending) {
  // a and c tie on score but differ in position, so neither may precede the other.
  CornerPoint a{0, 0, 2.0f}, b{1, 1, 1.0f}, c{2, 2, 2.0f};
  EXPECT_TRUE(compareCornersByScore(&a, &b));
  EXPECT_FALSE(compareCornersByScore(&b, &a));
  EXPECT_FALSE(compareCornersByScore(&a, &c));
  EXPECT_FALSE(compareCornersByScore(&c, &a));
}

TEST(CompareCornersByScore, NanSortsLastAndStaysConsistent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CornerPoint n{0, 0, nan}, x{0, 0, -5.0f};
  EXPECT_FALSE(compareCornersByScore(&n, &x));
  EXPECT_TRUE(compareCornersByScore(&x, &n));
  EXPECT_FALSE(compareCornersByScore(&n, &n));

  std::vector<CornerPoint> corners;
  // Multiples of 7 below 200, from 0 to 196, give the 29 NaNs counted at the end; the other scores
  // lie between 0 and 100 and repeat, so ties are sorted too.
  for (int i = 0; i < 200; ++i)
    corners.push_back({0, 0, (i % 7 == 0) ? nan : static_cast<float>((i * 37) % 101)});
  std::sort(corners.begin(), corners.end(), CornerScoreDescending());
  size_t firstNan = 0;
  while (firstNan < corners.size() && !std::isnan(corners[firstNan].score)) ++firstNan;
  // One number after the first NaN would mean the NaNs were not gathered at the end.
  for (size_t i = firstNan; i < corners.size(); ++i) EXPECT_TRUE(std::isnan(corners[i].score));
  for (size_t i = 1; i < firstNan; ++i) EXPECT_GE(corners[i - 1].score, corners[i].score);
  EXPECT_EQ(corners.size() - firstNan, 29u);
}

}  // namespace
}  // namespace vizar
