/*
 * Checks single passes byte for byte against referenceStep, a plain loop, and large reductions
 * against chainOfSteps, which strings such passes together. Whole resizes are also held to a float
 * reference, hand-worked values, uniform pictures and the sizes of the scratch block. Tests share
 * the crtRand sequence and the module-wide scratch block, so a test that reserves the block has to
 * release it before the next one starts.
 */
#include "vizar/core/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

// One pass written out pixel by pixel.
void referenceStep(uint8_t* dst, int dw, int dh, int dstStride, const uint8_t* src, int sw, int sh, int srcStride,
                   int ch) {
  // Both axes must halve exactly: 640 x 401 to 320 x 200 falls through to the interpolation below.
  if (sw == 2 * dw && sh == 2 * dh) {
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x)
        for (int c = 0; c < ch; ++c) {
          auto p = [&](int xx, int yy) { return src[yy * srcStride + xx * ch + c]; };
          dst[y * dstStride + x * ch + c] =
              static_cast<uint8_t>((p(2 * x, 2 * y) + p(2 * x + 1, 2 * y) + p(2 * x, 2 * y + 1) + p(2 * x + 1, 2 * y + 1) + 2) >> 2);
        }
    return;
  }
  // (i + 0.5) size / d - 0.5 in 1/1024 pixels, rounded to nearest.
  auto position = [](int i, int size, int d) {
    // Adding d before dividing by 2d rounds to nearest. With size 3 and d 2, i = 1 gives (3 * 3 *
    // 1024 + 2) / 4 = 2304; less 512 that is 1792, or column 1 with weight 768, position 1.75.
    const int64_t f = ((2 * int64_t{i} + 1) * size * 1024 + d) / (2 * int64_t{d});
    // Positions left of the first centre clamp to 0. The upper limit is index size - 2 with weight
    // 1023, which keeps the neighbour at index + 1 inside the source. This needs a size of at
    // least 2, which the callers below keep to.
    return static_cast<int>(f < 512 ? 0 : std::min<int64_t>(f - 512, int64_t{size} * 1024 - 1025));
  };
  for (int y = 0; y < dh; ++y) {
    const int py = position(y, sh, dh), iy = py >> 10, wy = py & 1023;
    for (int x = 0; x < dw; ++x) {
      const int px = position(x, sw, dw), ix = px >> 10, wx = px & 1023;
      // Each product drops its fraction, so the four weights sum to 1024 or 1022. At 1022 even a
      // value of 255 loses just 510 / 1024, under half a level, and the + 512 below rounds it back
      // to 255.
      const int w00 = ((1024 - wx) * (1024 - wy)) >> 10, w10 = (wx * (1024 - wy)) >> 10;
      const int w01 = ((1024 - wx) * wy) >> 10, w11 = (wx * wy) >> 10;
      for (int c = 0; c < ch; ++c) {
        auto p = [&](int xx, int yy) { return src[yy * srcStride + xx * ch + c]; };
        dst[y * dstStride + x * ch + c] = static_cast<uint8_t>(
            (w00 * p(ix, iy) + w10 * p(ix + 1, iy) + w01 * p(ix, iy + 1) + w11 * p(ix + 1, iy + 1) + 512) >> 10);
      }
    }
  }
}

// Takes one draw per byte from the sequence that also picks the trial sizes, so an added or moved
// draw changes the sizes and pixels of later trials.
std::vector<uint8_t> randomImage(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(platform::crtRand() >> 22);
  return v;
}

