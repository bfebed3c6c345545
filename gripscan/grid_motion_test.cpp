/*
 * Checks the grid motion estimator on small synthetic grids with known motion, and its running-sum
 * path against the pair-by-pair definition. The fixture owns the input samples and the four output
 * arrays; a test writes luma into it, runs the estimator and reads the outputs back. Its run
 * method passes no scratch, so tests that use it exercise the definition. The last two tests pass
 * scratch themselves and compare both entry points.
 */
#include "gripscan/grid_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <vector>

#include "platform/crt_random.h"
#include "testing/float_bits.h"

namespace gripscan {
namespace {

// A cols x rows grid one pixel per step at (x0, y0) with unit weights.
struct MotionGrid {
  // The outputs start at 9, a value no test expects, so a point left unwritten fails its check. n
  // is declared ahead of the vectors because members initialise in declaration order and the
  // vectors take their size from it.
  MotionGrid(int32_t c, int32_t r, int32_t x0 = 0, int32_t y0 = 0)
      : cols(c), rows(r), n(static_cast<size_t>(c * r)), xs(n), ys(n), previous(n, 100), current(n, 100),
        weights(n, 1.0f), mx(n, 9.0f), my(n, 9.0f), cx(n, 9.0f), cy(n, 9.0f) {
    for (int32_t j = 0; j < r; ++j) {
      for (int32_t k = 0; k < c; ++k) {
        xs[static_cast<size_t>(j * c + k)] = x0 + k;
        ys[static_cast<size_t>(j * c + k)] = y0 + j;
      }
    }
  }
  void run(int32_t windowX, int32_t windowY, int32_t maxDiff = 5, float maxGradient = 5.0f, int32_t width = 640,
           int32_t height = 480) {
    const GridMotionInput in{weights.data(), xs.data(), ys.data(), previous.data(), current.data(), windowX,
                             windowY,        cols,      rows,      width,           height,         maxDiff,
                             maxGradient};
    estimateGridMotion(in, GridMotionOutput{mx.data(), my.data(), cx.data(), cy.data()});
  }
  uint8_t& prev(int32_t j, int32_t k) { return previous[static_cast<size_t>(j * cols + k)]; }
  uint8_t& cur(int32_t j, int32_t k) { return current[static_cast<size_t>(j * cols + k)]; }
  // The exact comparison also rejects NaN, which dividing by a zero gradient sum would give.
  // ASSERT leaves this helper at the first bad point, not the calling test.
  void expectAllZero() const {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(mx[i], 0.0f) << i;
      ASSERT_EQ(my[i], 0.0f) << i;
      ASSERT_EQ(cx[i], 0.0f) << i;
      ASSERT_EQ(cy[i], 0.0f) << i;
    }
  }
  int32_t cols, rows;
  size_t n;
  std::vector<int32_t> xs, ys;
  std::vector<uint8_t> previous, current;
  std::vector<float> weights, mx, my, cx, cy;
};

// Stays within 68 to 188, so the cast to a byte never wraps. The arguments are doubles so that
// tests can stretch the pattern by fractions of a step.
uint8_t wave(double k, double j) { return static_cast<uint8_t>(std::lround(128 + 60 * std::sin(0.3 * k + 0.2 * j))); }

TEST(GridMotion, NoChangeOrNoTextureGivesNoMotion) {
  MotionGrid same(12, 12);
  for (int32_t j = 0; j < 12; ++j) {
    for (int32_t k = 0; k < 12; ++k) same.prev(j, k) = same.cur(j, k) = wave(k, j);
  }
  same.run(11, 11);
  same.expectAllZero();

  MotionGrid uniform(12, 12);
  for (int32_t j = 0; j < 12; ++j) {
    for (int32_t k = 0; k < 12; ++k) uniform.cur(j, k) = 130;  // changed, but no gradient anywhere
  }
  uniform.run(11, 11);
  uniform.expectAllZero();
}

TEST(GridMotion, ShiftTowardsLargerColumnsAndRows) {
  MotionGrid g(30, 30);
  for (int32_t j = 0; j < 30; ++j) {
    for (int32_t k = 0; k < 30; ++k) {
      // A long wave (period about 52 steps) keeps the pooled gradient's sign.
      g.prev(j, k) = wave(0.4 * k, 0.5 * j);
      // The phase grows by 0.4 x 0.3 = 0.12 per column; sampling at k - 1 puts each value one
      // column further right, hence a motion of +1.
      g.cur(j, k) = wave(0.4 * (k - 1), 0.5 * j);  // one grid step to the right
    }
  }
  g.run(11, 11);
  double sum = 0;
  int32_t count = 0;
  // Skips 5 points at each border, half the window of 11 rounded down, so the 20 x 20 averaged
  // points have whole windows. The tolerance allows for byte rounding and the linear gradient
  // model.
  for (int32_t j = 5; j < 25; ++j) {
    for (int32_t k = 5; k < 25; ++k) {
      sum += g.mx[static_cast<size_t>(j * 30 + k)];
      ++count;
    }
  }
  EXPECT_NEAR(sum / count, 1.0, 0.15);

  MotionGrid v(30, 30);
  for (int32_t j = 0; j < 30; ++j) {
    for (int32_t k = 0; k < 30; ++k) {
      v.prev(j, k) = wave(0.5 * k, 0.6 * j);
      v.cur(j, k) = wave(0.5 * k, 0.6 * (j + 1));  // one step towards smaller rows
    }
  }
  v.run(11, 11);
  EXPECT_NEAR(v.my[15 * 30 + 15], -1.0f, 0.15f);
}

TEST(GridMotion, NarrowWindowGivesNoHorizontalEstimate) {
  for (int32_t windowX : {0, 1}) {
    MotionGrid g(10, 10);
    for (int32_t j = 0; j < 10; ++j) {
      for (int32_t k = 0; k < 10; ++k) {
        g.prev(j, k) = wave(k, j);
        g.cur(j, k) = wave(k - 1, j - 1);
      }
    }
    // The pattern moves along both axes, so the zeros must come from the narrow horizontal window
    // and not from still samples.
    g.run(windowX, 5);
    for (size_t i = 0; i < g.n; ++i) {
      EXPECT_EQ(g.mx[i], 0.0f);
      EXPECT_EQ(g.cx[i], 0.0f);
    }
  }
}

TEST(GridMotion, GridOutsideTheFrameGivesZeros) {
  // One offset for each side of the 640 x 480 frame: columns 640 to 651, for instance, begin just
  // past the last column, 639. The samples do change, so only the position can explain the zeros.
  const int32_t offsets[][2] = {{640, 0}, {-40, 0}, {0, 480}, {0, -50}};
  for (const auto& o : offsets) {
    MotionGrid g(12, 12, o[0], o[1]);
    for (int32_t j = 0; j < 12; ++j) {
      for (int32_t k = 0; k < 12; ++k) {
        g.prev(j, k) = wave(k, j);
        g.cur(j, k) = wave(k - 1, j);
      }
    }
    g.run(11, 11);
    g.expectAllZero();
  }
}

// Pairs k = 1 and k = 3 have the same triangular weight; their temporal
// differences are 40 and 5. Capped at 5 both weigh alike and the estimate is
// exactly 1; uncapped the first dominates the gradient.
TEST(GridMotion, TemporalDifferenceIsCapped) {
  MotionGrid g(5, 1);
  const uint8_t cur[5] = {100, 140, 100, 105, 100};
  for (int32_t k = 0; k < 5; ++k) g.cur(0, k) = cur[k];
  g.run(4, 2, 5, 5.0f);
  EXPECT_EQ(g.mx[2], 1.0f);
  EXPECT_EQ(g.cx[2], 0.25f);  // accW 5 over nX G = 4 x 5
  // No byte difference exceeds 255, so nothing is capped here and the estimate falls to about
  // 0.62.
  g.run(4, 2, 255, 5.0f);
  EXPECT_NEAR(g.mx[2], 11.25f / (1625.0f / 90.0f), 1e-6f);
}

TEST(GridMotion, ConfidenceCarriesThePointWeight) {
  MotionGrid g(5, 1);
  const uint8_t cur[5] = {100, 140, 100, 105, 100};
  for (int32_t k = 0; k < 5; ++k) g.cur(0, k) = cur[k];
  g.weights[2] = 0.5f;
  g.run(4, 2);
  // Half of the 0.25 that the same samples give with weight 1; the motion does not scale with the
  // weight.
  EXPECT_EQ(g.cx[2], 0.125f);
  EXPECT_EQ(g.mx[2], 1.0f);
}

}  // namespace
}  // namespace gripscan

