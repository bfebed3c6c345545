#include "vizar/core/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::runWithEachAllocationFailing;

void expectEmpty(const Image& img) {
  EXPECT_EQ(img.width, 0u);
  EXPECT_EQ(img.height, 0u);
  EXPECT_EQ(img.channels, 0u);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.external, 0u);
}

TEST(Image, CreateAllocatesZeroedBufferOrNothing) {
  CountingAllocator counting;
  Image img;
  ASSERT_TRUE(img.create(4, 3, 3));
  ASSERT_NE(img.data, nullptr);
  EXPECT_EQ(counting.blockSize(img.data - 16), 16u + 36u);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(img.data[i], 0);
  img.release();
  expectEmpty(img);

  // A zero dimension allocates nothing but keeps the dimensions.
  ASSERT_TRUE(img.create(0, 7, 1));
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.height, 7u);
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TEST(Image, OversizedByteCountIsAFailureNotAShortBuffer) {
  CountingAllocator counting;
  Image img;
  // 65536 x 65536 x 1 wraps to 0 in 32 bits; 0x10000 x 0x8000 x 1 is 2^31.
  EXPECT_FALSE(img.create(65536, 65536, 1));
  expectEmpty(img);
  EXPECT_FALSE(img.ensure(0x10000, 0x8000, 1));
  expectEmpty(img);
  EXPECT_FALSE(img.ensure(0xFFFFFFFFu, 0xFFFFFFFFu, 255));
  expectEmpty(img);
  EXPECT_EQ(counting.allocations(), 0);
  uint64_t bytes = 0;
  EXPECT_TRUE(imageByteCount(0x10000, 0x7FFF, 1, &bytes));
  EXPECT_EQ(bytes, 0x7FFF0000u);
}

TEST(Image, EnsureKeepsMatchingBufferAndReplacesOthers) {
  CountingAllocator counting;
  Image img;
  ASSERT_TRUE(img.ensure(640, 480, 1));
  uint8_t* first = img.data;
  first[1234] = 77;
  ASSERT_TRUE(img.ensure(640, 480, 1));
  EXPECT_EQ(img.data, first);
  EXPECT_EQ(img.data[1234], 77);
  EXPECT_EQ(counting.allocations(), 1);

  ASSERT_TRUE(img.ensure(640, 480, 3));
  EXPECT_EQ(counting.lastRequestSize(), 16u + 921600u);
  EXPECT_EQ(counting.liveBlocks(), 1);
  for (uint64_t i = 0; i < 921600; ++i) ASSERT_EQ(img.data[i], 0) << i;
  img.release();
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TEST(Image, BorrowedBufferIsNeverFreed) {
  CountingAllocator counting;
  uint8_t pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Image img;
  img.wrap(pixels, 4, 3, 1);
  img.release();  // a borrowed image keeps everything
  EXPECT_EQ(img.data, pixels);
  EXPECT_EQ(img.width, 4u);
  EXPECT_EQ(img.external, 1u);

  // Same dimensions still give a new owned buffer: the caller's stays as is.
  ASSERT_TRUE(img.ensure(4, 3, 1));
  EXPECT_NE(img.data, pixels);
  EXPECT_EQ(img.external, 0u);
  EXPECT_EQ(counting.liveBlocks(), 1);
  EXPECT_EQ(pixels[0], 1);

  // wrap and attach over an owned buffer free it.
  img.wrap(pixels, 12, 1, 1);
  EXPECT_EQ(counting.liveBlocks(), 0);
  ASSERT_TRUE(img.ensure(2, 2, 1));
  ASSERT_TRUE(img.attach(pixels, 6, 2, 1));
  EXPECT_EQ(counting.liveBlocks(), 0);
  EXPECT_EQ(img.data, pixels);
  EXPECT_EQ(img.height, 2u);
}

TEST(Image, CloneAndAssignCopyIntoOwnedBuffers) {
  CountingAllocator counting;
  uint8_t pixels[6] = {9, 8, 7, 6, 5, 4};
  Image src;
  src.wrap(pixels, 3, 1, 2);
  Image dst;
  ASSERT_TRUE(dst.create(10, 10, 1));
  ASSERT_TRUE(dst.clone(src));
  EXPECT_EQ(counting.liveBlocks(), 1);  // the old 10 x 10 buffer went back
  EXPECT_EQ(dst.external, 0u);
  EXPECT_EQ(dst.channels, 2u);
  EXPECT_EQ(std::memcmp(dst.data, pixels, 6), 0);
  ASSERT_TRUE(dst.clone(dst));
  EXPECT_EQ(std::memcmp(dst.data, pixels, 6), 0);

  Image other;
  ASSERT_EQ(other.assign(dst), &other);
  EXPECT_EQ(std::memcmp(other.data, pixels, 6), 0);
  Image empty;
  ASSERT_TRUE(other.clone(empty));
  expectEmpty(other);
  dst.release();
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TEST(Image, FailedAllocationLeavesImageEmptyAndBalanced) {
  uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  runWithEachAllocationFailing([&](CountingAllocator& a) {
    Image src;
    src.wrap(pixels, 4, 2, 1);
    Image img;
    const bool created = img.create(3, 3, 1);
    EXPECT_EQ(created, img.data != nullptr);
    const bool cloned = img.clone(src);
    if (cloned) {
      EXPECT_EQ(img.data[7], 8);
    } else {
      expectEmpty(img);
    }
    Image* assigned = img.assign(src);
    if (!assigned) expectEmpty(img);
    const bool ensured = img.ensure(5, 5, 1);
    if (!ensured) expectEmpty(img);
    img.release();
    EXPECT_EQ(a.liveBlocks(), 0);
  });
}

}  // namespace
}  // namespace vizar
