/*
 * Checks the gradient products against hand-computed values, the written-out formula and a
 * reference kernel. Image and plane sizes differ in stride, width and height so that mixing up the
 * two row layouts, reading past the last row or writing to the border shows up.
 */
#include "vizar/core/gradient_products.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/guard_buffer.h"
#include "testing/kernel_reference.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

TEST(GradientProducts, ExtremeStepsAndUntouchedBorders) {
  // A 0/255 vertical edge gives gx = (255 - 0 + 1) >> 1 = 128 one way and
  // (0 - 255 + 1) >> 1 = -127 the other: the full range still fits 16 bits.
  const int w = 5, h = 4, stride = 7;
  // The last row carries no padding, so the buffer ends exactly at the last pixel: 7 * 3 + 5 = 26
  // bytes.
  GuardBuffer image(static_cast<size_t>(stride) * (h - 1) + w);
  image.fill(0);
  for (int y = 0; y < h; ++y) image.data()[y * stride + 0] = 255;
  for (int y = 0; y < h; ++y) image.data()[y * stride + 4] = 255;
  std::vector<int16_t> ixx(w * h, 7), iyy(w * h, 7), ixy(w * h, 7);
  gradientProducts(image.data(), ixx.data(), iyy.data(), ixy.data(), stride, w, h);
  EXPECT_EQ(ixx[1 * w + 1], 128 * 128);
  EXPECT_EQ(ixx[1 * w + 3], 127 * 127);
  // Column 2 has 0 on both sides, and (0 + 1) >> 1 is 0, so the rounding term adds no false
  // gradient to flat areas.
  EXPECT_EQ(ixx[1 * w + 2], 0);
  EXPECT_EQ(iyy[1 * w + 1], 0);
  EXPECT_EQ(ixy[2 * w + 3], 0);
  for (int x = 0; x < w; ++x) {
    EXPECT_EQ(ixx[x], 7);
    EXPECT_EQ(ixx[(h - 1) * w + x], 7);
  }
  EXPECT_EQ(ixx[1 * w + 0], 7);
  EXPECT_EQ(ixx[1 * w + 4], 7);
}

// The largest pixel is 8 * 13 + 5 * 29 = 249, so the ramp never wraps. Everywhere gx = (-26 + 1)
// >> 1 = -13 and gy = (-58 + 1) >> 1 = -29, giving Ixy = 377. At width 9 only the scalar loop
// runs.
TEST(GradientProducts, MatchesTheFormulaOnADiagonalRamp) {
  const int w = 9, h = 6;
  std::vector<uint8_t> image(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image[y * w + x] = static_cast<uint8_t>(x * 13 + y * 29);
  std::vector<int16_t> ixx(w * h), iyy(w * h), ixy(w * h);
  computeGradientProducts(image.data(), ixx.data(), iyy.data(), ixy.data(), w, w, h);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      const int gx = (image[y * w + x - 1] - image[y * w + x + 1] + 1) >> 1;
      const int gy = (image[(y - 1) * w + x] - image[(y + 1) * w + x] + 1) >> 1;
      EXPECT_EQ(ixy[y * w + x], gx * gy) << x << "," << y;
      EXPECT_EQ(iyy[y * w + x], gy * gy);
    }
}

TEST(GradientProducts, VectorLoopEqualsTheDefinitionOnGuardedBuffers) {
  uint32_t seed = 12345;
  // Widths 3 to 9 stay scalar, 10 is the first with a vector step, and 41 takes four steps with
  // seven columns left over. The stride adds 0 to 2 bytes of padding.
  for (int w = 3; w <= 41; w += 1) {
    for (int h : {3, 4, 9}) {
      const int stride = w + (w % 3);
      GuardBuffer image(static_cast<size_t>(stride) * (h - 1) + w);
      for (size_t i = 0; i < image.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        image.data()[i] = static_cast<uint8_t>(seed >> 24);
      }
      const size_t n = static_cast<size_t>(w) * h;
      GuardBuffer fast(n * 6), slow(n * 6);
      // Both buffers start with the same bytes, so the comparison of all three planes (n values of
      // 2 bytes each) covers the unwritten borders too.
      fast.fill(0x5A);
      slow.fill(0x5A);
      int16_t* f = fast.as<int16_t>();
      int16_t* s = slow.as<int16_t>();
      computeGradientProducts(image.data(), f, f + n, f + 2 * n, stride, w, h);
      reference::computeGradientProducts(image.data(), s, s + n, s + 2 * n, stride, w, h);
      ASSERT_EQ(0, std::memcmp(fast.data(), slow.data(), n * 6)) << w << "x" << h;
    }
  }
}

TEST(GradientProducts, ShortImagesWriteNothing) {
  const uint8_t image[8] = {1, 200, 3, 90, 5, 60, 7, 8};
  int16_t planes[3][8] = {};
  // The same eight bytes are read as 4 x 2 and then as 2 x 4, so each dimension in turn is below
  // 3.
  computeGradientProducts(image, planes[0], planes[1], planes[2], 4, 4, 2);
  computeGradientProducts(image, planes[0], planes[1], planes[2], 2, 2, 4);
  for (auto& p : planes)
    for (int16_t v : p) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace vizar
