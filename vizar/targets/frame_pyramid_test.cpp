/*
 * Runs FramePyramid::build on synthetic frames and compares each level byte for byte with a chain
 * of blurs and halvings that the tests compute themselves, first with the library's kernels and
 * then with the scalar reference ones. Other tests pin down refusals: which arguments are turned
 * away, and what a pyramid holds afterwards. The last two put a CountingAllocator around the
 * builds, to show when storage is reused and how a build recovers from a failed allocation. Each
 * test makes its own pyramids, so no state passes between tests.
 */
#include "vizar/targets/frame_pyramid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/core/gaussian_blur.h"
#include "testing/kernel_reference.h"
#include "vizar/core/pyramid.h"
#include "vizar/core/resize.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

// Copying byteCount() bytes into a vector makes a comparison cover the length as well as the
// contents. The image must not be null, which is why callers assert a successful build first.
std::vector<uint8_t> levelBytes(const Image* image) {
  return std::vector<uint8_t>(image->data, image->data + image->byteCount());
}

// The pyramid of a 641 x 480 frame computed by the kernels themselves: an odd
// width resizes, an even size decimates, every level is blurred.
TEST(FramePyramid, MatchesTheKernelsLevelByLevel) {
  const Pixels frame = testing_support::makeTexturedPicture(641, 480, 3);
  for (int32_t kernel : {5, 7}) {
    SCOPED_TRACE(kernel);
    FramePyramid pyramid;
    ASSERT_TRUE(pyramid.build(frame.data(), 641, 480, 3, kernel));
    ASSERT_EQ(pyramid.levelCount, 3);
    // Sized for the largest level, so the same scratch serves the smaller ones too.
    std::vector<uint8_t> temp(641 * 480);
    auto blur = [&](const uint8_t* src, uint8_t* dst, int w, int h) {
      if (kernel == 7)
        gaussianBlur7x7(src, dst, temp.data(), w, h);
      else
        gaussianBlur5x5(src, dst, temp.data(), w, h);
    };
    std::vector<uint8_t> l0(641 * 480), l1(320 * 240), l2(160 * 120);
    blur(frame.data(), l0.data(), 641, 480);
    // 641 is odd, so this step has to resize: 641 / 2 truncates to 320 and 480 / 2 is 240. The
    // source is the blurred level 0, not the frame, so the blurs accumulate down the chain.
    ASSERT_TRUE(resizeGray(l0.data(), 641, 480, l1.data(), 320, 240));
    // Source and destination are the same buffer here; the kernel has temp for its intermediate
    // result.
    blur(l1.data(), l1.data(), 320, 240);
    // Both sides of 320 x 240 are even, so this step decimates instead of resizing.
    ASSERT_TRUE(decimate(l1.data(), l2.data(), 320, 240, 1, 2));
    blur(l2.data(), l2.data(), 160, 120);

    EXPECT_EQ(pyramid.levels[1]->width, 320u);
    EXPECT_EQ(pyramid.levels[1]->height, 240u);
    EXPECT_EQ(pyramid.levels[2]->width, 160u);
    EXPECT_EQ(pyramid.levels[2]->height, 120u);
    EXPECT_EQ(levelBytes(pyramid.levels[0]), l0);
    EXPECT_EQ(levelBytes(pyramid.levels[1]), l1);
    EXPECT_EQ(levelBytes(pyramid.levels[2]), l2);
  }
}

