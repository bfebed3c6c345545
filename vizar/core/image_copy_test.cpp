/*
 * Checks the pixel operations against values obtained another way: direct indexing into the
 * source, small images worked out by hand, or the scalar loop. Many destination buffers are sized
 * to exactly the bytes a call should write, and refused calls in the two rectangle tables get a
 * zero-byte one. SCOPED_TRACE names the current table row, so a failure inside a loop can be
 * traced to its case.
 */
#include "vizar/core/image_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/guard_buffer.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;
using testing_support::makeGradient;
using testing_support::makeNoise;

struct RectCase {
  const char* name;
  int channels, x, y, w, h;
  bool ok;
};

// The two wrap cases add 5 to the largest 32-bit value: a sum that wrapped to negative would pass
// as inside the source.
TEST(CopyRect, AcceptsInsideRectanglesAndRefusesOthers) {
  constexpr int kW = 9, kH = 7;
  const RectCase cases[] = {
      {"full image", 1, 0, 0, kW, kH, true},
      {"full image rgb", 3, 0, 0, kW, kH, true},
      {"one past right", 1, 1, 0, kW, 1, false},
      {"one past bottom", 1, 0, 1, 1, kH, false},
      {"h zero", 3, 2, 1, 4, 0, true},
      {"rgb offset", 3, 2, 1, 3, 2, true},
      {"negative x", 1, -1, 0, 2, 2, false},
      {"negative y", 1, 0, -1, 2, 2, false},
      {"negative w", 1, 2, 2, -1, 2, false},
      {"negative h", 1, 2, 2, 2, -1, false},
      {"x + w wraps", 1, 5, 0, 0x7FFFFFFF, 1, false},
      {"y + h wraps", 1, 0, 5, 1, 0x7FFFFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = makeGradient(kW, kH, c.channels);
    const size_t outBytes = c.ok ? static_cast<size_t>(c.w) * c.h * c.channels : 0;
    GuardBuffer dst(outBytes);
    EXPECT_EQ(copyRect(src.data(), dst.data(), kW, kH, static_cast<int8_t>(c.channels), c.x, c.y,
                       c.w, c.h),
              c.ok);
    if (!c.ok) continue;
    for (int r = 0; r < c.h; ++r) {
      for (int i = 0; i < c.w * c.channels; ++i) {
        ASSERT_EQ(dst.data()[r * c.w * c.channels + i],
                  src[((c.y + r) * kW + c.x) * c.channels + i]);
      }
    }
  }
  // The first byte of a 3-channel copy at (2, 1) is byte 3 x (width + 2).
  std::vector<uint8_t> src(kW * kH * 3);
  // The image has 9 x 7 x 3 = 189 bytes, so every byte value is unique and out[0] tells the exact
  // offset it came from.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  uint8_t out[3];
  ASSERT_TRUE(copyRect(src.data(), out, kW, kH, 3, 2, 1, 1, 1));
  EXPECT_EQ(out[0], 3 * (kW + 2));
}

TEST(CropImage, CopiesHalfOpenRectangles) {
  constexpr int kW = 12, kH = 10;
  const auto src = makeNoise(kW, kH, 1, 3);
  // Equal start and end on either axis is an empty half-open range and is refused; an end equal to
  // kW or kH is still inside.
  struct Case {
    int x0, y0, x1, y1;
    bool ok;
  } cases[] = {{0, 0, kW, kH, true},  {3, 2, 3, 5, false},    {0, 0, kW + 1, 3, false},
               {-1, 0, 4, 4, false},  {0, -1, 4, 4, false},   {2, 4, 5, 4, false},
               {0, 0, 4, kH + 1, false}, {5, 3, 9, 8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1);
    GuardBuffer dst(c.ok ? static_cast<size_t>(c.x1 - c.x0) * (c.y1 - c.y0) : 0);
    EXPECT_EQ(cropImage(nullptr, dst.data(), c.x0, c.y0, c.x1, c.y1, src.data(), kW, kH), c.ok);
    if (!c.ok) continue;
    const int w = c.x1 - c.x0;
    for (int y = c.y0; y < c.y1; ++y) {
      for (int x = c.x0; x < c.x1; ++x) {
        ASSERT_EQ(dst.data()[(y - c.y0) * w + x - c.x0], src[y * kW + x]);
      }
    }
  }
}

TEST(CopyPlaneStrided, CopiesRowsBetweenStrides) {
  const auto src = makeNoise(10, 4, 3, 5);  // 4 rows of stride 10 pixels
  // Three full strides of 21 bytes plus 18 for the last row, 81 in all: a copy that wrote a full
  // stride for the last row would not fit.
  GuardBuffer dst(7 * 3 * 3 + 6 * 3);       // stride 7, last row only 6 pixels wide
  dst.fill(0xEE);
  copyPlaneStrided(src.data(), dst.data(), 6, 4, 3, 10, 7);
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 18; ++i) ASSERT_EQ(dst.data()[r * 21 + i], src[r * 30 + i]);
    // Byte 18 is the first of the 3-byte gap after a row and must keep the 0xEE fill. The last row
    // has no gap in the buffer.
    if (r < 3) {
      EXPECT_EQ(dst.data()[r * 21 + 18], 0xEE);
    }
  }
  GuardBuffer packed(src.size());
  // Width equal to both strides takes the single-copy path.
  copyPlaneStrided(src.data(), packed.data(), 10, 4, 3, 10, 10);
  EXPECT_EQ(std::vector<uint8_t>(packed.data(), packed.data() + src.size()), src);
}

