/*
 * Checks the reductions against hand-worked values, against the routines in the reference
 * namespace, and against one another. Tests that use forEachSimdPath repeat the same expectations
 * inside its callback, so the row functions in use must not change a result. Several outputs start
 * with a value the reduction should not produce, which exposes pixels that were never written or
 * were written when they should not be. Allocation failures are forced through CountingAllocator.
 */
#include "vizar/core/pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/kernel_reference.h"
#include "testing/simd_paths.h"
#include "testing/synthetic_image.h"
#include "vizar/core/gaussian_blur.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::forEachSimdPath;
using testing_support::GuardBuffer;
using testing_support::guardedCopy;
using testing_support::makeConstant;
using testing_support::makeNoise;
using testing_support::Pixels;

// Copies the bytes out so that ASSERT_EQ compares pixel values rather than buffer objects.
Pixels contents(const GuardBuffer& b) { return Pixels(b.data(), b.data() + b.size()); }

TEST(Downsample2x2, RoundsBlockMeansHalfUp) {
  const struct {
    uint8_t px[4];
    uint8_t mean;
  } cases[] = {{{1, 2, 3, 4}, 3}, {{0, 0, 0, 1}, 0}, {{0, 0, 1, 1}, 1}, {{255, 255, 255, 255}, 255}};
  // With the rounding term 2, the sums become 12, 3, 4 and 1022, and shifting right by 2 gives 3,
  // 0, 1 and 255. The last case shows that the sum is not cut to 8 bits before the shift.
  for (const auto& c : cases) {
    uint8_t out = 99;
    downsample2x2(c.px, &out, 2, 2, 1);
    EXPECT_EQ(out, c.mean);
  }
  uint8_t untouched = 99;
  // One row gives an output height of 0, so the call must return without touching the sentinel 99.
  downsample2x2(cases[0].px, &untouched, 4, 1, 1);  // height < 2
  EXPECT_EQ(untouched, 99);
}

TEST(Reductions, OddWidthsAreNotSkewed) {
  // Pixel value = row number: any skew would mix rows into one output row.
  for (int w : {5, 7, 33}) {
    Pixels img(static_cast<size_t>(w) * 4);
    // Rows hold 0, 40, 80 and 120. The block means are (0 + 0 + 40 + 40 + 2) >> 2 = 20 and (80 +
    // 80 + 120 + 120 + 2) >> 2 = 100, while decimation keeps rows 0 and 2, giving 0 and 80.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(40 * (i / w));
    std::vector<uint8_t> down(static_cast<size_t>(w / 2) * 2), dec(down.size());
    forEachSimdPath([&] {
      downsample2x2(img.data(), down.data(), w, 4, 1);
      ASSERT_TRUE(decimate(img.data(), dec.data(), w, 4, 1, 2));
      for (int r = 0; r < 2; ++r) {
        for (int x = 0; x < w / 2; ++x) {
          EXPECT_EQ(down[r * (w / 2) + x], 80 * r + 20) << w;
          EXPECT_EQ(dec[r * (w / 2) + x], 80 * r) << w;
        }
      }
    });
  }
}

TEST(Decimate, KeepsEveryStepthPixelAndRefusesBadSteps) {
  Pixels img(49);
  for (int i = 0; i < 49; ++i) img[i] = static_cast<uint8_t>(i);
  GuardBuffer out(4);
  // 7 / 3 leaves 2 x 2 pixels, taken from rows and columns 0 and 3. Row and column 6 are also
  // multiples of the step but fall outside the truncated size.
  ASSERT_TRUE(decimate(img.data(), out.data(), 7, 7, 1, 3));
  EXPECT_EQ(contents(out), (Pixels{0, 3, 21, 24}));
  EXPECT_FALSE(decimate(img.data(), out.data(), 7, 7, 1, 0));
  EXPECT_FALSE(decimate(img.data(), out.data(), 7, 7, 1, -2));
  const Pixels rgb = makeNoise(5, 5, 3, 1);
  GuardBuffer out3(2 * 2 * 3);
  ASSERT_TRUE(decimate(rgb.data(), out3.data(), 5, 5, 3, 2));
  // Output byte 3 starts pixel (1, 0), which comes from source pixel 2 at byte 6; output byte 6
  // starts row 1, which comes from source row 2.
  EXPECT_EQ(out3.data()[3], rgb[6]);
  EXPECT_EQ(out3.data()[6], rgb[(2 * 5) * 3]);
}

