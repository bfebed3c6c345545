/*
 * Checks the 8-bit smoothing code at several levels: the whole smoother on small images with
 * worked results, the mirror padding alone, and the single passes against reference versions.
 * Several tests run their body inside forEachSimdPath, so that one expectation has to hold on each
 * path. Many destinations start with a known fill, which makes a stray write visible as well as a
 * skipped one. CountingAllocator follows the temporaries, so refused and failed calls are also
 * checked for blocks left behind.
 */
#include "vizar/core/image_smoother.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/kernel_reference.h"
#include "testing/simd_paths.h"
#include "testing/synthetic_image.h"
#include "vizar/core/blur_pixels.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::forEachSimdPath;
using testing_support::GuardBuffer;
using testing_support::guardedCopy;
using testing_support::makeConstant;
using testing_support::makeNoise;
using testing_support::Pixels;

// Written out, the kernels are 4, 30, 60, 30, 4 and 7, 32, 50, 32, 7. Both sum to 128, the divisor
// of the shift arithmetic, so flat areas keep their brightness; other tests here rely on that sum.
constexpr uint8_t kDetectorTaps[3] = {4, 30, 60};
constexpr uint8_t kLevelTaps[3] = {7, 32, 50};

Pixels contents(const GuardBuffer& b) { return Pixels(b.data(), b.data() + b.size()); }

TEST(SmoothU8, ImpulseInTheCornerGivesTheWorkedValues) {
  ImageSmoother smoother;
  Pixels img(6 * 5, 0);
  img[0] = 255;
  forEachSimdPath([&] {
    Pixels out(img.size(), 0);
    ASSERT_TRUE(smoother.smoothU8(img.data(), 6, 5, out.data(), kDetectorTaps, 5, nullptr));
    // The mirror repeats the edge pixel, so at x = 0 the impulse is seen at offsets 0 and -1: (60
    // + 30) x 255 / 128 rounds to 179. The vertical pass weighs that by 90 again: 90 x 179 / 128
    // rounds to 126. At x = 1 the offsets are -1 and -2, giving 34 x 255 / 128 = 68 and then 90 x
    // 68 / 128 = 48.
    EXPECT_EQ(out[0], 126);
    EXPECT_EQ(out[1], 48);
    EXPECT_EQ(out[6], 48);
    EXPECT_EQ(out[7], 18);
    EXPECT_EQ(out[2], 6);
    ASSERT_TRUE(smoother.smoothU8(img.data(), 6, 5, out.data(), kLevelTaps, 5, nullptr));
    EXPECT_EQ(out[0], 104);
    EXPECT_EQ(out[1], 50);
  });
  Pixels centre(49, 0), out(49, 0);
  centre[24] = 255;
  const uint8_t taps7[4] = {1, 2, 3, 4};
  ASSERT_TRUE(smoother.smoothU8(centre.data(), 7, 7, out.data(), taps7, 7, nullptr));
  // The tap sum is 2 + 4 + 6 + 4 = 16. Across the centre row the horizontal pass gives 16, 32, 48,
  // 64 and back down, and the vertical centre tap then scales by 4 / 16, which leaves 4, 8, 12,
  // 16.
  EXPECT_EQ(Pixels(out.begin() + 21, out.begin() + 28), (Pixels{4, 8, 12, 16, 12, 8, 4}));
}

