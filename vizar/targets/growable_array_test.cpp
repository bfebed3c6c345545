/*
 * Exercises the rounding to powers of two and the array built on it: growth, reuse within the
 * capacity, failed growth and copying. CountingAllocator supplies what the array itself cannot
 * show, namely whether a call allocated and whether a block is still held.
 */
#include "vizar/targets/growable_array.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

TEST(NextPowerOfTwo, RoundsUpAndRefusesWhatDoesNotFit) {
  // For 129 the leading zeros of 128 are 24, so the result is 1 << 8 = 256. Using n - 1 is what
  // keeps exact powers such as 128 unchanged.
  const struct {
    uint32_t n, expected;
  } rows[] = {{0, 1},         {1, 1},           {2, 2},           {3, 4},          {100, 128},
              {128, 128},     {129, 256},       {0x40000001u, 0x80000000u},
              {0x80000000u, 0x80000000u}, {0x80000001u, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& row : rows) EXPECT_EQ(nextPowerOfTwo(row.n), row.expected) << row.n;
}

TEST(GrowableArray, GrowsToPowersOfTwoZeroFilledAndNeverShrinks) {
  CountingAllocator counter;
  GrowableArray<int32_t> a;
  ASSERT_TRUE(a.resize(100));
  EXPECT_EQ(a.capacity, 128u);
  EXPECT_EQ(a.count, 100u);
  // Reads past count up to the capacity, because the whole block must be zeroed and not just the
  // 100 records asked for.
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(a.data[i], 0);
  for (uint32_t i = 0; i < 100; ++i) a[i] = static_cast<int32_t>(i) + 1;

  // Within the capacity nothing moves and nothing is allocated.
  const int64_t before = counter.allocations();
  const int32_t* storage = a.data;
  ASSERT_TRUE(a.resize(20));
  // Raising the count again within the capacity brings the old records back into range, which is
  // why a[5] is still 6.
  ASSERT_TRUE(a.resize(128));
  EXPECT_EQ(counter.allocations(), before);
  EXPECT_EQ(a.data, storage);
  EXPECT_EQ(a.capacity, 128u);
  EXPECT_EQ(a[5], 6);

  // Growth drops the old content.
  ASSERT_TRUE(a.resize(129));
  EXPECT_EQ(a.capacity, 256u);
  EXPECT_EQ(a.count, 129u);
  EXPECT_EQ(a[5], 0);
}

TEST(GrowableArray, FailedGrowthLeavesItEmptyAndSaysSo) {
  CountingAllocator counter;
  GrowableArray<uint8_t> a;
  ASSERT_TRUE(a.resize(10));
  counter.failAt(0);
  // The capacity after resize(10) is 16, so 17 forces growth. The old block is released before the
  // new one is requested, hence no live block after the failure.
  EXPECT_FALSE(a.resize(17));
  EXPECT_EQ(a.capacity, 0u);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(counter.liveBlocks(), 0);
  // A count no power of two can hold is refused without an allocation.
  counter.reset();
  EXPECT_FALSE(a.resize(0x80000001u));
  EXPECT_EQ(counter.allocations(), 0);
}

TEST(GrowableArray, AssignCopiesTheRecords) {
  CountingAllocator counter;
  GrowableArray<float> a, b;
  ASSERT_TRUE(a.resize(3));
  a[0] = 1.5f;
  a[2] = -2.0f;
  ASSERT_TRUE(b.assign(a));
  EXPECT_EQ(b.count, 3u);
  EXPECT_EQ(b.capacity, 4u);
  EXPECT_EQ(b[0], 1.5f);
  EXPECT_EQ(b[2], -2.0f);
  b.clear();
  EXPECT_EQ(b[0], 0.0f);
  // Released by hand so that the count of live blocks can be checked before the destructors run;
  // they then find nothing to free.
  a.release();
  b.release();
  EXPECT_EQ(counter.liveBlocks(), 0);
}

}  // namespace
}  // namespace vizar
