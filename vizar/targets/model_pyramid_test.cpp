/*
 * Checks the pyramid's pixels, sizes and ownership against independently computed levels, then its
 * refusals and its state after each failed allocation. The source picture is declared before the
 * pyramid in each test, so the borrowed level 0 stays valid until the pyramid is destroyed.
 */
#include "vizar/targets/model_pyramid.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/core/resize.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

TEST(ModelPyramid, BorrowsLevelZeroAndResizesTheOthers) {
  CountingAllocator counter;
  Pixels model = testing_support::makeTexturedPicture(640, 480, 11);
  {
    ModelPyramid pyramid;
    ASSERT_TRUE(pyramid.build(model.data(), 640, 480, 4));
    ASSERT_EQ(pyramid.levelCount, 4);
    EXPECT_EQ(pyramid.levels[0]->data, model.data());
    EXPECT_EQ(pyramid.levels[0]->external, 1);
    // The expected levels are chained like the real ones, each resized from the previous result.
    // Resizing straight from level 0 could give different pixels.
    std::vector<uint8_t> above(model);
    int32_t w = 640, h = 480;
    for (int32_t k = 1; k < 4; ++k) {
      std::vector<uint8_t> expected(static_cast<size_t>(w / 2) * (h / 2));
      ASSERT_TRUE(resizeGray(above.data(), w, h, expected.data(), w / 2, h / 2));
      w /= 2;
      h /= 2;
      const Image* level = pyramid.levels[k];
      ASSERT_EQ(level->width, static_cast<uint32_t>(w));
      ASSERT_EQ(level->height, static_cast<uint32_t>(h));
      EXPECT_EQ(std::vector<uint8_t>(level->data, level->data + level->byteCount()), expected);
      above = expected;
    }
    uint64_t size = 0;
    ASSERT_TRUE(pyramid.serializedSize(&size));
    // Four levels give 20 + 26 x 4 = 124, and the owned pixels add 76800 + 19200 + 4800 = 100800.
    // The 307200 pixels of level 0 are left out.
    EXPECT_EQ(size, 100924u);
  }
  // Level 0's pixels are the caller's: releasing leaves them alone.
  EXPECT_EQ(counter.liveBlocks(), 0);
  EXPECT_EQ(model, testing_support::makeTexturedPicture(640, 480, 11));
}

TEST(ModelPyramid, EmptyAndRefusedBuilds) {
  Pixels model = testing_support::makeConstant(16, 16, 1, 3);
  ModelPyramid pyramid;
  uint64_t size = 0;
  ASSERT_TRUE(pyramid.serializedSize(&size));
  EXPECT_EQ(size, 12u);
  // The refusals cover a zero and a negative count, a negative width, and null pixels for a
  // non-empty size.
  EXPECT_FALSE(pyramid.build(model.data(), 16, 16, 0));
  EXPECT_FALSE(pyramid.build(model.data(), 16, 16, -2));
  EXPECT_FALSE(pyramid.build(model.data(), -16, 16, 2));
  EXPECT_FALSE(pyramid.build(nullptr, 16, 16, 2));
  EXPECT_EQ(pyramid.levelCount, 0);
  ASSERT_TRUE(pyramid.build(model.data(), 16, 16, 1));
  EXPECT_EQ(pyramid.levelCount, 1);
  EXPECT_EQ(pyramid.levels[0]->data, model.data());
  ASSERT_TRUE(pyramid.serializedSize(&size));
  // A single level owns no pixels, so its 256 borrowed bytes do not appear in the 46.
  EXPECT_EQ(size, 20u + 26u);

  Image image;
  // The pyramid takes the pixel pointer from this record, not the record itself. The image can
  // therefore be destroyed before the pyramid, as happens at the end of this test.
  image.wrap(model.data(), 16, 16, 1);
  ASSERT_TRUE(pyramid.buildFromImage(&image, 3));
  // 16 shifted right by 2 is 4.
  EXPECT_EQ(pyramid.levels[2]->width, 4u);
  EXPECT_FALSE(pyramid.buildFromImage(nullptr, 3));
}

// A failed build never counts a level it did not make.
TEST(ModelPyramid, EachFailedAllocationLeavesWhatReleaseFrees) {
  Pixels model = testing_support::makeTexturedPicture(80, 60, 2);
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& counter) {
    ModelPyramid pyramid;
    const bool built = pyramid.build(model.data(), 80, 60, 4);
    // No allocation is optional: the build succeeds exactly when none failed.
    EXPECT_EQ(built, counter.failures() == 0);
    // Counted levels must exist even after a failure, since users index the array up to
    // levelCount.
    for (int32_t k = 0; k < pyramid.levelCount; ++k) ASSERT_NE(pyramid.levels[k], nullptr);
    if (!built) {
      EXPECT_LT(pyramid.levelCount, 4);
    }
  });
}

}  // namespace
}  // namespace vizar
