/*
 * Checks who owns an image's pixels as the image is created, resized, wrapped around caller
 * memory, copied and released. The central rule is that an owned buffer goes back exactly once
 * while a borrowed one is left alone, and the external field tells the two apart. Counting hooks
 * observe this through the number of live blocks, and scribbling hooks expose reads from released
 * pixels. Failures are expected to leave the image empty instead of half changed.
 */
#include "vizar/core/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
  // The allocated block starts 16 bytes before the pixels, so 4 x 3 x 3 = 36 pixel bytes request
  // 52 in all.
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
  // This product is near 2^72 and overflows even 64 bits, so the size check cannot simply multiply
  // and compare.
  EXPECT_FALSE(img.ensure(0xFFFFFFFFu, 0xFFFFFFFFu, 255));
  expectEmpty(img);
  EXPECT_EQ(counting.allocations(), 0);
  uint64_t bytes = 0;
  // With this width 0x7FFF is the last height that fits: one more row gives 2^31, which was
  // refused above.
  EXPECT_TRUE(imageByteCount(0x10000, 0x7FFF, 1, &bytes));
  EXPECT_EQ(bytes, 0x7FFF0000u);
}

TEST(Image, EnsureKeepsMatchingBufferAndReplacesOthers) {
  CountingAllocator counting;
  Image img;
  ASSERT_TRUE(img.ensure(640, 480, 1));
  uint8_t* first = img.data;
  // The marker shows that a matching ensure neither replaces the buffer nor clears it.
  first[1234] = 77;
  ASSERT_TRUE(img.ensure(640, 480, 1));
  EXPECT_EQ(img.data, first);
  EXPECT_EQ(img.data[1234], 77);
  EXPECT_EQ(counting.allocations(), 1);

  ASSERT_TRUE(img.ensure(640, 480, 3));
  // Only the channel count changed, but 640 x 480 x 3 needs a new block. One live block afterwards
  // means the old one was returned, and the zero check below shows that no old pixels were carried
  // over.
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
  // The sizes passed here, 12 x 1 and 6 x 2, both cover the same 12 bytes. The image ends up
  // borrowing again, so nothing is left to release.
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
  // Cloning an image onto itself must keep the pixels, so the source may not be released before it
  // is copied.
  ASSERT_TRUE(dst.clone(dst));
  EXPECT_EQ(std::memcmp(dst.data, pixels, 6), 0);

  Image other;
  ASSERT_EQ(other.assign(dst), &other);
  EXPECT_EQ(std::memcmp(other.data, pixels, 6), 0);
  Image empty;
  // Cloning an empty image succeeds and gives back the buffer that other held; the final count of
  // 0 depends on that.
  ASSERT_TRUE(other.clone(empty));
  expectEmpty(other);
  dst.release();
  EXPECT_EQ(counting.liveBlocks(), 0);
}

// Hooks that overwrite a block before releasing it, so a copy from freed
// pixels shows as wrong bytes even without AddressSanitizer.
struct ScribblingHooks {
  // Stores the requested size in the 8 bytes ahead of the pointer it returns, because release is
  // given no size and must know how much to overwrite.
  static void* allocate(void*, uint64_t size) {
    auto* block = static_cast<uint64_t*>(std::malloc(size + 8));
    if (!block) return nullptr;
    *block = size;
    return block + 1;
  }
  static void release(void*, void* p) {
    // Steps back to the size word, which is also the address malloc returned. Only pointers from
    // allocate are valid here.
    uint64_t* block = static_cast<uint64_t*>(p) - 1;
    std::memset(p, 0xEE, *block);
    std::free(block);
  }
  // The hooks in force are saved before the new ones are installed, so the destructor can put them
  // back. Blocks allocated in between must be released before that.
  ScribblingHooks() : previous(currentAllocatorHooks()) {
    const AllocatorHooks hooks = {nullptr, allocate, release};
    setAllocatorHooks(&hooks);
  }
  ~ScribblingHooks() { setAllocatorHooks(&previous); }
  AllocatorHooks previous;
};

// A view into an image's own buffer as the source of clone and assign: the
// copy is made before the old buffer goes.
TEST(Image, CloneAndAssignFromAViewIntoTheirOwnBuffer) {
  ScribblingHooks hooks;
  for (int op = 0; op < 2; ++op) {
    SCOPED_TRACE(op == 0 ? "clone" : "assign");
    Image img;
    ASSERT_TRUE(img.create(8, 6, 1));
    for (uint32_t i = 0; i < 48; ++i) img.data[i] = static_cast<uint8_t>(i + 1);
    Image view;
    view.init();
    // Skipping one row of 8 leaves 32 bytes with the values 9 to 40. The expected bytes are copied
    // out first, because the operation under test releases the memory that view points into.
    view.wrap(img.data + 8, 8, 4, 1);  // rows 1 to 4
    uint8_t expected[32];
    std::memcpy(expected, view.data, sizeof expected);
    if (op == 0) {
      ASSERT_TRUE(img.clone(view));
    } else {
      ASSERT_EQ(img.assign(view), &img);
    }
    ASSERT_EQ(img.byteCount(), sizeof expected);
    EXPECT_EQ(img.external, 0u);
    EXPECT_EQ(std::memcmp(img.data, expected, sizeof expected), 0);
    img.release();
  }
}

TEST(Image, FailedAllocationLeavesImageEmptyAndBalanced) {
  uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  runWithEachAllocationFailing([&](CountingAllocator& a) {
    Image src;
    src.wrap(pixels, 4, 2, 1);
    Image img;
    const bool created = img.create(3, 3, 1);
    // Either outcome is allowed in a given run, but the return value and the buffer must agree.
    EXPECT_EQ(created, img.data != nullptr);
    const bool cloned = img.clone(src);
    if (cloned) {
      EXPECT_EQ(img.data[7], 8);
    } else {
      // A failed clone also drops the 3 x 3 buffer from create, so the image does not fall back to
      // its earlier contents.
      expectEmpty(img);
    }
    Image* assigned = img.assign(src);
    if (!assigned) expectEmpty(img);
    const bool ensured = img.ensure(5, 5, 1);
    if (!ensured) expectEmpty(img);
    img.release();
    // Whichever allocation failed, everything obtained must have been returned.
    EXPECT_EQ(a.liveBlocks(), 0);
  });
}

}  // namespace
}  // namespace vizar
