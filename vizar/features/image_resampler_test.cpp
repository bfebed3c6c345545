/*
 * Pins the resizer to hand-checked values, to the identity at equal sizes, and to the reference
 * function over many shapes with AVX2 switched off and on. The last test covers rejected arguments
 * and a small crop.
 */
#include "vizar/features/image_resampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/cpu_features.h"
#include "testing/guard_buffer.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

TEST(ImageResampler, EnlargesTwoByTwoAsDefined) {
  const uint8_t src[4] = {0, 255, 255, 255};
  uint8_t dst[9];
  ImageResampler().resizeBilinear(dst, 3, 3, src, 2, 2, 1);
  // The step is 2/3. The centre pixel has dx = dy = 2/3, so the zero corner weighs 1/9 and the
  // value is 255 * 8/9 = 226.67, truncated to 226.
  const uint8_t expected[9] = {0, 170, 254, 170, 226, 254, 254, 254, 255};
  EXPECT_EQ(std::memcmp(dst, expected, 9), 0);
}

TEST(ImageResampler, SameSizeIsTheIdentity) {
  // With a step of 1 every fraction is 0, so the upper left neighbour has the full weight.
  for (int planes = 1; planes <= 4; ++planes) {
    testing_support::Pixels src = testing_support::makeNoise(37, 23, planes, 5);
    std::vector<uint8_t> dst(src.size(), 1);
    ImageResampler().resizeBilinear(dst.data(), 37, 23, src.data(), 37, 23, planes);
    EXPECT_EQ(dst, src) << planes;
  }
}

TEST(ImageResampler, EqualsReferenceOnManySizes) {
  // 853 and 684 columns span several blocks, 100 to 20 spreads eight columns too far for the
  // shuffle and needs gathers, and the zero sizes check the early exits.
  const int sizes[][4] = {{5, 3, 7, 4},     {640, 2, 853, 3},  {17, 9, 22, 12},  {300, 7, 257, 5},
                          {9, 9, 3, 2},     {1, 1, 4, 4},      {4, 4, 1, 1},      {123, 5, 164, 6},
                          {513, 3, 684, 3}, {2, 600, 3, 800},  {0, 4, 5, 5},      {6, 6, 0, 3},
                          {100, 3, 20, 2},  {64, 4, 9, 3},    {300, 2, 97, 2}};
  for (bool allow : {false, true}) {
  platform::cpuSetAvx2Allowed(allow);
  for (const auto& s : sizes) {
    for (int planes = 1; planes <= 4; planes += 3) {
      const int sw = s[0], sh = s[1], dw = s[2], dh = s[3];
      testing_support::Pixels src = testing_support::makeNoise(sw, sh, planes, 11);
      auto guarded = testing_support::guardedCopy(src);
      const size_t bytes = size_t(dw) * size_t(dh) * size_t(planes);
      GuardBuffer fast(bytes), reference(bytes);
      // Different fills make a byte that neither function writes show up as a mismatch.
      fast.fill(7);
      reference.fill(9);
      ImageResampler().resizeBilinear(fast.data(), dw, dh, guarded->data(), sw, sh, planes);
      resizeBilinearReference(reference.data(), dw, dh, guarded->data(), sw, sh, planes);
      EXPECT_EQ(std::memcmp(fast.data(), reference.data(), bytes), 0)
          << sw << "x" << sh << " -> " << dw << "x" << dh << " planes " << planes << " avx2 "
          << allow;
    }
  }
  }
  // The switch outlasts this test, so it is set back to allowed for those that follow.
  platform::cpuSetAvx2Allowed(true);
}

TEST(ImageResampler, IgnoresUnsupportedPlaneCounts) {
  uint8_t src[4] = {1, 2, 3, 4};
  uint8_t dst[4] = {9, 9, 9, 9};
  ImageResampler().resizeBilinear(dst, 2, 2, src, 2, 2, 5);
  ImageResampler().resizeBilinear(dst, 2, 2, src, 2, 2, 0);
  ImageResampler().resizeBilinear(dst, -2, 2, src, 2, 2, 1);
  EXPECT_EQ(dst[0], 9);
  uint8_t crop[2];
  EXPECT_TRUE(ImageResampler().crop(crop, 0, 1, 2, 2, src, 2, 2));
  // The crop takes row 1 in full, so the two bytes are 3 and 4. The next call asks for a third
  // column that the source lacks.
  EXPECT_EQ(crop[1], 4);
  EXPECT_FALSE(ImageResampler().crop(crop, 0, 1, 3, 2, src, 2, 2));
}

}  // namespace
}  // namespace vizar
