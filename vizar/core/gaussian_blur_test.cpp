/*
 * Tests the Gaussian blurs and the Laplacian against reference implementations, on every SIMD path
 * the helper runs. Sweeps over many small sizes feed noise to both sides and compare whole
 * buffers, which also catches writes outside the area an operation should touch. Smaller tests pin
 * down hand-computed values, borders, saturation, undersized images and failed allocations. Output
 * buffers are prefilled with the same pattern on both sides, so untouched elements compare equal.
 */
#include "vizar/core/gaussian_blur.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/kernel_reference.h"
#include "testing/simd_paths.h"
#include "testing/synthetic_image.h"
#include "vizar/core/laplacian.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::forEachSimdPath;
using testing_support::GuardBuffer;
using testing_support::guardedCopy;
using testing_support::makeConstant;
using testing_support::makeNoise;
using testing_support::Pixels;

// Copies the buffer out as a vector so that gtest can compare and print it; the byte size is
// divided by the element size to get the count.
template <typename T>
std::vector<T> contents(GuardBuffer& b) {
  return std::vector<T>(b.as<T>(), b.as<T>() + b.size() / sizeof(T));
}

// Sizes for the path-equality sweeps: every width 2-100 over a set of
// heights, and every height 2-40 over a set of widths.
std::vector<std::pair<int, int>> sweepSizes() {
  // Gives 99 * 8 + 39 * 7 = 1065 sizes. Some pairs, such as 5 x 2, come from both loops and are
  // simply run twice.
  std::vector<std::pair<int, int>> sizes;
  for (int w = 2; w <= 100; ++w) {
    for (int h : {2, 3, 5, 6, 7, 8, 13, 40}) sizes.emplace_back(w, h);
  }
  for (int h = 2; h <= 40; ++h) {
    for (int w : {4, 5, 7, 16, 33, 67, 100}) sizes.emplace_back(w, h);
  }
  return sizes;
}

TEST(GaussianBlur5x5, ImpulseGivesTheWorkedValues) {
  Pixels img(32 * 32, 0);
  img[10 * 32 + 10] = 255;
  forEachSimdPath([&] {
    std::vector<uint8_t> temp(32 * 32, 0), dst(32 * 32, 0);
    gaussianBlur5x5(img.data(), dst.data(), temp.data(), 32, 32);
    // Horizontally the centre weight is 6 of 16: (255 * 6 + 8) >> 4 = 96. The vertical pass
    // repeats this on 96: (96 * 6 + 8) >> 4 = 36.
    EXPECT_EQ(temp[10 * 32 + 10], 96);
    EXPECT_EQ(dst[10 * 32 + 10], 36);
  });
}

TEST(GaussianBlur, ConstantImagesStayConstantBordersIncluded) {
  for (int w : {1, 3, 5, 7, 8, 31, 64}) {
    for (int h : {1, 4, 5, 7, 9, 33}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      const Pixels img = makeConstant(w, h, 1, 173);
      forEachSimdPath([&] {
        for (int ksize : {5, 7}) {
          auto dst = guardedCopy(makeConstant(w, h, 1, 0));
          ASSERT_TRUE(gaussianBlur(img.data(), dst->data(), w, h, ksize));
          // The weights sum to the divisor, so a flat 173 must survive rounding: (173 * 16 + 8) >>
          // 4 = 173. Sizes below the kernel pass as plain copies, and a border pixel that was not
          // filled would show up as 0.
          EXPECT_EQ(contents<uint8_t>(*dst), img) << "ksize " << ksize;
        }
      });
    }
  }
}