// Many sizes, odd and even, down to sizes smaller than the kernels, against
// the scalar reference kernels; each level halves (truncating) the one above.
TEST(FramePyramid, MatchesTheReferenceKernelsOverManySizes) {
  // The rows mix both ways of halving within one pyramid. 8 x 6 decimates to 4 x 3, whose odd
  // height then forces a resize to 2 x 1; 13 x 9 goes through 6 x 4 and 3 x 2 to 1 x 1.
  const struct {
    int32_t w, h, levels;
  } rows[] = {{1, 1, 1},   {7, 7, 2},   {8, 6, 3},   {13, 9, 4},  {16, 16, 5},
              {33, 17, 4}, {64, 3, 3},  {100, 75, 4}, {159, 121, 4}, {200, 2, 2}};
  for (const auto& row : rows) {
    for (int32_t kernel : {5, 7}) {
      SCOPED_TRACE(testing::Message() << row.w << " x " << row.h << " kernel " << kernel);
      const Pixels frame =
          testing_support::makeNoise(row.w, row.h, 1, static_cast<uint32_t>(row.w * 31 + row.h));
      FramePyramid pyramid;
      ASSERT_TRUE(pyramid.build(frame.data(), row.w, row.h, row.levels, kernel));
      std::vector<uint8_t> temp(static_cast<size_t>(row.w) * row.h);
      auto blur = [&](const uint8_t* src, uint8_t* dst, int w, int h) {
        if (kernel == 7)
          reference::gaussianBlur7x7(src, dst, temp.data(), w, h);
        else
          reference::gaussianBlur5x5(src, dst, temp.data(), w, h);
      };
      // At the top of each pass of the loop below, level holds the expected bytes of level k, and
      // w and h its size.
      std::vector<uint8_t> level(frame.size());
      blur(frame.data(), level.data(), row.w, row.h);
      int32_t w = row.w, h = row.h;
      for (int32_t k = 0; k < row.levels; ++k) {
        const Image* got = pyramid.levels[k];
        ASSERT_EQ(got->width, static_cast<uint32_t>(w)) << k;
        ASSERT_EQ(got->height, static_cast<uint32_t>(h)) << k;
        ASSERT_EQ(levelBytes(got), level) << k;
        // Stops before computing a level that build was not asked for and that pyramid.levels has
        // no entry for.
        if (k + 1 == row.levels) break;
        std::vector<uint8_t> next(static_cast<size_t>(w / 2) * (h / 2));
        // A side can reach zero: 64 x 3 gives 32 x 1 and then 16 x 0. Such a level still has a
        // record with its width and height but no bytes, so the kernels are skipped and an empty
        // vector is expected.
        if (!next.empty()) {
          if ((w & 1) || (h & 1))
            ASSERT_TRUE(resizeGray(level.data(), w, h, next.data(), w / 2, h / 2));
          else
            ASSERT_TRUE(reference::decimate(level.data(), next.data(), w, h, 1, 2));
          blur(next.data(), next.data(), w / 2, h / 2);
        }
        level = next;
        w /= 2;
        h /= 2;
      }
    }
  }
}

// The refused calls differ from the first build in frame, size and level count as well as in
// kernel, so a partial update would show in one of the checks. This requires build to reject the
// kernel before it touches its storage or sizes.
TEST(FramePyramid, RefusesAnUnknownKernelAndKeepsItsLevels) {
  const Pixels frame = testing_support::makeTexturedPicture(160, 120, 4);
  const Pixels other = testing_support::makeNoise(80, 60, 1, 5);
  FramePyramid pyramid;
  ASSERT_TRUE(pyramid.build(frame.data(), 160, 120, 3, 7));
  const auto l0 = levelBytes(pyramid.levels[0]);
  const auto l2 = levelBytes(pyramid.levels[2]);
  // Comparing the pointer later shows that the array was neither freed nor replaced, which equal
  // contents alone would not prove.
  Image** array = pyramid.levels;
  for (int32_t kernel : {3, 0, -7, 6, 9}) {
    EXPECT_FALSE(pyramid.build(other.data(), 80, 60, 2, kernel)) << kernel;
    EXPECT_EQ(pyramid.levels, array);
    EXPECT_EQ(pyramid.levelCount, 3);
    EXPECT_EQ(pyramid.baseWidth, 160);
    EXPECT_EQ(levelBytes(pyramid.levels[0]), l0);
    EXPECT_EQ(levelBytes(pyramid.levels[2]), l2);
  }
}