TEST(ResizeStep, MatchesPixelDefinitionOnGuardedBuffers) {
  platform::crtSrand(41);
  for (int trial = 0; trial < 150; ++trial) {
    // trial % 3 picks the mix: 0 is a one-channel exact halving, 1 one channel at free sizes, 2
    // three channels at free sizes.
    const int ch = trial % 3 == 2 ? 3 : 1;
    const int sw = 2 + static_cast<int>(platform::crtRand() % 70);
    const int sh = 2 + static_cast<int>(platform::crtRand() % 20);
    // Every third trial halves exactly so the box path sees odd widths too.
    const int dw = trial % 3 == 0 ? std::max(1, sw / 2) : 1 + static_cast<int>(platform::crtRand() % 70);
    const int dh = trial % 3 == 0 ? std::max(1, sh / 2) : 1 + static_cast<int>(platform::crtRand() % 20);
    // The halving trials trim the source to twice the destination: sw = 37 gives dw = 18 and a
    // source 36 wide.
    const int srcW = trial % 3 == 0 ? 2 * dw : sw, srcH = trial % 3 == 0 ? 2 * dh : sh;
    GuardBuffer src(static_cast<size_t>(srcW) * srcH * ch), dst(static_cast<size_t>(dw) * dh * ch);
    const auto pixels = randomImage(src.size());
    std::memcpy(src.data(), pixels.data(), pixels.size());
    std::vector<uint8_t> expected(dst.size());
    referenceStep(expected.data(), dw, dh, dw * ch, src.data(), srcW, srcH, srcW * ch, ch);
    resizeStep(dst.data(), dw, dh, dw * ch, src.data(), srcW, srcH, srcW * ch, ch);
    ASSERT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0)
        << srcW << "x" << srcH << " -> " << dw << "x" << dh << " ch " << ch;
  }
}

TEST(ResizeStep, WideRowsMatchPixelDefinition) {
  // Destinations wider than the column tables the one-channel pass keeps.
  platform::crtSrand(47);
  // Source width and height, then destination width and height. The source of two columns has a
  // single pair to interpolate, so all 1031 outputs read the same two columns.
  const int sizes[][4] = {{1280, 6, 853, 4}, {600, 3, 1100, 5}, {2, 2, 1031, 3}, {1500, 2, 1499, 1}};
  for (const auto& z : sizes) {
    GuardBuffer src(static_cast<size_t>(z[0]) * z[1]), dst(static_cast<size_t>(z[2]) * z[3]);
    const auto pixels = randomImage(src.size());
    std::memcpy(src.data(), pixels.data(), pixels.size());
    std::vector<uint8_t> expected(dst.size());
    referenceStep(expected.data(), z[2], z[3], z[2], src.data(), z[0], z[1], z[0], 1);
    resizeStep(dst.data(), z[2], z[3], z[2], src.data(), z[0], z[1], z[0], 1);
    EXPECT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0) << z[0] << " -> " << z[2];
  }
}

TEST(ResizeStep, RandomWideGrayRowsMatchPixelDefinition) {
  // Scales on both sides of the shuffle-window limit, rows ending near a guard page.
  platform::crtSrand(53);
  for (int trial = 0; trial < 120; ++trial) {
    // Widths start at 2 here, and source heights too, because referenceStep reads a right and a
    // lower neighbour for each pixel.
    const int sw = 2 + static_cast<int>(platform::crtRand() % 600);
    const int dw = 1 + static_cast<int>(platform::crtRand() % 600);
    const int sh = 2 + static_cast<int>(platform::crtRand() % 3), dh = 1 + static_cast<int>(platform::crtRand() % 3);
    GuardBuffer src(static_cast<size_t>(sw) * sh), dst(static_cast<size_t>(dw) * dh);
    const auto pixels = randomImage(src.size());
    std::memcpy(src.data(), pixels.data(), pixels.size());
    std::vector<uint8_t> expected(dst.size());
    referenceStep(expected.data(), dw, dh, dw, src.data(), sw, sh, sw, 1);
    resizeStep(dst.data(), dw, dh, dw, src.data(), sw, sh, sw, 1);
    ASSERT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0) << sw << " -> " << dw;
  }
}