TEST(Reductions, EveryPathEqualsTheReference) {
  // The range covers images below 5 pixels on a side, which pyramidDown decimates, as well as odd
  // and even sizes on both sides of the row functions' block widths.
  for (int w = 2; w <= 100; ++w) {
    for (int h : {2, 3, 4, 5, 6, 7, 9, 12, 40}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      for (uint8_t c : {1, 3}) {
        const Pixels img = makeNoise(w, h, c, static_cast<uint32_t>(w * 3 + h));
        auto src = guardedCopy(img, w % 2 == 0);
        const size_t outBytes = static_cast<size_t>(w / 2) * (h / 2) * c;
        GuardBuffer refDown(outBytes), refDec(outBytes), down(outBytes), dec(outBytes);
        reference::downsample2x2(src->data(), refDown.data(), w, h, c);
        reference::decimate(src->data(), refDec.data(), w, h, c, 2);
        forEachSimdPath([&] {
          downsample2x2(src->data(), down.data(), w, h, c);
          decimate(src->data(), dec.data(), w, h, c, 2);
          ASSERT_EQ(contents(down), contents(refDown));
          ASSERT_EQ(contents(dec), contents(refDec));
        });
      }
      const Pixels img = makeNoise(w, h, 1, static_cast<uint32_t>(w + h));
      auto src = guardedCopy(img);
      const size_t outBytes = static_cast<size_t>(w / 2) * (h / 2);
      GuardBuffer refTemp(static_cast<size_t>(w) * (h / 2)), temp(refTemp.size());
      GuardBuffer ref(outBytes), out(outBytes);
      // The reference gets a different fill from the 0x33 used below, so a result that depended on
      // an unwritten temp row would differ between the two.
      refTemp.fill(0xCC);
      reference::pyramidDown(src->data(), ref.data(), refTemp.data(), w, h);
      forEachSimdPath([&] {
        temp.fill(0x33);  // rows the vertical step leaves must never be read
        pyramidDown(src->data(), out.data(), temp.data(), w, h);
        ASSERT_EQ(contents(out), contents(ref));
      });
    }
  }
}

// The last output row copies the row above at every height, also where an
// odd height would let it be computed: a bright last source row, which only a
// computed last row would see, leaves the whole reduction dark (from height
// 6 on; at height 5 the one computed row sees every source row).
TEST(PyramidDown, LastRowCopiesTheRowAboveAtOddHeights) {
  for (int h : {6, 7, 8, 9, 11, 13}) {
    for (int w : {10, 11, 33}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      Pixels img(static_cast<size_t>(w) * h, 0);
      std::fill(img.end() - w, img.end(), 255);
      const size_t outBytes = static_cast<size_t>(w / 2) * (h / 2);
      // The outputs start at 7, so a pixel that is never written cannot pass for a dark one.
      std::vector<uint8_t> temp(static_cast<size_t>(w) * (h / 2)), ref(outBytes, 7);
      reference::pyramidDown(img.data(), ref.data(), temp.data(), w, h);
      EXPECT_EQ(ref, Pixels(outBytes, 0));
      forEachSimdPath([&] {
        std::vector<uint8_t> out(outBytes, 7);
        pyramidDown(img.data(), out.data(), temp.data(), w, h);
        EXPECT_EQ(out, Pixels(outBytes, 0));
      });
    }
  }
}

TEST(Reductions, ConstantImagesStayConstant) {
  // Size 2 takes the decimation branch of pyramidDown; 5 and 6 are the smallest odd and even sizes
  // that reach its kernel. The weights sum to 16, so a constant 91 gives (16 x 91 + 8) >> 4 = 91.
  for (int w : {2, 5, 6, 9, 32, 33}) {
    for (int h : {2, 5, 6, 9, 17, 24}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      const Pixels img = makeConstant(w, h, 1, 91);
      const Pixels half = makeConstant(w / 2, h / 2, 1, 91);
      std::vector<uint8_t> out(half.size(), 0), temp(img.size()), work(img.size());
      pyramidDown(img.data(), out.data(), temp.data(), w, h);
      EXPECT_EQ(out, half);
      // Clears the pyramid's result, so the blur chain has to produce the 91s itself.
      std::fill(out.begin(), out.end(), 0);
      ASSERT_TRUE(blurDecimate5x5OwnBuffers(img.data(), out.data(), w, h));
      EXPECT_EQ(out, half);
      // The extra byte keeps the vector non-empty when w / 8 or h / 8 is 0. The loop below stops
      // before it, so it is not compared.
      std::vector<uint8_t> a(img.size()), b(img.size()), eighth(static_cast<size_t>(w / 8) * (h / 8) + 1);
      reduceImageEighth(img.data(), w, h, eighth.data(), a.data(), b.data(), work.data(), temp.data());
      for (size_t i = 0; i + 1 < eighth.size(); ++i) EXPECT_EQ(eighth[i], 91);
    }
  }
}