TEST(SmoothU8, RefusesBadSizesWithDestinationUntouched) {
  ImageSmoother smoother;
  CountingAllocator counting;
  const Pixels img = makeNoise(9, 9, 1, 1);
  for (int ksize : {3, 6, 9, 0, -5}) {
    Pixels dst(81, 7);
    EXPECT_FALSE(smoother.smoothU8(img.data(), 9, 9, dst.data(), kDetectorTaps, ksize, nullptr));
    EXPECT_EQ(dst, Pixels(81, 7));
  }
  // An unsupported ksize has to be turned down before any temporary is requested.
  EXPECT_EQ(counting.allocations(), 0);
  const uint8_t taps7[4] = {1, 1, 1, 1};
  Pixels dst(81, 7);
  // The radius is 2 for 5 taps and 3 for 7, so a width of 1 and a height of 2 are each one short
  // of what the mirror needs.
  EXPECT_FALSE(smoother.smoothU8(img.data(), 1, 9, dst.data(), kDetectorTaps, 5, nullptr));
  EXPECT_FALSE(smoother.smoothU8(img.data(), 9, 2, dst.data(), taps7, 7, nullptr));
  const uint8_t zero7[4] = {0, 0, 0, 0};
  EXPECT_FALSE(smoother.smoothU8(img.data(), 9, 9, dst.data(), zero7, 7, nullptr));
  EXPECT_EQ(dst, Pixels(81, 7));
  // Width or height equal to the radius mirrors the whole image.
  EXPECT_TRUE(smoother.smoothU8(img.data(), 2, 9, dst.data(), kDetectorTaps, 5, nullptr));
  EXPECT_TRUE(smoother.smoothU8(img.data(), 9, 3, dst.data(), taps7, 7, nullptr));
  EXPECT_EQ(counting.liveBlocks(), 0);

  counting.reset();
  for (int k : {0, 1, 2}) {
    counting.reset();
    // With a null work pointer three temporaries are requested. Failing each in turn shows that
    // the ones already obtained go back and that dst is written only after all of them exist.
    counting.failAt(k);
    Pixels d(81, 7);
    EXPECT_FALSE(smoother.smoothU8(img.data(), 9, 9, d.data(), kDetectorTaps, 5, nullptr));
    EXPECT_EQ(d, Pixels(81, 7));
    EXPECT_EQ(counting.liveBlocks(), 0);
  }
}

TEST(SmoothU8, WorkSizesAndCallerWorkBlock) {
  ImageSmoother smoother;
  // Worked sizes: 6 x 644 x 404 for 5 taps (b = 4) and 6 x 646 x 406 for 7 taps (b = 6). A ksize
  // of 0 adds no border, giving 6 x 10 x 10. For 100000 x 100000 the product is about 6 x 10^10,
  // beyond 32 bits, hence 0.
  EXPECT_EQ(smoother.smoothU8WorkSize(640, 400, 5), 1561056u);
  EXPECT_EQ(smoother.smoothU8WorkSize(640, 400, 7), 1573656u);
  EXPECT_EQ(smoother.smoothU8WorkSize(10, 10, 0), 600u);
  EXPECT_EQ(smoother.smoothU8WorkSize(100000, 100000, 5), 0u);
  EXPECT_EQ(tripleAreaSize(640, 480), 921600u);

  const int w = 64, h = 40;
  const Pixels img = testing_support::makeTexturedPicture(w, h, 2);
  Pixels own(img.size()), viaWork(img.size());
  ASSERT_TRUE(smoother.smoothU8(img.data(), w, h, own.data(), kDetectorTaps, 5, nullptr));
  // The block is filled with junk because the smoother must not depend on zeroed work memory.
  std::vector<uint8_t> work(smoother.smoothU8WorkSize(w, h, 5), 0xAB);
  CountingAllocator counting;
  ASSERT_TRUE(smoother.smoothU8(img.data(), w, h, viaWork.data(), kDetectorTaps, 5, work.data()));
  EXPECT_EQ(counting.allocations(), 0);
  EXPECT_EQ(viaWork, own);
  Pixels inPlace = img;
  // In-place use works because the source is first copied into the padded plane. The work block
  // still holds the previous run's data, which must not matter either.
  ASSERT_TRUE(smoother.smoothU8(inPlace.data(), w, h, inPlace.data(), kDetectorTaps, 5, work.data()));
  EXPECT_EQ(inPlace, own);
}

TEST(SmoothU8, ConstantImagesStayConstant) {
  ImageSmoother smoother;
  // The tap sum is 6 + 18 + 40 + 31 = 95, not a power of two, so this exercises the true division:
  // (200 x 95 + 47) / 95 is 200 again.
  const uint8_t taps7[4] = {3, 9, 20, 31};
  for (auto [w, h] : {std::pair{2, 2}, {3, 7}, {17, 5}, {40, 33}}) {
    const Pixels img = makeConstant(w, h, 1, 200);
    Pixels out(img.size());
    ASSERT_TRUE(smoother.smoothU8(img.data(), w, h, out.data(), kDetectorTaps, 5, nullptr));
    EXPECT_EQ(out, img);
    ASSERT_TRUE(smoother.smoothU8(img.data(), w, h, out.data(), kLevelTaps, 5, nullptr));
    EXPECT_EQ(out, img);
    // The 2 x 2 image is large enough for radius 2 but would be refused for radius 3.
    if (w >= 3 && h >= 3) {
      ASSERT_TRUE(smoother.smoothU8(img.data(), w, h, out.data(), taps7, 7, nullptr));
      EXPECT_EQ(out, img);
    }
  }
}

