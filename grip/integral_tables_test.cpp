/*
 * Checks the table builders against a slow pixel-by-pixel sum and against closed formulas on a
 * uniform image, and checks the copy helpers on a source whose values equal their indices. The
 * kind number links the builder array to the matching membership rule in bruteForce: 0 upright, 1
 * opening left, 2 opening upwards.
 */
#include "grip/integral_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/crt_random.h"

namespace {

using grip::buildIntegralImage;
using grip::buildLeftTiltedIntegral;
using grip::buildTiltedIntegral;

// Draws from the shared generator without seeding it, so successive images differ; the calling
// test seeds once to make the sequence repeatable.
std::vector<uint8_t> randomImage(int32_t w, int32_t h) {
  std::vector<uint8_t> img(static_cast<size_t>(w) * h);
  for (auto& p : img) p = static_cast<uint8_t>(platform::crtRand() & 255);
  return img;
}

// The tables straight from their definitions.
int32_t bruteForce(const std::vector<uint8_t>& img, int32_t w, int32_t h, int32_t r, int32_t c, int kind) {
  // The triangle rules alone would not give zero here: for kind 1 at r = 0, c = 2, pixel (0, 0)
  // satisfies 1 <= 1 and would be counted.
  if (r == 0 || c == 0) return 0;
  uint32_t sum = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      bool in = false;
      if (kind == 0) in = y < r && x < c;
      if (kind == 1) in = x <= c - 1 && std::abs(y - (r - 1)) <= (c - 1) - x;
      if (kind == 2) in = y <= r - 1 && std::abs(x - (c - 1)) <= (r - 1) - y;
      if (in) sum += img[static_cast<size_t>(y) * w + x];
    }
  }
  return static_cast<int32_t>(sum);
}

TEST(IntegralTables, AllThreeTablesMatchTheirDefinitions) {
  platform::crtSrand(5);
  using Builder = void (*)(int32_t, int32_t, const uint8_t*, int32_t*);
  const Builder builders[] = {buildIntegralImage, buildLeftTiltedIntegral, buildTiltedIntegral};
  // One-row sizes reach the height == 1 branch of the left-tilted builder, and widths of 6 or more
  // reach the vector loop of the upward one. Tall and wide shapes clip the triangles at different
  // edges.
  const int32_t sizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {2, 2}, {5, 3}, {3, 7}, {9, 9}, {13, 6}, {6, 13}, {37, 11}};
  for (int kind = 0; kind < 3; ++kind) {
    for (const auto& s : sizes) {
      const int32_t w = s[0], h = s[1];
      if (kind == 2 && w < 2) continue;
      const std::vector<uint8_t> img = randomImage(w, h);
      // No expected sum is negative, so an entry the builder leaves unwritten, such as one in the
      // zero row or column, shows up as -1.
      std::vector<int32_t> table(static_cast<size_t>(w + 1) * (h + 1), -1);
      builders[kind](w, h, img.data(), table.data());
      for (int32_t r = 0; r <= h; ++r) {
        for (int32_t c = 0; c <= w; ++c) {
          ASSERT_EQ(table[static_cast<size_t>(r) * (w + 1) + c], bruteForce(img, w, h, r, c, kind))
              << "kind " << kind << " size " << w << "x" << h << " at " << r << "," << c;
        }
      }
    }
  }
}

TEST(IntegralTables, UniformImageGivesProductsAndTopRowRamp) {
  const int32_t w = 40, h = 30, v = 7;
  std::vector<uint8_t> img(w * h, v);
  std::vector<int32_t> plain((w + 1) * (h + 1)), tilted((w + 1) * (h + 1));
  buildIntegralImage(w, h, img.data(), plain.data());
  buildLeftTiltedIntegral(w, h, img.data(), tilted.data());
  for (int32_t r = 0; r <= h; ++r) {
    for (int32_t c = 0; c <= w; ++c) ASSERT_EQ(plain[r * (w + 1) + c], v * r * c);
  }
  // The top-row triangle from pixel (0, c - 1) holds min(j + 1, h) pixels in
  // column c - 1 - j; only a one-row image gives v x c.
  for (int32_t c = 0; c <= w; ++c) {
    int32_t pixels = 0;
    // With h = 30, c = 3 gives 1 + 2 + 3 = 6 pixels, while c = 40 gives 465 + 10 * 30 = 765
    // because columns stop growing at the image height.
    for (int32_t j = 0; j < c; ++j) pixels += std::min(j + 1, h);
    EXPECT_EQ(tilted[w + 1 + c], v * pixels) << c;
  }
  std::vector<int32_t> oneRow(2 * (w + 1));
  buildLeftTiltedIntegral(w, 1, img.data(), oneRow.data());
  for (int32_t c = 0; c <= w; ++c) EXPECT_EQ(oneRow[w + 1 + c], v * c);
}

TEST(IntegralTables, BlockCopiesMoveTheRequestedValues) {
  std::vector<int32_t> src(5 * 10);
  // With 10 values per row, a copied value names its origin: 32 is row 3, column 2.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int32_t>(i);
  std::vector<int32_t> dst(4 * 8, -1);
  grip::copyBlock32(10, 4, 3, 8, src.data(), dst.data());
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[2], 2);
  EXPECT_EQ(dst[3], -1);
  EXPECT_EQ(dst[8 * 3 + 2], 32);
  std::vector<int32_t> cols(3 * 8, -1);
  // Destination columns 3 to 5 take source columns 5 to 7, so row 2 starts with 25. The -1 checks
  // on columns 2 and 6 catch writes outside the range.
  grip::copyColumnRange32(10, 3, 2, 3, 6, 8, src.data(), cols.data());
  EXPECT_EQ(cols[2], -1);
  EXPECT_EQ(cols[3], 5);
  EXPECT_EQ(cols[5], 7);
  EXPECT_EQ(cols[6], -1);
  EXPECT_EQ(cols[8 * 2 + 3], 25);
}

}  // namespace