TEST(GaussianBlur, EveryPathEqualsTheReference) {
  for (auto [w, h] : sweepSizes()) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const Pixels img = makeNoise(w, h, 1, static_cast<uint32_t>(w * 131 + h));
    // Alternates with the parity of w + h, so the sweep exercises both settings of the guard
    // buffers.
    const bool before = (w + h) % 2 == 1;
    auto src = guardedCopy(img, before);
    const size_t n = img.size();
    GuardBuffer refTemp(n, before), refOut(n, before), temp(n, before), out(n, before);
    for (int k : {5, 7}) {
      refTemp.fill(0);
      refOut.fill(0);
      if (k == 5) {
        reference::gaussianBlur5x5(src->data(), refOut.data(), refTemp.data(), w, h);
      } else {
        reference::gaussianBlur7x7(src->data(), refOut.data(), refTemp.data(), w, h);
      }
      forEachSimdPath([&] {
        // Cleared for each path so that no result of the previous path can stand in for one that
        // was not written. For images below the kernel size, temp is expected to match the
        // reference's as well.
        temp.fill(0);
        out.fill(0);
        if (k == 5) {
          gaussianBlur5x5(src->data(), out.data(), temp.data(), w, h);
        } else {
          gaussianBlur7x7(src->data(), out.data(), temp.data(), w, h);
        }
        // The intermediate plane is compared too, which places a mismatch in the horizontal pass
        // before the vertical one blurs it further.
        ASSERT_EQ(contents<uint8_t>(temp), contents<uint8_t>(refTemp)) << "k " << k;
        ASSERT_EQ(contents<uint8_t>(out), contents<uint8_t>(refOut)) << "k " << k;
        // In place equals out of place.
        auto inPlace = guardedCopy(img, before);
        if (k == 5) {
          gaussianBlur5x5(inPlace->data(), inPlace->data(), temp.data(), w, h);
        } else {
          gaussianBlur7x7(inPlace->data(), inPlace->data(), temp.data(), w, h);
        }
        ASSERT_EQ(contents<uint8_t>(*inPlace), contents<uint8_t>(refOut)) << "k " << k;
      });
    }
  }
}

TEST(GaussianS16, EveryPathEqualsTheReference) {
  for (auto [w, h] : sweepSizes()) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const size_t n = static_cast<size_t>(w) * h;
    // Two noise bytes per pixel make one 16-bit sample, so negative values and large magnitudes
    // occur.
    const Pixels noise = makeNoise(w, h, 2, static_cast<uint32_t>(w + 7 * h));
    GuardBuffer src(2 * n);
    std::memcpy(src.data(), noise.data(), 2 * n);  // full signed range
    GuardBuffer refH(2 * n), refV(2 * n), outH(2 * n), outV(2 * n);
    // The 16-bit passes leave border elements alone, so the fill must reappear there. Different
    // fills for the two directions keep their untouched areas distinguishable.
    refH.fill(0x11);
    refV.fill(0x22);
    reference::gaussian5HorizontalS16(src.as<int16_t>(), refH.as<int16_t>(), w, h);
    reference::gaussian5VerticalS16(src.as<int16_t>(), refV.as<int16_t>(), w, h);
    forEachSimdPath([&] {
      outH.fill(0x11);
      outV.fill(0x22);
      gaussian5HorizontalS16(src.as<int16_t>(), outH.as<int16_t>(), w, h);
      gaussian5VerticalS16(src.as<int16_t>(), outV.as<int16_t>(), w, h);
      ASSERT_EQ(contents<int16_t>(outH), contents<int16_t>(refH));
      ASSERT_EQ(contents<int16_t>(outV), contents<int16_t>(refV));
    });
  }
}

TEST(Laplacian, EveryPathEqualsTheReference) {
  for (auto [w, h] : sweepSizes()) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const Pixels img = makeNoise(w, h, 1, static_cast<uint32_t>(3 * w + h));
    auto src = guardedCopy(img);
    const size_t n = img.size();
    // Distance 0 and distances too large for the small sizes are included, so the degenerate cases
    // must match the reference as well.
    for (int d : {0, 1, 2, 3}) {
      GuardBuffer ref16(2 * n), ref8(n), out16(2 * n), out8(n);
      ref16.fill(0x5A);
      ref8.fill(0x5A);
      reference::laplacianS16(src->data(), ref16.as<int16_t>(), w, h, d);
      reference::laplacianS8(src->data(), ref8.as<int8_t>(), w, h, d);
      forEachSimdPath([&] {
        out16.fill(0x5A);
        out8.fill(0x5A);
        laplacianS16(src->data(), out16.as<int16_t>(), w, h, d);
        laplacianS8(src->data(), out8.as<int8_t>(), w, h, d);
        ASSERT_EQ(contents<int16_t>(out16), contents<int16_t>(ref16)) << "d " << d;
        ASSERT_EQ(contents<int8_t>(out8), contents<int8_t>(ref8)) << "d " << d;
      });
    }
  }
}

