/*
 * Checks the layout fields for each code, then samples small frames whose bytes are known in
 * advance, so that a wrong stride, step or offset shows up as a wrong value. Guard buffers sized
 * to the exact row catch reads past the end.
 */
#include "gripscan/pixel_layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "gripscan/testing/yuyv_scene.h"
#include "testing/guard_buffer.h"

namespace gripscan {
namespace {

// The expected values are listed in the declaration order of PixelLayout, and the field number in
// a failure message counts in that same order.
struct LayoutRow {
  int32_t code, pitch;
  PixelLayout expected;
};

// A positive pitch replaces the packed stride for codes 0, 1 and 3. The planar codes 2 and 4 are
// given 99 to show that their strides come from the width alone. For code 4, V starts at 60 + 5 x
// 3 = 75.
TEST(PixelLayout, ValuesPerCode) {
  // W 10, H 6: plane 60, half plane 5 x 3.
  const LayoutRow rows[] = {
      {0, 0, {10, 1, 1, 10, 1, 1, 0, 0, 0, 0}},
      {0, 16, {16, 1, 1, 16, 1, 1, 0, 0, 0, 0}},
      {1, 0, {30, 3, 1, 30, 3, 1, 1, 2, 0, 0}},
      {1, 40, {40, 3, 1, 40, 3, 1, 1, 2, 0, 0}},
      {2, 99, {10, 1, 1, 10, 1, 1, 60, 120, 1, 1}},
      {3, 0, {20, 2, 1, 20, 4, 1, 1, 3, 1, 0}},
      {3, 24, {24, 2, 1, 24, 4, 1, 1, 3, 1, 0}},
      {4, 99, {10, 1, 1, 5, 1, 1, 60, 75, 1, 1}},
  };
  for (const LayoutRow& row : rows) {
    PixelLayout l;
    l.setFromCode(row.code, 10, 6, row.pitch);
    const PixelLayout& e = row.expected;
    const int32_t got[10] = {l.lumaStride, l.lumaStep, l.lumaRowFactor, l.chromaStride, l.chromaStep,
                             l.chromaRowFactor, l.uOffset, l.vOffset, l.chromaShiftX, l.chromaShiftY};
    const int32_t want[10] = {e.lumaStride, e.lumaStep, e.lumaRowFactor, e.chromaStride, e.chromaStep,
                              e.chromaRowFactor, e.uOffset, e.vOffset, e.chromaShiftX, e.chromaShiftY};
    for (int32_t k = 0; k < 10; ++k) EXPECT_EQ(got[k], want[k]) << "code " << row.code << " field " << k;
  }
}

// An unknown code must keep what was there: the YUYV values after a valid call, the member
// defaults on a fresh layout.
TEST(PixelLayout, YuyvPackedRowsAndUnknownCode) {
  PixelLayout l;
  l.setFromCode(kLayoutYuyv, 64, 64, 0);
  EXPECT_EQ(l.lumaStride, 128);
  l.setFromCode(5, 10, 10, 0);
  EXPECT_EQ(l.lumaStride, 128);
  EXPECT_EQ(l.chromaStep, 4);
  PixelLayout fresh;
  fresh.setFromCode(-1, 10, 10, 0);
  EXPECT_EQ(fresh.lumaStride, 0);
  EXPECT_EQ(fresh.lumaStep, 1);
}

TEST(PixelLayout, PointsOutsideReadNothing) {
  // A one-byte image behind a guard page: any read of it would be of byte 0.
  testing_support::GuardBuffer pixels(4);
  // The frame's bytes are 9 and the outputs start at 1, so a 0 can come only from the branch for
  // outside points. The first four points lie one step beyond the left, bottom, right and top
  // edges.
  pixels.fill(9);
  PixelLayout l;
  l.setFromCode(kLayoutYuyv, 2, 1, 0);
  const int32_t xs[] = {-1, 0, 2, 0, INT32_MIN};
  const int32_t ys[] = {0, 1, 0, -1, 0};
  uint8_t y[5] = {1, 1, 1, 1, 1}, u[5] = {1, 1, 1, 1, 1}, v[5] = {1, 1, 1, 1, 1};
  sampleYuv(l, pixels.data(), 2, 1, y, u, v, xs, ys, 5);
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(y[i], 0) << i;
    EXPECT_EQ(u[i], 0) << i;
    EXPECT_EQ(v[i], 0) << i;
  }
}

// Odd widths on exact-size rows: the last pixel's chroma comes from the group
// at byte 2 (W - 1), and nothing beyond 4 ceil(W / 2) bytes is read.
TEST(PixelLayout, YuyvOddWidthReadsOnlyItsRow) {
  for (int32_t width : {1, 3, 5, 63, 65}) {
    const int32_t rowBytes = gripscan_testing::yuyvRowBytes(width);
    testing_support::GuardBuffer pixels(static_cast<size_t>(rowBytes));
    // Each byte holds its own position, so a sampled value names the byte it was read from. The
    // longest row, 132 bytes for width 65, stays below 256 and no value repeats.
    for (int32_t i = 0; i < rowBytes; ++i) pixels.data()[i] = static_cast<uint8_t>(i);
    PixelLayout l;
    l.setFromCode(kLayoutYuyv, width, 1, rowBytes);
    std::vector<int32_t> xs(static_cast<size_t>(width)), ys(static_cast<size_t>(width), 0);
    for (int32_t x = 0; x < width; ++x) xs[static_cast<size_t>(x)] = x;
    std::vector<uint8_t> y(xs.size()), u(xs.size()), v(xs.size());
    sampleYuv(l, pixels.data(), width, 1, y.data(), u.data(), v.data(), xs.data(), ys.data(), width);
    for (int32_t x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(x);
      EXPECT_EQ(y[i], static_cast<uint8_t>(2 * x));
      EXPECT_EQ(u[i], static_cast<uint8_t>(4 * (x >> 1) + 1));
      EXPECT_EQ(v[i], static_cast<uint8_t>(4 * (x >> 1) + 3));
    }
  }
}

// With zero offsets and equal strides and steps, the chroma index equals the luma index. Point (1,
// 1) reads byte 3 + 1 = 4, which is 50.
TEST(PixelLayout, GreyGivesThreeEqualChannels) {
  const uint8_t pixels[] = {10, 20, 30, 40, 50, 60};
  PixelLayout l;
  l.setFromCode(kLayoutGrey, 3, 2, 0);
  const int32_t xs[] = {0, 2, 1};
  const int32_t ys[] = {0, 0, 1};
  uint8_t y[3], u[3], v[3];
  sampleYuv(l, pixels, 3, 2, y, u, v, xs, ys, 3);
  const uint8_t expected[] = {10, 30, 50};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(y[i], expected[i]);
    EXPECT_EQ(u[i], expected[i]);
    EXPECT_EQ(v[i], expected[i]);
  }
}

// Point (3, 1) reads Y at 4 + 3 = 7. Halved it becomes (1, 0), so U is at 8 + 1 = 9 and V at 10 +
// 1 = 11, giving 101 and 201.
TEST(PixelLayout, PlanarLayoutsReadHalfResolutionChroma) {
  // 4 x 2 planar 4:2:0: Y 8 bytes, U 2 x 1, V 2 x 1.
  const uint8_t pixels[] = {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 200, 201};
  PixelLayout l;
  l.setFromCode(kLayoutPlanar420, 4, 2, 0);
  const int32_t xs[] = {3, 0};
  const int32_t ys[] = {1, 0};
  uint8_t y[2], u[2], v[2];
  sampleYuv(l, pixels, 4, 2, y, u, v, xs, ys, 2);
  EXPECT_EQ(y[0], 7);
  EXPECT_EQ(u[0], 101);
  EXPECT_EQ(v[0], 201);
  EXPECT_EQ(y[1], 0);
  EXPECT_EQ(u[1], 100);
  EXPECT_EQ(v[1], 200);
}

}  // namespace
}  // namespace gripscan