TEST(SmoothShiftPasses, EveryPathEqualsTheReference) {
  const uint8_t heavy[3] = {40, 60, 90};  // beyond 128: saturating scalar path
  // Widths below 5 have no column that the horizontal pass may write. The longer ones cover many
  // combinations of vector blocks and leftover pixels.
  for (int w = 2; w <= 100; ++w) {
    for (int h : {2, 4, 5, 6, 11, 40}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      const Pixels img = makeNoise(w, h, 1, static_cast<uint32_t>(w * 5 + h));
      auto src = guardedCopy(img, w % 3 == 0);
      for (const uint8_t* taps : {kDetectorTaps, kLevelTaps, heavy}) {
        GuardBuffer refH(img.size()), refV(img.size()), outH(img.size()), outV(img.size());
        // Reference and tested outputs get the same fill, so pixels outside the written range must
        // still match. The outputs are refilled inside the lambda, since a result left by one path
        // could hide a missing write in the next.
        refH.fill(1);
        refV.fill(2);
        reference::smooth5HorizontalU8(src->data(), refH.data(), w, h, taps);
        reference::smooth5VerticalU8(src->data(), refV.data(), w, h, taps);
        forEachSimdPath([&] {
          outH.fill(1);
          outV.fill(2);
          smooth5HorizontalU8(src->data(), outH.data(), w, h, taps);
          smooth5VerticalU8(src->data(), outV.data(), w, h, taps);
          ASSERT_EQ(contents(outH), contents(refH));
          ASSERT_EQ(contents(outV), contents(refV));
        });
      }
    }
  }
}

TEST(PadMirrorU8, RepeatsTheEdgePixel) {
  const Pixels img = {1, 2, 3, 4, 5, 6};  // 3 x 2
  Pixels pad(7 * 6, 0);
  // The height equals the radius, the smallest that is accepted. Rows are mirrored first and
  // columns afterwards over all padded rows, so the corners are mirrored in both directions:
  // source row 4, 5, 6 becomes 5, 4, 4, 5, 6, 6, 5.
  ASSERT_TRUE(padMirrorU8(img.data(), 3, 2, 2, pad.data()));
  const Pixels row0 = {5, 4, 4, 5, 6, 6, 5};  // source row 1, mirrored
  const Pixels row2 = {2, 1, 1, 2, 3, 3, 2};
  EXPECT_EQ(Pixels(pad.begin(), pad.begin() + 7), row0);
  EXPECT_EQ(Pixels(pad.begin() + 14, pad.begin() + 21), row2);
  EXPECT_EQ(Pixels(pad.begin() + 28, pad.begin() + 35), row0);  // below: rows 1, 0
  EXPECT_EQ(Pixels(pad.begin() + 35, pad.begin() + 42), row2);
  EXPECT_FALSE(padMirrorU8(img.data(), 3, 1, 2, pad.data()));
}

TEST(NormalisedPasses, RefuseZeroTapSumsAndReduce) {
  const Pixels img = makeNoise(12, 12, 1, 9);
  const uint8_t zero[4] = {0, 0, 0, 0};
  Pixels out(img.size(), 3);
  EXPECT_FALSE(smooth5HorizontalNormU8(img.data(), out.data(), 12, 12, zero));
  EXPECT_FALSE(smooth7VerticalNormU8(img.data(), out.data(), 12, 12, zero));
  Pixels scratch(12 * 6, 0), half(36, 3);
  EXPECT_FALSE(pyramidReduce5NormU8(img.data(), scratch.data(), half.data(), 12, 12, zero));
  EXPECT_EQ(out, Pixels(img.size(), 3));
  EXPECT_EQ(half, Pixels(36, 3));
  // With a tap sum of 128 the normalised pass equals the shift pass.
  Pixels a(img.size(), 0), b(img.size(), 0);
  // Rounding half up with S = 128 means (s + 64) / 128, which is the rounding of the shift pass.
  ASSERT_TRUE(smooth5HorizontalNormU8(img.data(), a.data(), 12, 12, kDetectorTaps));
  smooth5HorizontalU8(img.data(), b.data(), 12, 12, kDetectorTaps);
  EXPECT_EQ(a, b);
  const Pixels flat = makeConstant(12, 12, 1, 77);
  ASSERT_TRUE(pyramidReduce5NormU8(flat.data(), scratch.data(), half.data(), 12, 12, kLevelTaps));
  for (int y = 1; y <= 4; ++y) {
    // Columns 0 and 5 lie outside the smoothed range 1 to 4, yet they are expected to be filled
    // too.
    for (int x = 0; x < 6; ++x) EXPECT_EQ(half[y * 6 + x], 77);
  }
  EXPECT_EQ(half[0], 3);  // row 0 is not written
}

