/*
 * Exercises the hook record and the counted-block layout by allocating through the module-wide
 * hooks and reading back what a CountingAllocator recorded. Block counts and request sizes show
 * whether the 16-byte header was added, whether a failing path reached the hooks at all, and
 * whether each release matched its allocation. The hooks are shared state, so a test that replaces
 * them has to put the earlier record back.
 */
#include "vizar/core/allocator_hooks.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

// Holds only while no other record is installed, since it reads the module's current hooks
// directly.
TEST(AllocatorHooks, DefaultsToMallocBeforeAnyInstall) {
  const AllocatorHooks& h = currentAllocatorHooks();
  EXPECT_EQ(h.alloc, &defaultAlloc);
  EXPECT_EQ(h.free, &defaultFree);
  EXPECT_EQ(h.userData, nullptr);
}

TEST(AllocatorHooks, RefusesIncompleteRecordsAndKeepsPrevious) {
  CountingAllocator counting;
  const AllocatorHooks before = currentAllocatorHooks();
  const AllocatorHooks noAlloc{nullptr, nullptr, defaultFree};
  const AllocatorHooks noFree{nullptr, defaultAlloc, nullptr};
  EXPECT_FALSE(setAllocatorHooks(nullptr));
  EXPECT_FALSE(setAllocatorHooks(&noAlloc));
  EXPECT_FALSE(setAllocatorHooks(&noFree));
  EXPECT_EQ(currentAllocatorHooks().alloc, before.alloc);
  EXPECT_EQ(currentAllocatorHooks().userData, before.userData);
  // Besides comparing fields, one real allocation shows that the counting hooks still serve
  // requests after the three refusals.
  void* p = hookAlloc(8);
  EXPECT_EQ(counting.liveBlocks(), 1);
  hookFree(p);
}

TEST(AllocatorHooks, AcceptsNullUserData) {
  const AllocatorHooks saved = currentAllocatorHooks();
  const AllocatorHooks plain{nullptr, defaultAlloc, defaultFree};
  EXPECT_TRUE(setAllocatorHooks(&plain));
  EXPECT_TRUE(setAllocatorHooks(&saved));
}

TEST(CountedBlock, LayoutHasCountInFrontAndFreesSixteenBytesBack) {
  CountingAllocator counting;
  uint32_t* items = allocZeroedArray<uint32_t>(5);
  ASSERT_NE(items, nullptr);
  // 16 header bytes plus 5 elements of 4 bytes make 36.
  EXPECT_EQ(counting.lastRequestSize(), 36u);
  uint64_t stored;
  std::memcpy(&stored, reinterpret_cast<unsigned char*>(items) - 16, sizeof stored);
  EXPECT_EQ(stored, 5u);
  EXPECT_EQ(countedBlockCount(items), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(items[i], 0u);
  EXPECT_EQ(counting.blockSize(reinterpret_cast<unsigned char*>(items) - 16), 36u);
  freeCountedBlock(items);
  EXPECT_EQ(counting.liveBlocks(), 0);
  freeCountedBlock(nullptr);  // ignored
}

TEST(CountedBlock, OverflowingSizeFailsWithoutCallingTheHooks) {
  CountingAllocator counting;
  // The first size overflows in the multiplication. The second product fits in 64 bits and
  // overflows only when the 16 header bytes are added, so both checks are covered.
  EXPECT_EQ(allocCountedBlockRaw(UINT64_MAX / 4, 8), nullptr);
  EXPECT_EQ(allocCountedBlockRaw(UINT64_MAX - 8, 1), nullptr);
  EXPECT_EQ(counting.allocations(), 0);
}

TEST(CountedBlock, FailedAllocationGivesNull) {
  CountingAllocator counting;
  counting.failAt(0);
  EXPECT_EQ(allocZeroedArray<float>(4), nullptr);
  EXPECT_EQ(counting.liveBlocks(), 0);
}

struct Tracked {
  static inline std::vector<int>* log = nullptr;
  static inline int next = 0;
  int id;
  Tracked() : id(next++) { log->push_back(id); }
  // Logging -1 - id keeps destruction apart from construction even for id 0, which logs 0 and then
  // -1.
  virtual ~Tracked() { log->push_back(-1 - id); }
};

TEST(CountedBlock, RecordArraysConstructForwardAndDestroyBackward) {
  CountingAllocator counting;
  std::vector<int> log;
  Tracked::log = &log;
  Tracked::next = 0;
  Tracked* items = newCountedArray<Tracked>(3);
  ASSERT_NE(items, nullptr);
  deleteCountedArray(items);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, -3, -2, -1}));
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TEST(HookObjects, SingleObjectsCarryNoHeader) {
  CountingAllocator counting;
  struct Pair {
    double a, b;
  };
  // The argument is a whole Pair because hookNew initialises with parentheses, which picks the
  // copy or move constructor here.
  Pair* p = hookNew<Pair>(Pair{1.0, 2.0});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(counting.blockSize(p), sizeof(Pair));
  hookDelete(p);
  EXPECT_EQ(counting.liveBlocks(), 0);
}

}  // namespace
}  // namespace vizar