// Pixel centres land on pixel centres across the whole row: against a float
// centre-to-centre bilinear reference the fixed-point pass differs by at most
// one grey level, also in the last columns of odd ratios.
TEST(ResizeImage, CentresMapOntoCentresAcrossTheRow) {
  platform::crtSrand(53);
  // No axis shrinks by more than two, so each case takes one pass; a chain of halvings would not
  // match a single bilinear reference.
  const int sizes[][4] = {{1280, 800, 853, 533}, {640, 480, 426, 320}, {1280, 16, 1279, 15},
                          {97, 61, 160, 100}, {853, 9, 1280, 13}, {3, 3, 1000, 7}};
  for (const auto& z : sizes) {
    const int sw = z[0], sh = z[1], dw = z[2], dh = z[3];
    const auto src = randomImage(static_cast<size_t>(sw) * sh);
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh);
    ASSERT_TRUE(resizeGray(src.data(), sw, sh, out.data(), dw, dh));
    auto centre = [](int i, int size, int d) {
      // For 1280 to 853 the last column, 852, maps to 1278.75. Without the two half-pixel terms it
      // would map to about 1278.50, and the error would vary along the row.
      const double p = (i + 0.5) * size / d - 0.5;
      return std::min(std::max(p, 0.0), size - 1.0);
    };
    int worst = 0;
    for (int y = 0; y < dh; ++y) {
      const double py = centre(y, sh, dh);
      // A position clamped to the last row becomes index sh - 2 with a fraction of 1, so the row
      // below still exists. Columns do the same.
      const int iy = std::min(static_cast<int>(py), sh - 2 < 0 ? 0 : sh - 2);
      const int iy1 = std::min(iy + 1, sh - 1);
      const double fy = py - iy;
      for (int x = 0; x < dw; ++x) {
        const double px = centre(x, sw, dw);
        const int ix = std::min(static_cast<int>(px), sw - 2 < 0 ? 0 : sw - 2);
        const int ix1 = std::min(ix + 1, sw - 1);
        const double fx = px - ix;
        auto p = [&](int xx, int yy) { return double(src[static_cast<size_t>(yy) * sw + xx]); };
        const double v = (1 - fy) * ((1 - fx) * p(ix, iy) + fx * p(ix1, iy)) + fy * ((1 - fx) * p(ix, iy1) + fx * p(ix1, iy1));
        // The fixed-point pass rounds positions to 1/1024 pixel and drops weight fractions, so its
        // result can round to the level next to the float one.
        const int d = std::abs(static_cast<int>(std::lround(v)) - out[static_cast<size_t>(y) * dw + x]);
        worst = std::max(worst, d);
      }
    }
    EXPECT_LE(worst, 1) << sw << "x" << sh << " -> " << dw << "x" << dh;
  }
}

TEST(ResizeImage, KnownValues) {
  const uint8_t square[4] = {10, 20, 30, 40};
  uint8_t out[9];
  ASSERT_TRUE(resizeGray(square, 2, 2, out, 3, 3));
  const uint8_t expected3[9] = {10, 15, 20, 20, 25, 30, 30, 35, 40};
  EXPECT_EQ(std::memcmp(out, expected3, 9), 0);

  const uint8_t rows3[6] = {0, 100, 200, 0, 100, 200};
  // The two outputs sit at columns 0.25 and 1.75: a quarter of 100 is 25, and 100 plus three
  // quarters of 100 is 175.
  ASSERT_TRUE(resizeGray(rows3, 3, 2, out, 2, 1));
  EXPECT_EQ(out[0], 25);
  EXPECT_EQ(out[1], 175);

  const uint8_t rows2[4] = {0, 255, 0, 255};
  // The inner outputs sit at 0.25 and 0.75: 63.75 rounds to 64 and 191.25 to 191. The outer two
  // clamp to the edges.
  ASSERT_TRUE(resizeGray(rows2, 2, 2, out, 4, 1));
  const uint8_t expected4[4] = {0, 64, 191, 255};
  EXPECT_EQ(std::memcmp(out, expected4, 4), 0);

  const uint8_t box[16] = {1, 2, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The first block sums to 6, so (6 + 2) >> 2 = 2: a mean of 1.5 rounds up.
  ASSERT_TRUE(resizeGray(box, 4, 4, out, 2, 2));
  EXPECT_EQ(out[0], 2);
}

TEST(ResizeImage, UniformStaysUniform) {
  const std::vector<uint8_t> flat(37 * 23 * 3, 201);
  // Widths 18 and 19 lie on either side of half of 37: 19 takes one pass, while 18 first halves to
  // 19. Any loss of brightness in a pass would add up over the longer chains.
  for (int dw : {1, 2, 5, 18, 19, 37, 60, 111}) {
    for (int dh : {1, 3, 11, 23, 40}) {
      std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 3, 0);
      ASSERT_TRUE(resizeRgb(flat.data(), 37, 23, out.data(), dw, dh));
      for (uint8_t v : out) ASSERT_EQ(v, 201) << dw << "x" << dh;
      ASSERT_TRUE(resizeGray(flat.data(), 37, 23, out.data(), dw, dh));
      for (int i = 0; i < dw * dh; ++i) ASSERT_EQ(out[i], 201) << dw << "x" << dh;
    }
  }
}

