/*
 * Checks both pyramid reductions against results obtained another way: pixels worked out by hand,
 * block means recomputed one by one, and a plain scalar resampler used as the reference. Sources
 * are small literals, ramps or seeded pseudo-random bytes, and several outputs go into guard
 * buffers of exactly the destination's size. Comparisons are exact, so a pixel that is off by one
 * grey level fails.
 */
#include "grip/level_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace {

using grip::halveLevel;
using grip::resizeLevel;
using testing_support::GuardBuffer;

TEST(LevelImage, HalvingAveragesTwoByTwoBlocksTruncating) {
  std::vector<uint8_t> src(10 * 8, 0);
  src[0] = 1;
  src[1] = 2;
  src[10] = 3;
  src[11] = 3;
  // The fill value 99 makes a pixel that was not written visible: dst[1] has to become 0. The
  // first block sums to 1 + 2 + 3 + 3 = 9, and 9 >> 2 is 2.
  std::vector<uint8_t> dst(5 * 4, 99);
  halveLevel(dst.data(), 5, 4, 5, src.data(), 10, 8, 10);
  EXPECT_EQ(dst[0], 2);
  EXPECT_EQ(dst[1], 0);
}

TEST(LevelImage, HalvingMatchesBlockMeansOnOddWidthsAndPitches) {
  platform::crtSrand(11);
  for (int32_t w : {1, 3, 7, 8, 9, 17, 33}) {
    const int32_t h = 5;
    // Three padding bytes end each source row and are random too, so stepping by the width instead
    // of the pitch picks up wrong pixels.
    const int32_t srcPitch = 2 * w + 3;
    std::vector<uint8_t> src(static_cast<size_t>(srcPitch) * 2 * h);
    for (auto& p : src) p = static_cast<uint8_t>(platform::crtRand() & 255);
    GuardBuffer dst(static_cast<size_t>(w) * h);
    halveLevel(dst.data(), w, h, w, src.data(), 2 * w, 2 * h, srcPitch);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* a = &src[static_cast<size_t>(2 * y) * srcPitch + 2 * x];
        const int expected = (a[0] + a[1] + a[srcPitch] + a[srcPitch + 1]) >> 2;
        ASSERT_EQ(dst.data()[y * w + x], expected) << w << " " << x << "," << y;
      }
    }
  }
}

// Halving 9 pixels to 5 is not exact, since 2 x 5 is 10, so halveLevel has to take the resizeLevel
// path and give identical bytes. The ramp peaks at 80 * 3 = 240 and does not wrap.
TEST(LevelImage, HalvingSizesThatAreNotDoubleResamplesBilinearly) {
  std::vector<uint8_t> src(81);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> halved(25), resized(25);
  halveLevel(halved.data(), 5, 5, 5, src.data(), 9, 9, 9);
  resizeLevel(resized.data(), 5, 5, 5, src.data(), 9, 9, 9);
  EXPECT_EQ(halved, resized);
}

// The two weights of each direction sum to 1024, so a constant image gains a factor of exactly
// 2^20 that the final shift removes; 173 must come back unchanged at every width.
TEST(LevelImage, ResizeKeepsConstantsAndPinsTheFarEdge) {
  for (int32_t dw : {1, 2, 5, 13, 16}) {
    std::vector<uint8_t> src(16 * 12, 173);
    GuardBuffer dst(static_cast<size_t>(dw) * 9);
    resizeLevel(dst.data(), dw, 9, dw, src.data(), 16, 12, 16);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst.data()[i], 173) << dw;
  }
  // 1:1 along x: the last column blends the last two with weights 1023:1.
  std::vector<uint8_t> src = {0, 0, 0, 255, 0, 0, 0, 255};
  std::vector<uint8_t> dst(8);
  resizeLevel(dst.data(), 4, 2, 4, src.data(), 4, 2, 4);
  // 255 * 1023 / 1024 is 254.75, which truncates to 254. Both rows are equal, so the vertical
  // weights do not matter.
  EXPECT_EQ(dst[3], (255u * 1023u * 1024u) >> 20);
  EXPECT_EQ(dst[0], 0);
}

