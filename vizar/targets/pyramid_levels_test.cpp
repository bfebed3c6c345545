/*
 * Checks the level builder against a separately written averaging loop, and checks its memory use
 * through a counting allocator. The cases cover odd and tiny sizes, repeated and resized frames,
 * refused arguments, failed allocations and the coordinate scaling. Each test frees its array with
 * the level count it was built with, because the array carries no count for its owner.
 */
#include "vizar/targets/pyramid_levels.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/core/pyramid.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

// Level k must be the 2 x 2 mean chain of the frame, computed independently.
void expectMeanChain(Image** levels, const Pixels& frame, int32_t width, int32_t height,
                     int32_t count) {
  // Each level is derived from the expected level before it, not from the builder's output, so an
  // error in one level cannot hide in the next.
  std::vector<uint8_t> above(frame);
  int32_t w = width, h = height;
  for (int32_t k = 1; k < count; ++k) {
    std::vector<uint8_t> expected(static_cast<size_t>(w / 2) * (h / 2));
    for (int32_t y = 0; y < h / 2; ++y)
      for (int32_t x = 0; x < w / 2; ++x) {
        // Top left pixel of the 2 x 2 block; p[w] is the one below it, as rows are w bytes apart.
        // An odd last column or row is never read.
        const uint8_t* p = above.data() + static_cast<size_t>(2 * y) * w + 2 * x;
        // Adding 2 before the shift rounds to nearest: 1, 2, 2, 2 sum to 7, and (7 + 2) >> 2 is 2,
        // where plain truncation would give 1.
        expected[static_cast<size_t>(y) * (w / 2) + x] =
            static_cast<uint8_t>((p[0] + p[1] + p[w] + p[w + 1] + 2) >> 2);
      }
    // Halving step by step truncates to the same size as the builder's single shift: 479 gives
    // 239, 119, 59 either way.
    w /= 2;
    h /= 2;
    ASSERT_EQ(levels[k]->width, static_cast<uint32_t>(w)) << k;
    ASSERT_EQ(levels[k]->height, static_cast<uint32_t>(h)) << k;
    ASSERT_EQ(std::vector<uint8_t>(levels[k]->data, levels[k]->data + levels[k]->byteCount()),
              expected)
        << k;
    above = expected;
  }
}

TEST(PyramidLevels, BorrowsTheFrameAndAveragesEachLevel) {
  CountingAllocator counter;
  // An even size, one with both sides odd, and one that runs out of pixels: 5 x 3 becomes 2 x 1, 1
  // x 0 and 0 x 0, so empty levels must be accepted too.
  for (auto [w, h] : {std::pair{640, 480}, std::pair{641, 479}, std::pair{5, 3}}) {
    SCOPED_TRACE(w);
    const Pixels frame = testing_support::makeNoise(w, h, 1, static_cast<uint32_t>(w));
    Image** levels = nullptr;
    ASSERT_TRUE(buildPyramidLevels(&levels, frame.data(), w, h, 4));
    EXPECT_EQ(levels[0]->data, frame.data());
    EXPECT_EQ(levels[0]->external, 1);
    expectMeanChain(levels, frame, w, h, 4);
    freePyramidLevels(&levels, 4);
    EXPECT_EQ(levels, nullptr);
  }
  EXPECT_EQ(counter.liveBlocks(), 0);
}