TEST(NormalisedPasses, EveryPathEqualsTheReference) {
  // Sets for the extremes. Four taps of 255 give S = 1785 at radius 3, so a sum can reach 255 x
  // 1785 = 455175, far beyond 16 bits. With 0, 0, 0, 1 radius 2 reads only the three zeros and
  // must refuse, while radius 3 has S = 1 and copies the pixel.
  const uint8_t tapSets[][4] = {{1, 2, 3, 4}, {255, 255, 255, 255}, {0, 0, 0, 1}, {3, 9, 20, 31}, {7, 32, 50, 0}};
  for (int w = 2; w <= 100; ++w) {
    for (int h : {2, 5, 7, 8, 21}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      const Pixels img = makeNoise(w, h, 1, static_cast<uint32_t>(w * 11 + h));
      auto src = guardedCopy(img, w % 2 == 1);
      for (const auto& taps : tapSets) {
        for (int r : {2, 3}) {
          GuardBuffer refH(img.size()), refV(img.size()), outH(img.size()), outV(img.size());
          refH.fill(4);
          refV.fill(5);
          const bool ok = reference::smoothNormHorizontalU8(src->data(), refH.data(), w, h, taps, r);
          reference::smoothNormVerticalU8(src->data(), refV.data(), w, h, taps, r);
          forEachSimdPath([&] {
            outH.fill(4);
            outV.fill(5);
            const bool got = r == 2 ? smooth5HorizontalNormU8(src->data(), outH.data(), w, h, taps)
                                    : smooth7HorizontalNormU8(src->data(), outH.data(), w, h, taps);
            // For a refused tap set both results are false, and the comparisons below then require
            // the fill to be intact.
            EXPECT_EQ(got, ok);
            if (r == 2) {
              smooth5VerticalNormU8(src->data(), outV.data(), w, h, taps);
            } else {
              smooth7VerticalNormU8(src->data(), outV.data(), w, h, taps);
            }
            ASSERT_EQ(contents(outH), contents(refH)) << "r " << r;
            ASSERT_EQ(contents(outV), contents(refV)) << "r " << r;
          });
        }
      }
    }
  }
}

TEST(PyramidReduce5NormU8, SmoothsAndHalvesInteriorRows) {
  const int w = 37, h = 26;
  const Pixels img = testing_support::makeTexturedPicture(w, h, 3);
  const uint8_t taps[3] = {5, 20, 41};
  // S = 10 + 40 + 41 = 91. The width is odd, so 37 columns reduce to 18.
  const uint32_t S = normTapSum(taps, 2);
  Pixels scratch(static_cast<size_t>(w) * (h / 2), 0);
  forEachSimdPath([&] {
    Pixels dst(static_cast<size_t>(w / 2) * (h / 2), 9);
    ASSERT_TRUE(pyramidReduce5NormU8(img.data(), scratch.data(), dst.data(), w, h, taps));
    for (int j = 1; j <= h / 2 - 2; ++j) {
      for (int i = 1; i <= w / 2 - 2; ++i) {
        uint32_t s = 0;
        const int weights[5] = {taps[0], taps[1], taps[2], taps[1], taps[0]};
        for (int dx = -2; dx <= 2; ++dx) {
          // A step of w makes this the vertical sum at source row 2j. It is rounded to a byte
          // before the horizontal sum uses it; a single rounding at the end could differ by one
          // from the code under test.
          const uint8_t v = smoothNormAt(img.data() + (2 * j) * w + 2 * i + dx, w, taps, 2, S);
          s += static_cast<uint32_t>(weights[dx + 2]) * v;
        }
        ASSERT_EQ(dst[j * (w / 2) + i], (s + S / 2) / S) << i << "," << j;
      }
      // Column 0 is not smoothed itself but repeats column 1.
      EXPECT_EQ(dst[j * (w / 2)], dst[j * (w / 2) + 1]);
    }
    EXPECT_EQ(dst[0], 9);
  });
}

}  // namespace
}  // namespace vizar