TEST(LevelImage, ResizeFollowsTheFixedPointFormula) {
  // 6 -> 4 columns: step 1536, source positions 256, 1792, 3328, 4864.
  std::vector<uint8_t> src = {0, 100, 200, 40, 80, 120, 0, 100, 200, 40, 80, 120};
  std::vector<uint8_t> dst(8);
  resizeLevel(dst.data(), 4, 2, 4, src.data(), 6, 2, 6);
  // Both source rows are the same, so the vertical pass amounts to a factor of 1024. Position 1792
  // is column 1 plus 768/1024, which blends 100 and 200 to 175.
  auto blend = [](uint32_t a, uint32_t b, uint32_t w) { return ((a * (1024 - w) + b * w) * 1024) >> 20; };
  EXPECT_EQ(dst[0], blend(0, 100, 256));
  EXPECT_EQ(dst[1], blend(100, 200, 768));
  EXPECT_EQ(dst[2], blend(40, 80, 256));
  EXPECT_EQ(dst[3], blend(80, 120, 768));
}

// The definition: columns first, one output pixel at a time.
void referenceResize(uint8_t* dst, int32_t dw, int32_t dh, const uint8_t* src, int32_t sw, int32_t sh,
                     int32_t pitch) {
  const int32_t stepX = sw * 1024 / dw, stepY = sh * 1024 / dh;
  // Maps an output index to a source position in 1/1024 pixels, taken at pixel centres. Past the
  // far limit it returns (size - 2) * 1024 + 1023, so the neighbour at index + 1 is still the last
  // pixel.
  auto tap = [](int32_t i, int32_t step, int32_t size) {
    const int32_t t = i * step + (step >> 1);
    return t >= size * 1024 - 512 ? size * 1024 - 1025 : t - 512;
  };
  for (int32_t j = 0; j < dh; ++j) {
    const int32_t py = tap(j, stepY, sh), y0 = py >> 10;
    const uint32_t wy = py & 1023;
    for (int32_t i = 0; i < dw; ++i) {
      const int32_t px = tap(i, stepX, sw), x0 = px >> 10;
      const uint32_t wx = px & 1023;
      const uint8_t* a = src + y0 * pitch + x0;
      const uint32_t top = a[0] * (1024 - wx) + a[1] * wx;
      const uint32_t bottom = a[pitch] * (1024 - wx) + a[pitch + 1] * wx;
      // The largest sum is 255 * 2^20, which fits 32 bits, and truncation happens once, after both
      // directions.
      dst[j * dw + i] = static_cast<uint8_t>((top * (1024 - wy) + bottom * wy) >> 20);
    }
  }
}

TEST(LevelImage, ResizeEqualsTheDefinitionOnManySizes) {
  platform::crtSrand(12);
  const int32_t sizes[][4] = {{2, 2, 1, 1},     {7, 5, 6, 3},     {640, 480, 538, 403}, {320, 240, 269, 201},
                              {33, 17, 17, 9},  {1500, 9, 751, 9}, {3000, 4, 1600, 3},  {99, 99, 50, 50}};
  for (const auto& s : sizes) {
    const int32_t sw = s[0], sh = s[1], dw = s[2], dh = s[3], pitch = sw + 5;
    // The last row has no padding, so the buffer ends with the last source pixel and leaves no
    // slack for wide reads beyond it.
    GuardBuffer src(static_cast<size_t>(pitch) * (sh - 1) + sw);
    for (size_t i = 0; i < src.size(); ++i) src.data()[i] = static_cast<uint8_t>(platform::crtRand() & 255);
    GuardBuffer dst(static_cast<size_t>(dw) * dh);
    std::vector<uint8_t> expected(static_cast<size_t>(dw) * dh);
    resizeLevel(dst.data(), dw, dh, dw, src.data(), sw, sh, pitch);
    referenceResize(expected.data(), dw, dh, src.data(), sw, sh, pitch);
    ASSERT_EQ(std::vector<uint8_t>(dst.data(), dst.data() + dst.size()), expected) << sw << "x" << sh;
  }
}

}  // namespace
