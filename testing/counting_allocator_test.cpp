#include "testing/counting_allocator.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(CountingAllocator, CountsFailsAndRestores) {
  const vizar::AllocatorHooks before = vizar::currentAllocatorHooks();
  {
    CountingAllocator counting;
    void* a = vizar::hookAlloc(10);
    counting.failAt(1);
    void* b = vizar::hookAlloc(20);
    void* c = vizar::hookAlloc(30);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(counting.allocations(), 3);
    EXPECT_EQ(counting.failures(), 1);
    EXPECT_EQ(counting.liveBlocks(), 2);
    EXPECT_EQ(counting.liveBytes(), 30u);
    vizar::hookFree(a);
    vizar::hookFree(b);
    EXPECT_EQ(counting.liveBlocks(), 0);
    counting.failFrom(0);
    EXPECT_EQ(vizar::hookAlloc(1), nullptr);
    EXPECT_EQ(vizar::hookAlloc(1), nullptr);
  }
  EXPECT_EQ(vizar::currentAllocatorHooks().alloc, before.alloc);
}

TEST(CountingAllocator, EachFailureRunVisitsEveryAllocation) {
  int runs = 0;
  const int64_t total = runWithEachAllocationFailing([&runs](CountingAllocator&) {
    ++runs;
    void* a = vizar::hookAlloc(4);
    void* b = vizar::hookAlloc(4);
    vizar::hookFree(a);
    vizar::hookFree(b);
  });
  EXPECT_EQ(total, 2);
  EXPECT_EQ(runs, 3);
}

// A body that never reaches the hooks tries no failure at all; unless the
// caller says so, that is a failure of the test, not a pass.
TEST(CountingAllocator, ABodyThatAllocatesNothingFailsUnlessZeroIsExpected) {
  EXPECT_NONFATAL_FAILURE(runWithEachAllocationFailing([](CountingAllocator&) {}),
                          "allocated nothing through the hooks");
  // Resetting the counters inside the body hides the allocations it made.
  EXPECT_NONFATAL_FAILURE(runWithEachAllocationFailing([](CountingAllocator& allocator) {
                            vizar::hookFree(vizar::hookAlloc(8));
                            allocator.reset();
                          }),
                          "allocated nothing through the hooks");
  EXPECT_EQ(runWithEachAllocationFailing([](CountingAllocator&) {}, ExpectedAllocations::MayBeNone), 0);
}

}  // namespace
}  // namespace testing_support