TEST(ResizeImage, EqualSizesCopyRowsWithBothStrides) {
  const auto src = randomImage(6 * 10);
  std::vector<uint8_t> dst(4 * 12, 9);
  // Three pixels of two channels fill 6 bytes of each row; bytes 6 to 11 of a destination row are
  // padding and must keep the 9.
  ASSERT_TRUE(resizeImage(dst.data(), 3, 4, 12, src.data(), 3, 4, 10, 2));
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(std::memcmp(dst.data() + y * 12, src.data() + y * 10, 6), 0);
    for (int x = 6; x < 12; ++x) EXPECT_EQ(dst[y * 12 + x], 9);
  }
}

// The passes a reduction takes, replayed by hand with resizeStep.
std::vector<uint8_t> chainOfSteps(const std::vector<uint8_t>& src, const std::vector<std::pair<int, int>>& sizes,
                                  int ch) {
  std::vector<uint8_t> current = src;
  // sizes[0] describes src itself; each later entry is the packed output of one pass and the input
  // of the next.
  for (size_t i = 1; i < sizes.size(); ++i) {
    std::vector<uint8_t> next(static_cast<size_t>(sizes[i].first) * sizes[i].second * ch);
    resizeStep(next.data(), sizes[i].first, sizes[i].second, sizes[i].first * ch, current.data(), sizes[i - 1].first,
               sizes[i - 1].second, sizes[i - 1].first * ch, ch);
    current = std::move(next);
  }
  return current;
}

TEST(ResizeImage, LargeReductionsHalveThenFinishWithOnePass) {
  platform::crtSrand(43);
  const auto big = randomImage(1280 * 800);
  struct Case {
    std::vector<std::pair<int, int>> passes;
  };
  // An axis more than twice its target halves, rounding up; any other axis goes to its target at
  // once. So 641 to 320 passes through 321, and 100 columns widen to 200 in the first pass while
  // 1000 rows go to 500, 250, 125 and then 100.
  const Case cases[] = {
      {{{1280, 800}, {640, 400}, {320, 200}, {160, 100}, {100, 60}}},
      {{{1280, 800}, {640, 400}, {320, 200}, {160, 100}}},
      {{{1280, 800}, {640, 400}}},
      {{{641, 400}, {321, 200}, {320, 200}}},
      {{{100, 1000}, {200, 500}, {200, 250}, {200, 125}, {200, 100}}},
  };
  for (const Case& c : cases) {
    const auto [sw, sh] = c.passes.front();
    const auto [dw, dh] = c.passes.back();
    const std::vector<uint8_t> src(big.begin(), big.begin() + sw * sh);
    const auto expected = chainOfSteps(src, c.passes, 1);
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh);
    ASSERT_TRUE(resizeGray(src.data(), sw, sh, out.data(), dw, dh));
    EXPECT_EQ(out, expected) << sw << "x" << sh << " -> " << dw << "x" << dh;

    // The same bytes through a reserved module-wide block, one that is far
    // too small (the resize must not overrun it) and none.
    ASSERT_TRUE(reserveResizeScratch(sw, sh, 1));
    std::fill(out.begin(), out.end(), 0);
    ASSERT_TRUE(resizeGray(src.data(), sw, sh, out.data(), dw, dh));
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(reserveResizeScratch(4, 4, 1));
    std::fill(out.begin(), out.end(), 0);
    ASSERT_TRUE(resizeGray(src.data(), sw, sh, out.data(), dw, dh));
    EXPECT_EQ(out, expected);
    // Leaves no block held, so the next case starts with its own scratch and ResizeScratch finds a
    // size of 0.
    releaseResizeScratch();
  }
  // An rgb reduction takes the same passes, every channel alike: the width
  // still needs halving after the height is done.
  const std::vector<uint8_t> rgb(big.begin(), big.begin() + 90 * 40 * 3);
  // After the first pass 45 columns are still more than twice 20, so they halve to 23 while the 20
  // rows go straight to 10.
  const auto expectedRgb = chainOfSteps(rgb, {{90, 40}, {45, 20}, {23, 10}, {20, 10}}, 3);
  std::vector<uint8_t> outRgb(20 * 10 * 3);
  ASSERT_TRUE(resizeRgb(rgb.data(), 90, 40, outRgb.data(), 20, 10));
  EXPECT_EQ(outRgb, expectedRgb);
}

