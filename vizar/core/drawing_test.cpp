#include "vizar/core/drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "testing/guard_buffer.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

const uint8_t kRed[3] = {200, 10, 30};

// The pixels of a colour image whose three bytes equal the colour.
std::set<std::pair<int, int>> painted(const uint8_t* image, int w, int h, int channels, const uint8_t* colour) {
  std::set<std::pair<int, int>> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (std::equal(colour, colour + channels, image + (y * w + x) * channels)) out.insert({x, y});
  return out;
}

TEST(DrawLine, WalksTheMajorAxis) {
  std::vector<uint8_t> image(10 * 8 * 3, 0);
  drawLine(image.data(), 10, 8, 3, 0, 0, 4, 4, kRed);
  EXPECT_EQ(painted(image.data(), 10, 8, 3, kRed),
            (std::set<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  std::fill(image.begin(), image.end(), 0);
  drawLine(image.data(), 10, 8, 3, 2, 3, 2, 0, kRed);
  EXPECT_EQ(painted(image.data(), 10, 8, 3, kRed),
            (std::set<std::pair<int, int>>{{2, 0}, {2, 1}, {2, 2}, {2, 3}}));
  std::fill(image.begin(), image.end(), 0);
  drawLine(image.data(), 10, 8, 3, 9, 0, 0, 3, kRed);  // shallow, right to left
  EXPECT_EQ(painted(image.data(), 10, 8, 3, kRed).size(), 10u);
  // Grey images and single points draw nothing.
  std::vector<uint8_t> grey(10 * 8, 0);
  drawLine(grey.data(), 10, 8, 1, 0, 0, 4, 4, kRed);
  drawLine(image.data(), 10, 8, 3, 5, 5, 5, 5, kRed);
  for (uint8_t v : grey) EXPECT_EQ(v, 0);

  std::vector<uint8_t> ordered(10 * 8 * 3, 0);
  drawLineXMajor(ordered.data(), 10, 8, 3, 0, 0, 4, 4, kRed);
  EXPECT_EQ(painted(ordered.data(), 10, 8, 3, kRed).size(), 5u);
  std::fill(ordered.begin(), ordered.end(), 0);
  drawLineYMajor(ordered.data(), 10, 8, 3, 2, 0, 2, 3, kRed);
  EXPECT_EQ(painted(ordered.data(), 10, 8, 3, kRed).size(), 4u);
}

// End points far outside (up to the int32 limits) draw exactly the part of
// the line that crosses the image, on buffers guarded on either side. The
// lines are chosen so that their float slope and intercept are exact.
TEST(DrawLine, FarEndPointsDrawTheVisiblePartOnly) {
  using Pixels = std::set<std::pair<int, int>>;
  const int w = 7, h = 5;
  struct FarLine {
    int xa, ya, xb, yb;
    Pixels expected;
  };
  const Pixels row2 = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}};
  const Pixels diagonal = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
  const FarLine lines[] = {
      {INT_MIN, 2, INT_MAX, 2, row2},
      {0, 2, 1000000000, 2, row2},
      {3, INT_MIN, 3, INT_MAX, {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}},
      {INT_MAX, INT_MAX, INT_MIN, INT_MIN, diagonal},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, diagonal},
      {0, 4, 1 << 30, 4 - (1 << 30), {{0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 0}}},
      {-1, -1, -50, 2, {}},             // left of the image
      {2, INT_MAX, 5, INT_MAX - 3, {}},  // below it
  };
  for (const FarLine& l : lines) {
    const bool xMajor = std::llabs(int64_t{l.xb} - l.xa) >= std::llabs(int64_t{l.yb} - l.ya);
    // The walk of the major axis, given the end points in its order.
    const bool swap = xMajor ? l.xb < l.xa : l.yb < l.ya;
    const int xa = swap ? l.xb : l.xa, ya = swap ? l.yb : l.ya;
    const int xb = swap ? l.xa : l.xb, yb = swap ? l.ya : l.yb;
    for (bool guardBefore : {false, true}) {
      GuardBuffer line(w * h * 3, guardBefore), walked(w * h * 3, guardBefore);
      line.fill(0);
      walked.fill(0);
      drawLine(line.data(), w, h, 3, l.xa, l.ya, l.xb, l.yb, kRed);
      EXPECT_EQ(painted(line.data(), w, h, 3, kRed), l.expected)
          << l.xa << "," << l.ya << " - " << l.xb << "," << l.yb;
      if (xMajor) {
        drawLineXMajor(walked.data(), w, h, 3, xa, ya, xb, yb, kRed);
      } else {
        drawLineYMajor(walked.data(), w, h, 3, xa, ya, xb, yb, kRed);
      }
      EXPECT_EQ(painted(walked.data(), w, h, 3, kRed), l.expected)
          << "walk " << l.xa << "," << l.ya << " - " << l.xb << "," << l.yb;
      // The other walk, given a line it was not made for, still stays inside.
      if (xMajor) {
        drawLineYMajor(walked.data(), w, h, 3, l.xa, std::min(l.ya, l.yb), l.xb, std::max(l.ya, l.yb), kRed);
      } else {
        drawLineXMajor(walked.data(), w, h, 3, std::min(l.xa, l.xb), l.ya, std::max(l.xa, l.xb), l.yb, kRed);
      }
    }
  }
}

