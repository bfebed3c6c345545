/*
 * Checks that seeded pictures repeat, that chosen pixels of the gradient and checkerboard have
 * their computed values, and that a guarded copy holds the source bytes with the guard on either
 * side.
 */
#include "testing/synthetic_image.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(SyntheticImage, SeedNamesOnePicture) {
  EXPECT_EQ(makeNoise(17, 5, 3, 42), makeNoise(17, 5, 3, 42));
  EXPECT_NE(makeNoise(17, 5, 3, 42), makeNoise(17, 5, 3, 43));
  EXPECT_EQ(makeTexturedPicture(64, 48, 7), makeTexturedPicture(64, 48, 7));
  EXPECT_EQ(makeBlobs(32, 32, 5, 1).size(), 1024u);
}

TEST(SyntheticImage, ShapesHaveTheirDocumentedValues) {
  const Pixels g = makeGradient(5, 2, 3);
  EXPECT_EQ(g[0], 0);
  // Pixel x = 4, channel 0: 4 * 255 / 4 = 255.
  EXPECT_EQ(g[(4 * 3)], 255);
  EXPECT_EQ(g[1], 40);
  EXPECT_EQ(g[(5 * 3)], 1);  // row 1 starts one higher
  const Pixels c = makeCheckerboard(4, 4, 2, 10, 200);
  EXPECT_EQ(c[0], 10);
  EXPECT_EQ(c[2], 200);
  EXPECT_EQ(c[8], 200);
  // Pixel (2, 2) lies in cell (1, 1), whose even sum selects dark.
  EXPECT_EQ(c[10], 10);
  EXPECT_TRUE(makeGradient(0, 4).empty());
}

TEST(SyntheticImage, GuardedCopyKeepsTheBytes) {
  const Pixels p = makeNoise(7, 3, 1, 1);
  for (bool before : {false, true}) {
    auto g = guardedCopy(p, before);
    EXPECT_EQ(Pixels(g->data(), g->data() + g->size()), p);
  }
}

}  // namespace
}  // namespace testing_support