TEST(Laplacian, WritesOnlyTheInteriorAndSaturatesBytes) {
  const Pixels img = makeNoise(8, 8, 1, 4);
  std::vector<int16_t> dst(64, 999);
  laplacianS16(img.data(), dst.data(), 8, 8, 2);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // With distance 2 on 8 x 8, only columns and rows 2 to 5 have all neighbours. The check
      // takes 999 to mean unwritten, so it relies on this noise seed giving no interior result of
      // 999.
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
      EXPECT_EQ(dst[y * 8 + x] != 999, inside) << x << "," << y;
    }
  }
  std::vector<int16_t> low(32, 999);
  // Four rows leave no row with two neighbours above and below, so nothing may be written; a
  // negative distance must write nothing either.
  laplacianS16(img.data(), low.data(), 8, 4, 2);
  for (int16_t v : low) EXPECT_EQ(v, 999);
  laplacianS16(img.data(), low.data(), 8, 4, -1);
  for (int16_t v : low) EXPECT_EQ(v, 999);

  // A dark pixel between four bright ones: +1020, which saturates to 127.
  for (int w : {3, 40}) {
    Pixels peak(static_cast<size_t>(w) * 3, 255);
    for (int x = 1; x < w; x += 2) peak[static_cast<size_t>(w) + x] = 0;
    std::vector<int8_t> out(peak.size(), 0);
    forEachSimdPath([&] {
      laplacianS8(peak.data(), out.data(), w, 3, 1);
      for (int x = 1; x < w - 1; ++x) {
        // At even columns a bright pixel has two dark and two bright neighbours: 510 - 4 * 255 =
        // -510. The expected -64 agrees with an eighth of that, -63.75, rounded.
        EXPECT_EQ(out[static_cast<size_t>(w) + x], x % 2 ? 127 : -64) << x;
      }
    });
  }
}

TEST(GaussianBlur, KsizeOtherThanFiveIsSevenAndSmallImagesAreCopied) {
  const Pixels img = makeNoise(20, 12, 1, 8);
  std::vector<uint8_t> a(img.size()), b(img.size()), temp(img.size());
  ASSERT_TRUE(gaussianBlur(img.data(), a.data(), 20, 12, 3));
  gaussianBlur7x7(img.data(), b.data(), temp.data(), 20, 12);
  EXPECT_EQ(a, b);
  // Runs across both thresholds: a 6 x 6 image is copied by the 7 x 7 blur but really filtered by
  // the 5 x 5 one, and is therefore checked only for the former.
  for (int w = 1; w <= 8; ++w) {
    for (int h = 1; h <= 8; ++h) {
      const Pixels small = makeNoise(w, h, 1, static_cast<uint32_t>(w * h));
      auto src = guardedCopy(small);
      GuardBuffer dst(small.size()), t(small.size());
      gaussianBlur7x7(src->data(), dst.data(), t.data(), w, h);
      if (w < 7 || h < 7) {
        EXPECT_EQ(contents<uint8_t>(dst), small) << w << "x" << h;
      }
      gaussianBlur5x5(src->data(), dst.data(), t.data(), w, h);
      if (w < 5 || h < 5) {
        EXPECT_EQ(contents<uint8_t>(dst), small) << w << "x" << h;
      }
    }
  }
}

TEST(GaussianBlur, OwnTemporaryFailureLeavesDestinationUnwritten) {
  const Pixels img = makeNoise(16, 16, 1, 2);
  CountingAllocator counting;
  std::vector<uint8_t> dst(img.size(), 7);
  counting.failAt(0);
  EXPECT_FALSE(gaussianBlur5x5OwnTemp(img.data(), dst.data(), 16, 16));
  // Armed again because the first call has used up the planned failure. The fill of 7 is checked
  // after both calls, so neither may have written.
  counting.failAt(0);
  EXPECT_FALSE(gaussianBlur(img.data(), dst.data(), 16, 16, 7));
  EXPECT_EQ(dst, std::vector<uint8_t>(img.size(), 7));
  counting.reset();
  EXPECT_TRUE(gaussianBlur7x7OwnTemp(img.data(), dst.data(), 16, 16));
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TEST(GaussianSpans, FilterContiguousRuns) {
  const Pixels src = makeNoise(40, 1, 1, 6);
  uint8_t out5[19], out7[19];
  gaussian5Span(src.data(), out5, 2, 3);
  gaussian7Span(src.data(), out7, 2, 3);
  for (int i = 0; i < 19; ++i) {
    // Two blocks of 8 plus 3 make the 19 outputs. Adding 8 before the shift by 4, or 32 before the
    // shift by 6, is half the divisor and rounds halves up.
    EXPECT_EQ(out5[i], (src[i] + 4 * src[i + 1] + 6 * src[i + 2] + 4 * src[i + 3] + src[i + 4] + 8) >> 4);
    EXPECT_EQ(out7[i], (2 * src[i] + 7 * src[i + 1] + 14 * src[i + 2] + 18 * src[i + 3] +
                        14 * src[i + 4] + 7 * src[i + 5] + 2 * src[i + 6] + 32) >> 6);
  }
}

}  // namespace
}  // namespace vizar