TEST(ResizeScratch, ReserveReleaseAndSize) {
  EXPECT_EQ(resizeScratchSize(), 0u);
  ASSERT_TRUE(reserveResizeScratch(1280, 800, 1));
  // Room for the first two halvings only; the smaller images after them have to reuse it.
  EXPECT_EQ(resizeScratchSize(), 640u * 400u + 320u * 200u);
  ASSERT_TRUE(reserveResizeScratch(641, 401, 3));
  // Odd sizes round up at each halving, 641 to 321 to 161, and the new block replaces the old one
  // instead of adding to it.
  EXPECT_EQ(resizeScratchSize(), (321u * 201u + 161u * 101u) * 3u);
  releaseResizeScratch();
  EXPECT_EQ(resizeScratchSize(), 0u);
  releaseResizeScratch();
  EXPECT_EQ(resizeScratchSize(), 0u);
}

TEST(ResizeStep, DegenerateSizesReadOnlyTheSource) {
  // A one-column and a one-row source on guard pages (before and after).
  for (bool before : {false, true}) {
    GuardBuffer column(5, before), row(5, before);
    for (int i = 0; i < 5; ++i) column.data()[i] = row.data()[i] = static_cast<uint8_t>(40 * i);
    std::vector<uint8_t> out(4 * 10);
    resizeStep(out.data(), 4, 10, 4, column.data(), 1, 5, 1, 1);
    for (int y = 0; y < 10; ++y)
      for (int x = 1; x < 4; ++x) EXPECT_EQ(out[y * 4 + x], out[y * 4]) << x << "," << y;
    EXPECT_EQ(out[0], 0);
    // The last output row maps beyond the last source centre and clamps to it, 40 * 4 = 160.
    EXPECT_EQ(out[39], 160);
    resizeStep(out.data(), 10, 4, 10, row.data(), 5, 1, 5, 1);
    for (int x = 0; x < 10; ++x) EXPECT_EQ(out[30 + x], out[x]) << x;
    EXPECT_EQ(out[9], 160);
  }
  // One byte is the destination of all five calls below. Pixels of 1 to 4 cannot blend to 7, so a
  // pixel written to it would show.
  uint8_t untouched = 7;
  const uint8_t px[4] = {1, 2, 3, 4};
  resizeStep(&untouched, 0, 5, 0, px, 2, 2, 2, 1);
  resizeStep(&untouched, 5, 0, 5, px, 2, 2, 2, 1);
  EXPECT_TRUE(resizeGray(px, 2, 2, &untouched, 0, 0));
  EXPECT_FALSE(resizeGray(px, 0, 2, &untouched, 1, 1));
  EXPECT_FALSE(resizeGray(px, 2, 2, &untouched, -1, 1));
  EXPECT_EQ(untouched, 7);
}

#if !defined(VL_SANITIZE)
// Sanitizer runtimes by default abort on a request this large instead of returning null, so the
// failure path cannot be reached under them.
TEST(ResizeImage, ScratchAllocationFailureLeavesDestinationUnwritten) {
  // The first halving image of this source cannot exist (about 2^60 bytes);
  // the source is never read because the scratch is taken first.
  uint8_t dst[4] = {9, 9, 9, 9};
  const uint8_t src[1] = {0};
  EXPECT_FALSE(resizeImage(dst, 2, 2, 2, src, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 1));
  for (uint8_t v : dst) EXPECT_EQ(v, 9);
}
#endif

}  // namespace
}  // namespace vizar