TEST(Reductions, ReduceChainsAreRepeatedBlurDecimation) {
  // The stages go from 64 x 40 to 32 x 20 to 16 x 10. The quarter result is compared with two
  // separate halvings, and the first of those with an explicit blur followed by decimation.
  const int w = 64, h = 40;
  const Pixels img = testing_support::makeTexturedPicture(w, h, 5);
  std::vector<uint8_t> work(img.size()), temp(img.size()), half(img.size()), quarter(img.size());
  std::vector<uint8_t> out(16 * 10), expectHalf(32 * 20), expectQuarter(16 * 10);
  reduceImageQuarter(img.data(), w, h, out.data(), half.data(), quarter.data(), work.data(), temp.data());
  ASSERT_TRUE(blurDecimate5x5OwnBuffers(img.data(), expectHalf.data(), w, h));
  ASSERT_TRUE(blurDecimate5x5OwnBuffers(expectHalf.data(), expectQuarter.data(), 32, 20));
  EXPECT_EQ(out, expectQuarter);
  std::vector<uint8_t> blurred(img.size()), decimated(32 * 20);
  gaussianBlur5x5(img.data(), blurred.data(), temp.data(), w, h);
  ASSERT_TRUE(decimate(blurred.data(), decimated.data(), w, h, 1, 2));
  EXPECT_EQ(decimated, expectHalf);
}

TEST(Reductions, OwnBufferFailuresAreReported) {
  const Pixels img = makeNoise(16, 16, 1, 3);
  CountingAllocator counting;
  std::vector<uint8_t> out(64, 5);
  // blurDecimate5x5OwnBuffers allocates work first and temp second, so k = 0 fails the first and k
  // = 1 fails the second while work is held.
  for (int k : {0, 1}) {
    counting.reset();
    counting.failAt(k);
    EXPECT_FALSE(blurDecimate5x5OwnBuffers(img.data(), out.data(), 16, 16));
    counting.reset();
    // pyramidDownOwnTemp makes a single allocation at this size, so only index 0 can make it fail.
    counting.failAt(0);
    EXPECT_FALSE(pyramidDownOwnTemp(img.data(), out.data(), 16, 16));
  }
  // Both functions must fail before writing any output, and work must have been freed when temp
  // could not be allocated.
  EXPECT_EQ(out, std::vector<uint8_t>(64, 5));
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TEST(PyrDownHorizontalRow, MatchesTheRowOfAFullReduction) {
  const Pixels row = makeNoise(21, 1, 1, 4);
  uint8_t full[10] = {}, part[10] = {};
  pyrDownHorizontalRow(row.data(), full, 21, 1, 1);  // 9 wanted, all computable
  for (int x = 1; x <= 9; ++x) {
    // Each output is the five-tap sum with 8 added for rounding. Column 9 reads source bytes 16 to
    // 20, the end of the row, so this odd width needs no copied last column.
    EXPECT_EQ(full[x], (row[2 * x - 2] + 4 * row[2 * x - 1] + 6 * row[2 * x] + 4 * row[2 * x + 1] +
                        row[2 * x + 2] + 8) >> 4);
  }
  EXPECT_EQ(full[0], full[1]);
  // Three columns are requested, so column 4 keeps its initial 0 and the end fill at column 9 does
  // not run.
  pyrDownHorizontalRow(row.data(), part, 21, 0, 3);
  EXPECT_EQ(part[3], full[3]);
  EXPECT_EQ(part[4], 0);
}

}  // namespace
}  // namespace vizar
