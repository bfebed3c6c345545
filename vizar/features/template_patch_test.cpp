/*
 * Exercises patch selection on small synthetic images, from the copied pixels to the acceptance
 * tests, the bounds and the scratch memory. A test that wants one condition alone disables the
 * others through the arguments: a correlation threshold of 2 cannot be reached, and a variance
 * threshold of 0 lets every patch through that is not flat.
 */
#include "vizar/features/template_patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::Pixels;

constexpr int kW = 40, kH = 30;

TEST(TemplatePatch, HalfSizes) {
  struct Row {
    int s, before, after;
  };
  // Size 8 gives (8 - 1) >> 1 = 3 before and 4 after, which together with the centre pixel makes
  // 8.
  for (const Row& r : {Row{1, 0, 0}, Row{5, 2, 2}, Row{8, 3, 4}, Row{9, 4, 4}, Row{2, 0, 1}}) {
    EXPECT_EQ(templateHalfBefore(r.s), r.before) << r.s;
    EXPECT_EQ(templateHalfAfter(r.s), r.after) << r.s;
    EXPECT_EQ(templateHalfBefore(r.s) + templateHalfAfter(r.s) + 1, r.s);
  }
}

TEST(TemplatePatch, EvenPatchReachesThreeBeforeAndFourAfter) {
  const Pixels img = testing_support::makeNoise(kW, kH, 1, 3);
  std::vector<uint8_t> templ(64);
  const float x = 20.0f, y = 15.0f, ncc = 2.0f;  // 2: uniqueness cannot fail
  ASSERT_TRUE(selectTemplatePatch(img.data(), kW, kH, &x, &y, 8, &ncc, 0, templ.data()));
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      // The origin is the centre minus the 3 pixels before it: column 20 - 3 = 17 and row 15 - 3 =
      // 12.
      EXPECT_EQ(templ[r * 8 + c], img[(12 + r) * kW + 17 + c]) << r << "," << c;
    }
  }
}

TEST(TemplatePatch, FlatPatchFailsTextureAndStripesFailUniqueness) {
  const float x = 20.0f, y = 15.0f, ncc = 0.8f;
  const Pixels flat = testing_support::makeConstant(kW, kH, 1, 90);
  // A flat patch has spread 0, and 0 > 0 is false, so it fails even at threshold 0.
  EXPECT_FALSE(selectTemplatePatch(flat.data(), kW, kH, &x, &y, 7, &ncc, 0, nullptr));

  Pixels stripes(kW * kH);
  for (int yy = 0; yy < kH; ++yy) {
    // Columns run 30, 30, 200, 200 and repeat, while all rows are equal, so a purely vertical
    // shift changes nothing.
    for (int xx = 0; xx < kW; ++xx) stripes[yy * kW + xx] = (xx / 2) % 2 ? 200 : 30;
  }
  std::vector<uint8_t> templ(49);
  // The refused call still fills templ, and the two checks after it rely on that to show which
  // condition failed.
  EXPECT_FALSE(selectTemplatePatch(stripes.data(), kW, kH, &x, &y, 7, &ncc, 10, templ.data()));
  EXPECT_TRUE(patchVarianceAbove(7, 10, templ.data()));  // textured, but the patch two rows up
                                                         // is the same
  EXPECT_FALSE(isPatchUnique(stripes.data(), kW, kH, &x, &y, 7, templ.data(), &ncc));

  const Pixels noise = testing_support::makeNoise(kW, kH, 1, 9);
  EXPECT_TRUE(selectTemplatePatch(noise.data(), kW, kH, &x, &y, 7, &ncc, 10, nullptr));
}

TEST(TemplatePatch, VarianceThresholdIsStrict) {
  // Two values 0 and 2 in equal numbers over 2 x 2: sumSq - sum^2/4 = 8 - 4 = 4.
  const uint8_t p[4] = {0, 2, 2, 0};
  EXPECT_TRUE(patchVarianceAbove(2, 0, p));
  EXPECT_FALSE(patchVarianceAbove(2, 1, p));  // 4 > 1 x 4 fails
  EXPECT_FALSE(patchVarianceAbove(0, 0, p));
  // Huge thresholds do not wrap around.
  EXPECT_FALSE(patchVarianceAbove(2, UINT64_MAX / 2, p));
}

TEST(TemplatePatch, RefusesPositionsOutsideTheImage) {
  const Pixels noise = testing_support::makeNoise(kW, kH, 1, 9);
  const float ncc = 2.0f;
  struct Pos {
    float x, y;
    bool ok;
  };
  // With s = 7 the patch reaches 3 pixels each way. Centre x = 36 starts at column 33 and ends
  // exactly at the width, 33 + 7 = 40, while 37 needs 41; likewise y = 26 fits the 30 rows and 27
  // does not. The last three rows hold values that must be refused before any conversion to an
  // integer.
  const Pos rows[] = {{3.0f, 15.0f, true},   {2.9f, 15.0f, true},   {2.0f, 15.0f, false},
                      {36.0f, 15.0f, true},  {37.0f, 15.0f, false}, {20.0f, 26.0f, true},
                      {20.0f, 27.0f, false}, {NAN, 15.0f, false},   {20.0f, INFINITY, false},
                      {-3e9f, 15.0f, false}};
  for (const Pos& p : rows) {
    EXPECT_EQ(selectTemplatePatch(noise.data(), kW, kH, &p.x, &p.y, 7, &ncc, 0, nullptr), p.ok)
        << p.x << "," << p.y;
  }
}

TEST(TemplatePatch, RingPositionsOutsideAreIgnored) {
  // At the corner the first ring position inside the image is (2, 0); a
  // pattern of period 2 across makes the patch there the same.
  Pixels img = testing_support::makeNoise(kW, kH, 1, 4);
  const float x = 2.0f, y = 2.0f, ncc = 0.99f;
  std::vector<uint8_t> templ(25);
  // The 5 x 5 patch starts at (0, 0), so ring positions with a negative offset fall outside and
  // only (2, 0), (2, 1), (0, 2) and (1, 2) are compared.
  EXPECT_TRUE(selectTemplatePatch(img.data(), kW, kH, &x, &y, 5, &ncc, 0, templ.data()));
  for (int yy = 0; yy < 5; ++yy) {
    // Going left to right, each copy reads a column that may itself have just been written, so
    // columns 2 to 6 all repeat columns 0 and 1.
    for (int xx = 2; xx < 7; ++xx) img[yy * kW + xx] = img[yy * kW + xx - 2];
  }
  EXPECT_FALSE(selectTemplatePatch(img.data(), kW, kH, &x, &y, 5, &ncc, 0, templ.data()));
}

TEST(TemplatePatch, ScratchAllocationFailureGivesFalse) {
  const Pixels noise = testing_support::makeNoise(kW, kH, 1, 9);
  const float x = 20.0f, y = 15.0f, ncc = 0.9f;
  testing_support::CountingAllocator alloc;
  alloc.failAt(0);
  EXPECT_FALSE(selectTemplatePatch(noise.data(), kW, kH, &x, &y, 7, &ncc, 0, nullptr));
  alloc.reset();
  EXPECT_TRUE(selectTemplatePatch(noise.data(), kW, kH, &x, &y, 7, &ncc, 0, nullptr));
  // The null templ made the successful call allocate scratch, so zero live blocks shows that it
  // was released.
  EXPECT_EQ(alloc.liveBlocks(), 0);
}

}  // namespace
}  // namespace vizar