namespace gripscan {
namespace {

uint32_t draw(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

// The running-sum path against the definition on random grids: sizes,
// frame overlap, windows, caps and samples drawn at random, with runs of
// extreme samples. Bit-identical outputs, or the same fallback.
TEST(GridMotion, FastPathMatchesTheReferenceBitForBit) {
  platform::crtSrand(107);
  const int32_t caps[] = {1, 5, 5, 40, 255};
  const float gradients[] = {5.0f, 255.0f, 0.5f, 1e-3f};
  for (int32_t trial = 0; trial < 3000; ++trial) {
    const int32_t cols = 1 + static_cast<int32_t>(draw(50));
    const int32_t rows = 1 + static_cast<int32_t>(draw(50));
    // The origin runs from -20 to 19 and the frame measures 10 to 49 pixels a side, so a grid may
    // lie inside, across or wholly outside the frame.
    MotionGrid g(cols, rows, static_cast<int32_t>(draw(40)) - 20, static_cast<int32_t>(draw(40)) - 20);
    const bool extreme = draw(4) == 0;
    for (size_t i = 0; i < g.n; ++i) {
      g.previous[i] = static_cast<uint8_t>(extreme ? (draw(2) ? 255 : 0) : draw(256));
      // About one point in three keeps its old sample, which mixes zero temporal differences with
      // the changed ones.
      g.current[i] = draw(3) == 0 ? g.previous[i] : static_cast<uint8_t>(extreme ? (draw(2) ? 255 : 0) : draw(256));
      g.weights[i] = static_cast<float>(draw(1000)) / 999.0f;
    }
    const int32_t windowX = static_cast<int32_t>(draw(24));
    const int32_t windowY = static_cast<int32_t>(draw(24));
    const int32_t cap = caps[draw(5)];
    const float gradient = gradients[draw(4)];
    const int32_t width = 10 + static_cast<int32_t>(draw(40)), height = 10 + static_cast<int32_t>(draw(40));
    const GridMotionInput in{g.weights.data(), g.xs.data(), g.ys.data(), g.previous.data(), g.current.data(),
                             windowX,          windowY,     cols,        rows,              width,
                             height,           cap,         gradient};
    std::vector<float> ref[4], fast[4];
    for (auto* set : {ref, fast}) {
      for (int32_t k = 0; k < 4; ++k) set[k].assign(g.n, 7.0f);
    }
    estimateGridMotionReference(in, GridMotionOutput{ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data()});
    // Exactly the required size: a 50 x 20 grid needs 5 x 51 = 255 words. With one word less the
    // reference would run and be compared with itself.
    std::vector<uint32_t> scratch(5 * (static_cast<size_t>(std::max(cols, rows)) + 1));
    estimateGridMotion(in, GridMotionOutput{fast[0].data(), fast[1].data(), fast[2].data(), fast[3].data()},
                       scratch.data(), static_cast<int32_t>(scratch.size()));
    for (int32_t k = 0; k < 4; ++k) {
      for (size_t i = 0; i < g.n; ++i) {
        // Comparing bits tells +0 from -0 and lets identical NaNs match, neither of which == does.
        ASSERT_EQ(testing_support::floatBits(fast[k][i]), testing_support::floatBits(ref[k][i]))
            << "trial " << trial << " output " << k << " point " << i << " grid " << cols << "x" << rows
            << " window " << windowX << "x" << windowY << " cap " << cap;
      }
    }
  }
}

// Windows and caps far outside what the tracker sets fall back to the
// definition instead of overflowing the exactness bound.
TEST(GridMotion, HugeWindowsAndCapsTakeTheReference) {
  const int32_t windows[] = {INT32_MAX, INT32_MIN, -3, 9000};
  for (int32_t window : windows) {
    MotionGrid g(6, 6);
    for (size_t i = 0; i < g.n; ++i) g.current[i] = static_cast<uint8_t>(i * 29);
    const GridMotionInput in{g.weights.data(), g.xs.data(), g.ys.data(), g.previous.data(), g.current.data(),
                             window,           window,      6,           6,                 640,
                             480,              INT32_MAX,   5.0f};
    // 40 words exceed the 5 x 7 = 35 this grid needs, so a lack of scratch is not what selects the
    // reference.
    std::vector<uint32_t> scratch(40);
    estimateGridMotion(in, GridMotionOutput{g.mx.data(), g.my.data(), g.cx.data(), g.cy.data()}, scratch.data(), 40);
    std::vector<float> ref[4];
    for (auto& r : ref) r.assign(g.n, 0.0f);
    estimateGridMotionReference(in, GridMotionOutput{ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data()});
    for (size_t i = 0; i < g.n; ++i) {
      EXPECT_EQ(testing_support::floatBits(g.mx[i]), testing_support::floatBits(ref[0][i])) << window;
      EXPECT_EQ(testing_support::floatBits(g.cy[i]), testing_support::floatBits(ref[3][i])) << window;
    }
  }
}

}  // namespace
}  // namespace gripscan