// Once per frame: the same buffer keeps every record and allocates nothing,
// and the coarser levels follow the new pixels.
TEST(PyramidLevels, SecondBuildKeepsEveryRecordAndRecomputes) {
  CountingAllocator counter;
  Pixels frame = testing_support::makeNoise(320, 240, 1, 1);
  Image** levels = nullptr;
  ASSERT_TRUE(buildPyramidLevels(&levels, frame.data(), 320, 240, 4));
  const std::vector<Image*> records(levels, levels + 4);
  std::vector<uint8_t*> pixels;
  for (Image* level : records) pixels.push_back(level->data);
  // Taken after the first build, so the comparison below counts only what the second build
  // allocates.
  const int64_t first = counter.allocations();

  const Pixels next = testing_support::makeNoise(320, 240, 1, 2);
  std::copy(next.begin(), next.end(), frame.begin());  // the same buffer, new pixels
  ASSERT_TRUE(buildPyramidLevels(&levels, frame.data(), 320, 240, 4));
  EXPECT_EQ(counter.allocations(), first);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(levels[k], records[k]);
  // Starts at 1 because level 0 has no pixels of its own; it points at the frame.
  for (int k = 1; k < 4; ++k) EXPECT_EQ(levels[k]->data, pixels[k]);
  EXPECT_EQ(levels[0]->data, frame.data());
  expectMeanChain(levels, frame, 320, 240, 4);

  // A new size keeps the records and resizes the level images.
  Pixels big = testing_support::makeNoise(400, 300, 1, 3);
  ASSERT_TRUE(buildPyramidLevels(&levels, big.data(), 400, 300, 4));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(levels[k], records[k]);
  expectMeanChain(levels, big, 400, 300, 4);
  freePyramidLevels(&levels, 4);
  EXPECT_EQ(counter.liveBlocks(), 0);
}

TEST(PyramidLevels, OneLevelIsTheBorrowedBuffer) {
  Pixels frame = testing_support::makeConstant(10, 10, 1, 5);
  Image** levels = nullptr;
  ASSERT_TRUE(buildPyramidLevels(&levels, frame.data(), 10, 10, 1));
  EXPECT_EQ(levels[0]->data, frame.data());
  EXPECT_EQ(countedBlockCount(levels), 1u);
  freePyramidLevels(&levels, 1);
  freePyramidLevels(&levels, 1);  // null: nothing
  freePyramidLevels(nullptr, 1);
}

TEST(PyramidLevels, RefusesBadArguments) {
  Pixels frame = testing_support::makeConstant(10, 10, 1, 5);
  Image** levels = nullptr;
  EXPECT_FALSE(buildPyramidLevels(nullptr, frame.data(), 10, 10, 2));
  EXPECT_FALSE(buildPyramidLevels(&levels, frame.data(), 10, 10, 0));
  EXPECT_FALSE(buildPyramidLevels(&levels, frame.data(), -10, 10, 2));
  EXPECT_FALSE(buildPyramidLevels(&levels, nullptr, 10, 10, 2));
  // All of these refusals happen before the array is allocated, so nothing has to be freed here.
  EXPECT_EQ(levels, nullptr);
  // An array made for fewer levels is never indexed past its end.
  ASSERT_TRUE(buildPyramidLevels(&levels, frame.data(), 10, 10, 2));
  EXPECT_FALSE(buildPyramidLevels(&levels, frame.data(), 10, 10, 3));
  freePyramidLevels(&levels, 2);
}

// A failed level is reported; the array stays one release can free.
TEST(PyramidLevels, EachFailedAllocationIsReported) {
  const Pixels frame = testing_support::makeNoise(64, 48, 1, 9);
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& counter) {
    Image** levels = nullptr;
    const bool built = buildPyramidLevels(&levels, frame.data(), 64, 48, 4);
    // A build succeeds exactly when no allocation failed during it.
    EXPECT_EQ(built, counter.failures() == 0);
    // When the array itself could not be allocated, levels is still null and there is no partial
    // chain to complete.
    if (!built && levels) {
      // The next frame fills the hole.
      counter.failAt(-1);
      ASSERT_TRUE(buildPyramidLevels(&levels, frame.data(), 64, 48, 4));
      expectMeanChain(levels, frame, 64, 48, 4);
    }
    freePyramidLevels(&levels, 4);
  });
}

TEST(PyramidLevels, ScalesBetweenLevels) {
  // Scaling by a power of two is exact for these floats, so equality needs no tolerance: 10 from
  // level 3 to level 1 is 10 x 4 = 40.
  EXPECT_EQ(scaleBetweenLevels(0, 3, 80.0f), 10.0f);
  EXPECT_EQ(scaleBetweenLevels(3, 1, 10.0f), 40.0f);
  EXPECT_EQ(scaleBetweenLevels(2, 2, 7.25f), 7.25f);
  EXPECT_EQ(scaleBetweenLevels(1, 0, -3.0f), -6.0f);
}

}  // namespace
}  // namespace vizar