TEST(CropBilinear, InterpolatesAndRefusesBadPositions) {
  const uint8_t pair[4] = {10, 20, 10, 20};  // 2 x 2
  uint8_t out = 0;
  // 0.5 x 10 + 0.5 x 20 + 0.5 = 15.5, truncated to 15. The second row must exist although its
  // weight is 0.
  ASSERT_TRUE(cropBilinear(pair, &out, 2, 2, 1, 1, 1, 0.5f, 0.0f));
  EXPECT_EQ(out, 15);

  constexpr int kW = 11, kH = 8;
  const auto src = makeNoise(kW, kH, 3, 9);
  GuardBuffer dst(4 * 3 * 3);
  ASSERT_TRUE(cropBilinear(src.data(), dst.data(), kW, kH, 3, 4, 3, 6.0f, 4.0f));
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 12; ++i) ASSERT_EQ(dst.data()[r * 12 + i], src[((4 + r) * kW + 6) * 3 + i]);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The first two end exactly at the border, 7 + 4 = 11 and 5 + 3 = 8, so the last neighbour is
  // missing. The rest are negative or not finite.
  const struct {
    float x, y;
    int w, h;
  } refused[] = {{7.0f, 0.0f, 4, 1}, {0.0f, 5.0f, 1, 3}, {-0.5f, 0.0f, 1, 1}, {0.0f, -0.1f, 1, 1},
                 {nan, 0.0f, 1, 1},  {0.0f, nan, 1, 1},  {inf, 0.0f, 1, 1},   {-inf, 0.0f, 1, 1},
                 {0.0f, inf, 1, 1}};
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    EXPECT_FALSE(cropBilinear(src.data(), dst.data(), kW, kH, 3, c.w, c.h, c.x, c.y));
  }
  // The last column that still has a right neighbour is accepted.
  EXPECT_TRUE(cropBilinear(src.data(), dst.data(), kW, kH, 3, 4, 1, 6.5f, 6.5f));
}

