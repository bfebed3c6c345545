/*
 * Checks the grid arithmetic, the colour foreground test and the per-point array helpers against
 * values worked out by hand. GridFixture supplies one hand with its parameters and scratch arrays,
 * and ColourGrid narrows it to 25 points of uniform background that a test then recolours. Tests
 * set a window, call setupCandidateGrid for the counts, then buildSampleGrid for the positions,
 * and only then classify colours.
 */
#include "gripscan/sample_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace gripscan {
namespace {

// One hand with its slice and scratch for P = 1200 on a 640 x 480 frame.
struct GridFixture {
  // The scratch arrays hold 1300 values, more than the 1200 points the hand has room for. The
  // slice is declared before the hand that is given its address, so it is built first and
  // destroyed last.
  GridFixture() : slice(1200 * 6), xs(1300), ys(1300), y(1300), u(1300), v(1300), out(1300) {
    params.setInitParams(HandInitOptions{1200, 3});
    params.setImageWidth(640);
    params.setImageHeight(480);
    hand.init(1200, slice.data());
  }
  // The centre is a fraction of the frame, the size is in pixels.
  void window(float cx, float cy, float w, float h) {
    hand.centreX = cx;
    hand.centreY = cy;
    hand.windowWidth = w;
    hand.windowHeight = h;
  }
  GripscanParams params;
  std::vector<float> slice;
  HandCandidate hand;
  std::vector<int32_t> xs, ys;
  std::vector<uint8_t> y, u, v;
  std::vector<float> out;
};

// The positive root of (1 - P) s^2 + (w + h) s + w h = 0 in double precision.
double exactStep(double w, double h, double p) {
  const double a = 1 - p, b = w + h;
  return (-b - std::sqrt(b * b - 4 * a * w * h)) / (2 * a);
}

TEST(SampleGrid, StepAndSizeFollowTheWindow) {
  // The grids come close to 1200 points without passing it: 34 x 34 = 1156 and 42 x 28 = 1176. The
  // last window is under 2 pixels wide, so it keeps step 1.
  struct Row {
    float w, h;
    int32_t cols, rows;
    float step;
  } rows[] = {{100, 100, 34, 34, 2.973f}, {300, 200, 42, 28, 7.286f}, {1, 50, 1, 50, 1.0f}};
  for (const Row& row : rows) {
    GridFixture f;
    f.window(0.5f, 0.5f, row.w, row.h);
    ASSERT_TRUE(setupCandidateGrid(f.params, f.hand)) << row.w;
    EXPECT_NEAR(f.hand.stepX, row.step, 5e-4f) << row.w;
    EXPECT_EQ(f.hand.stepX, f.hand.stepY);
    // For the 1 x 50 window the equation's root would be about 0.23, which the step does not
    // follow.
    if (row.w >= 2) {
      EXPECT_NEAR(f.hand.stepX, exactStep(row.w, row.h, 1200), 2e-5 * row.step) << row.w;
    }
    EXPECT_EQ(f.hand.gridCols, row.cols) << row.w;
    EXPECT_EQ(f.hand.gridRows, row.rows) << row.w;
    EXPECT_EQ(f.hand.pointCount, row.cols * row.rows);
  }
}

TEST(SampleGrid, EmptyAndOversizedGrids) {
  GridFixture f;
  // A window without width is an empty grid, not an error.
  f.window(0.5f, 0.5f, 0.0f, 50.0f);
  ASSERT_TRUE(setupCandidateGrid(f.params, f.hand));
  EXPECT_EQ(f.hand.gridCols, 0);
  EXPECT_EQ(f.hand.pointCount, 0);

  // A long thin window gets step 1 and more points than the capacity.
  GridFixture g;
  // A marker value, to show that a refused grid leaves pointCount alone.
  g.hand.pointCount = 9;
  g.window(0.5f, 0.5f, 5000.0f, 1.0f);
  EXPECT_FALSE(setupCandidateGrid(g.params, g.hand));
  EXPECT_EQ(g.hand.pointCount, 9);
  EXPECT_EQ(g.hand.gridRows, 1);
  EXPECT_EQ(g.hand.gridCols, 1201);  // counting stopped past the capacity
}

// Windows where x + s == x would never end the count, and windows beyond
// the int range, are refused at once.
TEST(SampleGrid, HugeWindowsEndPromptly) {
  // The 1.0e30 x 0 window has no rows, so its product of 0 would fit the capacity; only the size
  // limit refuses it. The last pair puts the excess in the height, so both sides are tested.
  const float sizes[][2] = {{3.0e32f, 1.0f}, {1.0e30f, 0.0f}, {INFINITY, 10.0f}, {NAN, 10.0f}, {10.0f, 1.0e38f}};
  for (const auto& s : sizes) {
    GridFixture f;
    f.window(0.5f, 0.5f, s[0], s[1]);
    EXPECT_FALSE(setupCandidateGrid(f.params, f.hand)) << s[0] << " x " << s[1];
  }
  GridFixture f;
  // The limit itself is still accepted. The column count stops at 1201, but with 0 rows the
  // product is 0 and fits.
  f.window(0.5f, 0.5f, kMaxWindowPixels, 0.0f);
  EXPECT_TRUE(setupCandidateGrid(f.params, f.hand));
  EXPECT_EQ(f.hand.pointCount, 0);
}

TEST(SampleGrid, PointsByRepeatedAdditionRoundedHalfAway) {
  GridFixture f;
  f.params.setImageWidth(100);
  f.params.setImageHeight(100);
  f.window(0.0f, 0.1f, 10.0f, 10.0f);  // left -5, top 5
  ASSERT_TRUE(setupCandidateGrid(f.params, f.hand));
  buildSampleGrid(f.params, f.hand, f.xs.data(), f.ys.data());
  // The root for 10 x 10 is about 0.3, raised to the minimum of 1.
  EXPECT_EQ(f.hand.stepX, 1.0f);
  EXPECT_EQ(f.hand.gridCols, 10);
  EXPECT_EQ(f.xs[0], -5);
  EXPECT_EQ(f.xs[9], 4);
  EXPECT_EQ(f.ys[0], 5);
  // With ten columns, index 10 is the first point of the second row.
  EXPECT_EQ(f.ys[10], 6);
  f.window(0.0f, 0.0f, 5.0f, 5.0f);  // left -2.5 rounds to -3, top likewise
  ASSERT_TRUE(setupCandidateGrid(f.params, f.hand));
  buildSampleGrid(f.params, f.hand, f.xs.data(), f.ys.data());
  // The columns -2.5, -1.5, -0.5, 0.5, 1.5 become -3, -2, -1, 1, 2, so no point lands on 0.
  EXPECT_EQ(f.xs[0], -3);
  EXPECT_EQ(f.xs[1], -2);
  EXPECT_EQ(f.xs[3], 1);  // 0.5 rounds up
}

// A 5 x 5 grid: samples chosen per point.
struct ColourGrid : GridFixture {
  // The 5 x 5 window at step 1 gives one point per pixel, all inside the frame. The setup is
  // checked with EXPECT_TRUE because the ASSERT macros return from the function and cannot be used
  // in a constructor.
  ColourGrid() {
    params.setImageWidth(100);
    params.setImageHeight(100);
    window(0.5f, 0.5f, 5.0f, 5.0f);
    EXPECT_TRUE(setupCandidateGrid(params, hand));
    buildSampleGrid(params, hand, xs.data(), ys.data());
    for (size_t i = 0; i < 25; ++i) {
      y[i] = 40;
      u[i] = 140;
      v[i] = 110;
    }
  }
};

TEST(ColourForeground, SkinInsideBackgroundBorder) {
  ColourGrid g;
  ASSERT_EQ(g.hand.pointCount, 25);
  for (int32_t r = 1; r < 4; ++r) {
    for (int32_t c = 1; c < 4; ++c) {
      const size_t i = static_cast<size_t>(r * 5 + c);
      g.y[i] = 150;
      g.u[i] = 105;
      g.v[i] = 160;
    }
  }
  // The centre of the 5 x 5 grid is index 2 * 5 + 2 = 12, inside the recoloured block. Inner
  // points are then at distance 0 from the reference, and border points at distance 0 from
  // themselves.
  setReferenceFromCentre(g.hand, g.y.data(), g.u.data(), g.v.data());
  computeForegroundMap(g.params, g.hand, g.xs.data(), g.ys.data(), g.y.data(), g.u.data(), g.v.data(),
                       g.out.data());
  for (int32_t r = 0; r < 5; ++r) {
    for (int32_t c = 0; c < 5; ++c) {
      const bool inner = r > 0 && r < 4 && c > 0 && c < 4;
      EXPECT_EQ(g.out[static_cast<size_t>(r * 5 + c)], inner ? 1.0f : 0.0f) << r << "," << c;
    }
  }
  // An older hand blends: background 1 - b, foreground 1.
  g.hand.addAge();
  computeForegroundMap(g.params, g.hand, g.xs.data(), g.ys.data(), g.y.data(), g.u.data(), g.v.data(),
                       g.out.data());
  // The expected 0.2 is 1 - b, for a blend of 0.8 that the fixture leaves as the parameters start
  // out.
  EXPECT_FLOAT_EQ(g.out[0], 0.2f);
  EXPECT_EQ(g.out[12], 1.0f);
}

TEST(ColourForeground, BorderEqualToReferenceGivesNothing) {
  ColourGrid g;
  // Both distances are 0 at every point, and the strict comparison decides for background.
  g.y[12] = 40;  // reference = border colour everywhere
  setReferenceFromCentre(g.hand, g.y.data(), g.u.data(), g.v.data());
  computeForegroundMap(g.params, g.hand, g.xs.data(), g.ys.data(), g.y.data(), g.u.data(), g.v.data(),
                       g.out.data());
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(g.out[i], 0.0f) << i;
}

TEST(ColourForeground, PointsOutsideTheFrameGetOneMinusBlend) {
  ColourGrid g;
  g.window(0.0f, 0.5f, 5.0f, 5.0f);  // columns -3..1: three outside
  ASSERT_TRUE(setupCandidateGrid(g.params, g.hand));
  buildSampleGrid(g.params, g.hand, g.xs.data(), g.ys.data());
  for (size_t i = 0; i < 25; ++i) g.y[i] = 150;
  g.hand.setReferenceColour(150, 140, 110);
  // Past age 0 the blend applies, so a decision of 0 leaves 0.2 in the map rather than 0.
  g.hand.addAge();
  computeForegroundMap(g.params, g.hand, g.xs.data(), g.ys.data(), g.y.data(), g.u.data(), g.v.data(),
                       g.out.data());
  for (int32_t r = 0; r < 5; ++r) {
    for (int32_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(g.out[static_cast<size_t>(r * 5 + c)], 0.2f);
  }
}

TEST(ColourForeground, ZeroBlendKeepsThePreviousMap) {
  ColourGrid g;
  g.params.setForegroundBlend(0.0f);
  for (size_t i = 0; i < 25; ++i) g.out[i] = 0.625f;
  // At age 0 the blend setting is ignored and the map would be overwritten, so the hand has to be
  // older here.
  g.hand.addAge();
  computeForegroundMap(g.params, g.hand, g.xs.data(), g.ys.data(), g.y.data(), g.u.data(), g.v.data(),
                       g.out.data());
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(g.out[i], 0.625f);
}

TEST(HandArrays, HelpersCoverThePointCountAndNothingBeyond) {
  GridFixture f;
  const int32_t k = 37;
  // The count is set without building a grid, since the helpers go by pointCount alone.
  f.hand.pointCount = k;
  std::vector<float> map(64, -3.0f);
  fillWithOnes(f.hand, map.data());
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(map[i], i < k ? 1.0f : -3.0f) << i;

  // Value 37, the first beyond the count, is 7 * 37 + 1 = 260, stored as 4. It differs from the 0
  // expected in the slice, so copying one byte too many would show.
  for (int32_t i = 0; i < 64; ++i) f.y[i] = static_cast<uint8_t>(7 * i + 1);
  storePreviousLuma(f.hand, f.y.data());
  std::vector<uint8_t> back(64, 0xEE);
  loadPreviousLuma(f.hand, back.data());
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(back[i], i < k ? f.y[i] : 0xEE) << i;
  EXPECT_EQ(f.hand.previousLuma()[k], 0) << "the slice beyond the points stays as init left it";

  float* mask = f.hand.mask();
  // The mask repeats 0, 0.5, 1; times the map's 2 this gives 0, 1, 2, which is i % 3.
  for (int32_t i = 0; i < 64; ++i) mask[i] = 0.5f * static_cast<float>(i % 3);
  for (int32_t i = 0; i < 64; ++i) map[i] = 2.0f;
  applyHandMask(f.hand, map.data());
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(map[i], i < k ? static_cast<float>(i % 3) : 2.0f) << i;

  // No points: nothing is touched, not even through null arrays.
  f.hand.pointCount = 0;
  fillWithOnes(f.hand, nullptr);
  storePreviousLuma(f.hand, nullptr);
  loadPreviousLuma(f.hand, nullptr);
  applyHandMask(f.hand, nullptr);
  // A hand without arrays has no mask to apply.
  HandCandidate bare;
  // The count is above 0, so it is the missing mask that stops the loop here.
  bare.pointCount = 4;
  float four[4] = {2, 2, 2, 2};
  applyHandMask(bare, four);
  for (float x : four) EXPECT_EQ(x, 2.0f);
}

}  // namespace
}  // namespace gripscan