TEST(DrawFrame, PaintsTheBorderOnly) {
  const uint8_t c = 9;
  std::vector<uint8_t> image(16, 0);
  drawFrame(image.data(), 4, 4, 1, 1, &c);
  EXPECT_EQ(painted(image.data(), 4, 4, 1, &c).size(), 12u);
  EXPECT_EQ(image[5], 0);
  EXPECT_EQ(image[6], 0);
  EXPECT_EQ(image[9], 0);
  EXPECT_EQ(image[10], 0);
  // Thicker than the image: all of it is painted, nothing beyond.
  for (int t : {2, 3, 5, 1000}) {
    GuardBuffer guarded(5 * 3 * 3), before(5 * 3 * 3, true);
    guarded.fill(0);
    drawFrame(guarded.data(), 5, 3, 3, t, kRed);
    drawFrame(before.data(), 5, 3, 3, t, kRed);
    EXPECT_EQ(painted(guarded.data(), 5, 3, 3, kRed).size(), 15u) << t;
  }
  std::vector<uint8_t> wide(6 * 8, 0);
  drawFrame(wide.data(), 6, 8, 1, 2, &c);
  EXPECT_EQ(painted(wide.data(), 6, 8, 1, &c).size(), 48u - 2u * 4u);
}

TEST(DrawCross, ClipsStrokesToTheImage) {
  std::vector<uint8_t> image(20 * 20 * 3, 0);
  drawCross(image.data(), 20, 20, 3, 5, 5, 2, kRed);
  std::set<std::pair<int, int>> expected;
  for (int i = 3; i <= 6; ++i) {
    expected.insert({i, 5});
    expected.insert({5, i});
  }
  EXPECT_EQ(painted(image.data(), 20, 20, 3, kRed), expected);

  std::vector<uint8_t> grey(6 * 6, 0);
  drawCross(grey.data(), 6, 6, 1, 0, 5, 3, kRed);
  const uint8_t mean = (200 + 10 + 30) / 3;
  // Vertical stroke rows 2..4 of column 0, horizontal columns 0..2 of row 5.
  EXPECT_EQ(painted(grey.data(), 6, 6, 1, &mean),
            (std::set<std::pair<int, int>>{{0, 2}, {0, 3}, {0, 4}, {1, 5}, {2, 5}, {0, 5}}));
  std::vector<uint8_t> untouched(6 * 6, 0);
  drawCross(untouched.data(), 6, 6, 1, -1, 2, 3, kRed);
  drawCross(untouched.data(), 6, 6, 1, 6, 2, 3, kRed);
  drawCross(untouched.data(), 6, 6, 4, 2, 2, 3, kRed);
  for (uint8_t v : untouched) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace vizar
