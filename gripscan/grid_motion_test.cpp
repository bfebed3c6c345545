#include "gripscan/grid_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace gripscan {
namespace {

// A cols x rows grid one pixel per step at (x0, y0) with unit weights.
struct MotionGrid {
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
      g.cur(j, k) = wave(0.4 * (k - 1), 0.5 * j);  // one grid step to the right
    }
  }
  g.run(11, 11);
  double sum = 0;
  int32_t count = 0;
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
    g.run(windowX, 5);
    for (size_t i = 0; i < g.n; ++i) {
      EXPECT_EQ(g.mx[i], 0.0f);
      EXPECT_EQ(g.cx[i], 0.0f);
    }
  }
}

TEST(GridMotion, GridOutsideTheFrameGivesZeros) {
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
  g.run(4, 2, 255, 5.0f);
  EXPECT_NEAR(g.mx[2], 11.25f / (1625.0f / 90.0f), 1e-6f);
}

TEST(GridMotion, ConfidenceCarriesThePointWeight) {
  MotionGrid g(5, 1);
  const uint8_t cur[5] = {100, 140, 100, 105, 100};
  for (int32_t k = 0; k < 5; ++k) g.cur(0, k) = cur[k];
  g.weights[2] = 0.5f;
  g.run(4, 2);
  EXPECT_EQ(g.cx[2], 0.125f);
  EXPECT_EQ(g.mx[2], 1.0f);
}

}  // namespace
}  // namespace gripscan