// With a single level no halving takes place, so the result must equal one blur of the frame at
// full size.
TEST(FramePyramid, OneLevelHoldsOnlyTheBlurredFrame) {
  const Pixels frame = testing_support::makeTexturedPicture(64, 48, 6);
  FramePyramid pyramid;
  ASSERT_TRUE(pyramid.build(frame.data(), 64, 48, 1, 7));
  ASSERT_EQ(pyramid.levelCount, 1);
  std::vector<uint8_t> expected(64 * 48), temp(64 * 48);
  gaussianBlur7x7(frame.data(), expected.data(), temp.data(), 64, 48);
  EXPECT_EQ(levelBytes(pyramid.levels[0]), expected);
}

TEST(FramePyramid, RefusesBadSizesAndCounts) {
  const Pixels frame = testing_support::makeConstant(8, 8, 1, 9);
  // The last row has positive arguments but 2^32 pixels, a product that wraps to 0 in 32 bits. The
  // frame holds only 64 bytes, so the refusal has to come before any pixel is read.
  const struct {
    int32_t width, height, levels;
  } rows[] = {{8, 8, 0}, {8, 8, -1}, {-8, 8, 2}, {8, -1, 2}, {0x10000, 0x10000, 1}};
  for (const auto& row : rows) {
    // A new pyramid for each row, so the null array and zero count below are the untouched
    // starting state and not the remains of an earlier row.
    FramePyramid pyramid;
    EXPECT_FALSE(pyramid.build(frame.data(), row.width, row.height, row.levels, 7))
        << row.width << " x " << row.height << ", " << row.levels;
    EXPECT_EQ(pyramid.levels, nullptr);
    EXPECT_EQ(pyramid.levelCount, 0);
  }
}

// Every frame of a size after the first allocates nothing.
TEST(FramePyramid, RepeatedSizesAllocateNothing) {
  // Declared before the pyramid, so it is in place for the first allocation and still there when
  // the pyramid is destroyed.
  CountingAllocator counter;
  const Pixels a = testing_support::makeTexturedPicture(320, 240, 1);
  const Pixels b = testing_support::makeTexturedPicture(320, 240, 2);
  FramePyramid pyramid;
  ASSERT_TRUE(pyramid.build(a.data(), 320, 240, 4, 7));
  const int64_t first = counter.allocations();
  // Shows that the counter sees the pyramid's allocations; without this the equality below could
  // hold for nothing.
  EXPECT_GT(first, 0);
  ASSERT_TRUE(pyramid.build(b.data(), 320, 240, 4, 7));
  ASSERT_TRUE(pyramid.build(a.data(), 320, 240, 4, 7));
  EXPECT_EQ(counter.allocations(), first);
  // A new size rebuilds; a repeat of it settles again.
  ASSERT_TRUE(pyramid.build(a.data(), 160, 240, 4, 7));
  // The 320 x 240 buffer is read here as 160 x 240, which takes only half of its bytes.
  const int64_t second = counter.allocations();
  ASSERT_TRUE(pyramid.build(a.data(), 160, 240, 4, 7));
  EXPECT_EQ(counter.allocations(), second);
}

// A level that cannot be allocated fails the build, and the next build with
// the same sizes makes the whole pyramid instead of keeping a hole.
TEST(FramePyramid, EachFailedAllocationFailsTheBuild) {
  const Pixels frame = testing_support::makeTexturedPicture(64, 48, 7);
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& counter) {
    FramePyramid pyramid;
    // Success is accepted only when no allocation failed, so a build cannot hide a missing level
    // behind a true result.
    if (pyramid.build(frame.data(), 64, 48, 4, 7)) {
      EXPECT_EQ(counter.failures(), 0);
      return;
    }
    EXPECT_EQ(pyramid.levels, nullptr);
    EXPECT_EQ(pyramid.levelCount, 0);
    // Turns the injected failures off. The same pyramid is then built again, so the retry starts
    // from the state the failure left behind.
    counter.failAt(-1);
    ASSERT_TRUE(pyramid.build(frame.data(), 64, 48, 4, 7));
    // The four levels run from 64 x 48 down to 8 x 6. None is empty, so each must own pixels.
    for (int32_t k = 0; k < 4; ++k) {
      ASSERT_NE(pyramid.levels[k], nullptr);
      EXPECT_NE(pyramid.levels[k]->data, nullptr);
    }
  });
}

}  // namespace
}  // namespace vizar
