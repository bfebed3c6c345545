/*
 * Checks the storage rules of the float vectors: when memory is reused, when it is replaced and
 * when it is freed. A counting allocator watches the heap while the vectors are resized, assigned
 * and destroyed, and can make an allocation fail. The small vector is followed from its inline
 * floats to a heap block and back out of scope.
 */
#include "vizar/core/float_vector.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

TEST(FloatVector, GrowsExactlyAndDropsContentsWhenRegrowing) {
  CountingAllocator counting;
  FloatVector v(8);
  ASSERT_TRUE(v.resize(3));
  v[0] = 1;
  v[1] = 2;
  v[2] = 3;
  float* storage = v.data;
  ASSERT_TRUE(v.resize(5));
  EXPECT_EQ(v.data, storage);
  EXPECT_EQ(v.capacity, 8u);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[2], 3);
  ASSERT_TRUE(v.resize(9));
  EXPECT_EQ(v.capacity, 9u);
  EXPECT_EQ(v.size, 9u);
  // The zeros show that regrowing neither copied the old 1, 2, 3 nor left the block unset.
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(v[i], 0.0f);
  EXPECT_EQ(counting.liveBlocks(), 1);
  // The counted block starts 16 bytes before the floats, so nine of them need 36 + 16 = 52 bytes.
  EXPECT_EQ(counting.blockSize(reinterpret_cast<unsigned char*>(v.data) - 16), 9 * 4 + 16u);
}

TEST(FloatVector, FailedGrowthLeavesAnEmptyConsistentVector) {
  CountingAllocator counting;
  FloatVector v(2);
  counting.failAt(0);
  EXPECT_FALSE(v.resize(10));
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.size, 0u);
  EXPECT_EQ(v.capacity, 0u);
  EXPECT_EQ(counting.liveBlocks(), 0);
  // The vector stays usable: with capacity 0, even this small size must allocate again.
  EXPECT_TRUE(v.resize(3));
}

TEST(FloatVector, ConstructorWithFailedAllocationIsEmpty) {
  CountingAllocator counting;
  counting.failAt(0);
  FloatVector v(4);
  EXPECT_EQ(v.size, 0u);
  EXPECT_EQ(v.data, nullptr);
}

TEST(SmallFloatVector, StartsAsInlineIdentityQuaternion) {
  CountingAllocator counting;
  SmallFloatVector q;
  EXPECT_EQ(q.data, q.inlineData);
  EXPECT_EQ(q.size, 4u);
  EXPECT_EQ(q.capacity, 4u);
  EXPECT_EQ(q.external, 1);
  EXPECT_EQ(q[0], 1.0f);
  EXPECT_EQ(q[1], 0.0f);
  EXPECT_EQ(counting.allocations(), 0);
}

TEST(SmallFloatVector, AssignStaysInlineUntilItMustGrow) {
  CountingAllocator counting;
  FloatVector four(4), six(6), two(2);
  for (uint32_t i = 0; i < 6; ++i) six[i] = static_cast<float>(i + 10);
  four[3] = 7;
  two[1] = 5;
  {
    SmallFloatVector q;
    ASSERT_TRUE(q.assign(four));
    EXPECT_EQ(q.data, q.inlineData);
    EXPECT_EQ(q[3], 7);
    ASSERT_TRUE(q.assign(two));
    EXPECT_EQ(q.data, q.inlineData);
    EXPECT_EQ(q.size, 2u);
    EXPECT_EQ(q[1], 5);
    // Three source vectors are live here; q still sits inline and adds none until it takes six
    // floats.
    const int64_t before = counting.liveBlocks();
    ASSERT_TRUE(q.assign(six));
    EXPECT_NE(q.data, q.inlineData);
    EXPECT_EQ(q.external, 0);
    EXPECT_EQ(q.capacity, 6u);
    EXPECT_EQ(q[5], 15);
    EXPECT_EQ(counting.liveBlocks(), before + 1);
  }
  EXPECT_EQ(counting.liveBlocks(), 3);  // only the three source vectors remain
}

TEST(SmallFloatVector, CopyConstructionKeepsItsOwnInlineStorage) {
  SmallFloatVector a(0.5f, 0.5f, 0.5f, 0.5f);
  SmallFloatVector b(a);
  EXPECT_EQ(b.data, b.inlineData);
  EXPECT_EQ(b[2], 0.5f);
}

}  // namespace
}  // namespace vizar
