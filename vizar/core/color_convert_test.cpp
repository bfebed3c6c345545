/*
 * Checks the conversions byte for byte against a plain scalar formula. Inputs and outputs sit in
 * guarded buffers, so an access past an end shows up as well as a wrong value. The sizes are
 * chosen to leave different remainders after the 16- and 32-pixel blocks, and the AVX2 permission
 * is switched off and on again to steer the public function.
 */
#include "vizar/core/color_convert.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/cpu_features.h"
#include "testing/guard_buffer.h"
#include "testing/kernel_reference.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;
using testing_support::guardedCopy;
using testing_support::makeNoise;

// Works in int, where the largest sum, 255 x 1024 + 512 = 261632, fits easily and shifts down to
// 255.
uint8_t grayFormula(int r, int g, int b) { return static_cast<uint8_t>((306 * r + 601 * g + 117 * b + 512) >> 10); }

std::vector<uint8_t> bytes(const GuardBuffer& b) {
  return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

TEST(ConvertRgbToGray, EveryPathEqualsTheFormula) {
  const bool avx2 = platform::cpuHasAvx2();
  // Pixel counts run from 1 to 210, covering tails alone, whole blocks and blocks with a tail.
  for (int width = 1; width <= 70; ++width) {
    for (int height : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << width << "x" << height);
      auto rgb = makeNoise(width, height, 3, static_cast<uint32_t>(width * 7 + height));
      if (width == 70) {  // extremes: every weight at 255, and 0
        // Dividing by 3 gives the pixel number, so whole pixels alternate between black and white.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = (i / 3) % 2 ? 255 : 0;
      }
      const size_t n = static_cast<size_t>(width) * height;
      std::vector<uint8_t> expect(n);
      for (size_t i = 0; i < n; ++i) expect[i] = grayFormula(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
      for (bool guardBefore : {false, true}) {
        auto src = guardedCopy(rgb, guardBefore);
        GuardBuffer ref(n, guardBefore), sse(n, guardBefore), avx(n, guardBefore), front(n, guardBefore);
        reference::convertRgbToGray(src->data(), ref.data(), n);
        convertRgbToGrayKernel(src->data(), sse.data(), n);
        EXPECT_EQ(bytes(ref), expect);
        EXPECT_EQ(bytes(sse), expect);
        if (avx2) {
          convertRgbToGrayKernelAvx2(src->data(), avx.data(), n);
          EXPECT_EQ(bytes(avx), expect);
        }
        // Rules out AVX2 so that the public function takes its other branch; the permission is
        // restored before the check, so later cases are unaffected.
        platform::cpuSetAvx2Allowed(false);
        convertRgbToGray(src->data(), front.data(), width, height);
        platform::cpuSetAvx2Allowed(true);
        EXPECT_EQ(bytes(front), expect);
      }
    }
  }
}

TEST(ConvertPlanarRgbToGray, MatchesFormulaAlsoWhenWritingOverAPlane) {
  // Two rows double these widths: 1 gives 2 pixels and no block, 15 gives one block and 14 left
  // over, 16 gives two exact blocks.
  for (int width : {1, 15, 16, 17, 33, 64}) {
    SCOPED_TRACE(width);
    const auto p0 = makeNoise(width, 2, 1, 1), p1 = makeNoise(width, 2, 1, 2),
               p2 = makeNoise(width, 2, 1, 3);
    const size_t n = p0.size();
    std::vector<uint8_t> expect(n);
    for (size_t i = 0; i < n; ++i) expect[i] = grayFormula(p0[i], p1[i], p2[i]);
    auto a = guardedCopy(p0), b = guardedCopy(p1), c = guardedCopy(p2);
    GuardBuffer dst(n);
    convertPlanarRgbToGray(a->data(), b->data(), c->data(), dst.data(), width, 2);
    EXPECT_EQ(bytes(dst), expect);
    // Exact aliasing of dst and the first plane. It comes last because it destroys that plane;
    // expect was computed beforehand.
    convertPlanarRgbToGray(a->data(), b->data(), c->data(), a->data(), width, 2);
    EXPECT_EQ(bytes(*a), expect);
  }
}

TEST(ChannelConversions, ExtractAndExpand) {
  const auto rgb = makeNoise(5, 3, 3, 11);
  for (int k = 0; k < 3; ++k) {
    GuardBuffer out(15);
    extractChannel(rgb.data(), out.data(), 5, 3, k);
    for (int i = 0; i < 15; ++i) ASSERT_EQ(out.data()[i], rgb[3 * i + k]);
  }
  uint8_t untouched[15] = {};
  extractChannel(rgb.data(), untouched, 5, 3, 3);
  for (uint8_t v : untouched) EXPECT_EQ(v, 0);

  const auto gray = makeNoise(5, 3, 1, 12);
  GuardBuffer out(45);
  convertGrayToRgb(gray.data(), out.data(), 5, 3);
  // Bytes 3, 4 and 5 must all equal gray[1], hence the division.
  for (int i = 0; i < 45; ++i) ASSERT_EQ(out.data()[i], gray[i / 3]);
}

}  // namespace
}  // namespace vizar