TEST(PasteIntoCanvas, ReplicatesBorders) {
  const uint8_t src[4] = {1, 2, 3, 4};
  uint8_t canvas[16];
  ASSERT_TRUE(pasteIntoCanvas(src, 2, 2, 1, canvas, 4, 4));
  const uint8_t expected[16] = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(canvas[i], expected[i]) << i;

  GuardBuffer wide(6 * 5);
  ASSERT_TRUE(pasteIntoCanvas(src, 2, 2, 2, wide.data(), 6, 5));
  // Canvas rows 0 to 4 take source rows 0, 0, 0, 1, 1: the top margin is 2 rows, the bottom one 1.
  const uint8_t row0[6] = {1, 1, 1, 2, 2, 2}, row4[6] = {3, 3, 3, 4, 4, 4};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(wide.data()[i], row0[i]);
    EXPECT_EQ(wide.data()[24 + i], row4[i]);
  }
  EXPECT_FALSE(pasteIntoCanvas(src, 2, 2, 3, canvas, 4, 4));
  EXPECT_FALSE(pasteIntoCanvas(src, 2, 2, 1, canvas, 4, 2));
  EXPECT_FALSE(pasteIntoCanvas(src, 2, 2, -1, canvas, 4, 4));
}

TEST(ThresholdInPlace, SplitsAtThresholdUpToTheLastByte) {
  // Lengths just below, at and above multiples of 16 exercise the block loop, the scalar tail and
  // both together.
  for (int n : {1, 15, 16, 17, 127, 128, 129, 300}) {
    SCOPED_TRACE(n);
    GuardBuffer buf(static_cast<size_t>(n));
    // Steps of the odd number 37 reach all 256 byte values within 256 entries, so n = 300 covers
    // each one.
    for (int i = 0; i < n; ++i) buf.data()[i] = static_cast<uint8_t>(i * 37 + 127);
    std::vector<uint8_t> expect(buf.data(), buf.data() + n);
    thresholdInPlaceReference(expect.data(), expect.size(), 128, 200);
    ASSERT_TRUE(thresholdInPlace(buf.data(), n, 1, 128, 200));
    EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + n), expect);
  }
  uint8_t pair[2] = {127, 128};
  ASSERT_TRUE(thresholdInPlace(pair, 2, 1, 128, 255));
  EXPECT_EQ(pair[0], 0);
  EXPECT_EQ(pair[1], 255);
  EXPECT_FALSE(thresholdInPlace(nullptr, 2, 1, 1, 1));
  // -2 x -1 would give a plausible count of 2, so the signs must be tested singly.
  EXPECT_FALSE(thresholdInPlace(pair, -2, -1, 1, 1));
  EXPECT_TRUE(thresholdInPlace(pair, 0, 5, 1, 1));
}

TEST(FillImage, WritesLowByte) {
  GuardBuffer buf(12);
  fillImage(buf.data(), 4, 3, 0x1AB);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(buf.data()[i], 0xAB);
  fillImage(buf.data(), -4, 3, 0);
  EXPECT_EQ(buf.data()[0], 0xAB);
}

TEST(MaxScaleRatio, TakesTheLargerQuotient) {
  EXPECT_EQ(maxScaleRatio(nullptr, 640, 480, 320, 120), 4.0f);
  EXPECT_EQ(maxScaleRatio(nullptr, 9, 1, 3, 2), 3.0f);
}

TEST(ReflectCoordinates, FoldsIntoTheImage) {
  struct {
    float v, expect;
  } width10[] = {{-2, 2}, {9, 8}, {12, 5}, {0, 0}, {8.5f, 8.5f}, {-9, 8}, {17, 0}};
  for (const auto& c : width10) {
    float x = c.v, y = 0;
    reflectCoordinates(nullptr, &x, &y, 10, 5);
    EXPECT_EQ(x, c.expect) << c.v;
  }
  // Any position, any size: the result lies in [0, n).
  const float inf = std::numeric_limits<float>::infinity();
  const float probes[] = {-1e30f, -100.5f, -3, -1, -0.25f, 0, 0.75f, 1, 2, 2.5f, 3, 7, 19.9f,
                          100, 1e30f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  // Sizes start at 1, where there is nothing to mirror and the result is 0.
  for (int n = 1; n <= 12; ++n) {
    for (float p : probes) {
      float x = p, y = p;
      reflectCoordinates(nullptr, &x, &y, n, n);
      // NaN fails both comparisons, so a NaN result fails the test as well.
      EXPECT_TRUE(x >= 0.0f && x < static_cast<float>(n)) << "n " << n << " v " << p << " -> " << x;
    }
  }
}

}  // namespace
}  // namespace vizar
