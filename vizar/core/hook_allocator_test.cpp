/*
 * Checks that vectors over the allocator hooks take and return their storage there, and that
 * failed growth is reported with the contents intact.
 */
#include "vizar/core/hook_allocator.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

TEST(HookAllocatorTest, StorageComesFromTheHooks) {
  testing_support::CountingAllocator allocator;
  {
    HookVector<int32_t> v;
    ASSERT_TRUE(reserveChecked(v, 10));
    EXPECT_EQ(allocator.allocations(), 1);
    EXPECT_EQ(allocator.liveBlocks(), 1);
    EXPECT_EQ(allocator.lastRequestSize(), 40u);
    for (int32_t i = 0; i < 10; ++i) v.push_back(i);  // within capacity
    EXPECT_EQ(allocator.allocations(), 1);
    // Growing moves the elements to a new block and frees the old one, so one block stays live.
    ASSERT_TRUE(resizeChecked(v, 25));
    EXPECT_EQ(v[9], 9);
    EXPECT_EQ(v[24], 0);
    EXPECT_EQ(allocator.liveBlocks(), 1);
  }
  EXPECT_EQ(allocator.liveBlocks(), 0);
}

TEST(HookAllocatorTest, FailedGrowthIsReportedAndLeavesTheVector) {
  testing_support::CountingAllocator allocator;
  HookVector<HookVector<int32_t>> lists;
  ASSERT_TRUE(resizeChecked(lists, 2));
  // The first push reserves four elements, which is why three more succeed below while the hooks
  // fail.
  ASSERT_TRUE(pushBackChecked(lists[0], 7));
  allocator.failFrom(0);
  EXPECT_FALSE(reserveChecked(lists[1], 4));
  EXPECT_EQ(lists[1].capacity(), 0u);
  EXPECT_FALSE(resizeChecked(lists, 50));
  EXPECT_EQ(lists.size(), 2u);
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(pushBackChecked(lists[0], i));  // room for four
  // Both the doubled request for 8 and the fallback for 5 fail.
  EXPECT_FALSE(pushBackChecked(lists[0], 9));
  EXPECT_EQ(lists[0].size(), 4u);
  EXPECT_EQ(lists[0][0], 7);
  EXPECT_FALSE(reserveChecked(lists[0], lists[0].max_size() + 1));
  allocator.reset();
  EXPECT_TRUE(pushBackChecked(lists[0], 9));
  EXPECT_EQ(lists[0].size(), 5u);
}

TEST(HookAllocatorTest, NoLeakWhenAnAllocationFails) {
  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator&) {
    HookVector<HookVector<int32_t>> lists;
    if (!resizeChecked(lists, 3)) return;
    for (auto& list : lists) {
      // Nine pushes grow a list to 4, 8 and 16 elements, so failures can hit every stage,
      // including lists that are already partly filled.
      for (int32_t i = 0; i < 9; ++i) {
        if (!pushBackChecked(list, i)) break;
      }
    }
  });
}

}  // namespace
}  // namespace vizar
