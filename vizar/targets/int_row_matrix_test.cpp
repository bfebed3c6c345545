/*
 * Pins down how the matrix sizes its storage: the capacities after a first growth, the entries
 * that survive a reshape within capacity and the empty shape after a failed one. The counting
 * allocator tells which reshapes allocate.
 */
#include "vizar/targets/int_row_matrix.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

TEST(IntRowMatrix, GrowsToTheNextMultipleOfFourStrictlyAbove) {
  struct Row {
    uint32_t r, c, dataCapacity;
  };
  // Products already divisible by 4 still move up a step: 3 x 4 = 12 gives 16 and 2 x 2 = 4 gives
  // 8.
  const Row rows[] = {{3, 4, 16}, {1, 1, 4}, {5, 3, 16}, {2, 2, 8}, {7, 1, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.r << " x " << row.c);
    IntRowMatrix m;
    ASSERT_TRUE(m.resize(row.r, row.c));
    EXPECT_EQ(m.rows, row.r);
    EXPECT_EQ(m.cols, row.c);
    EXPECT_EQ(m.dataCapacity, row.dataCapacity);
    EXPECT_EQ(m.rowCapacity, row.r);
    for (uint32_t i = 0; i < row.r; ++i) {
      EXPECT_EQ(m.row(i), m.rowPtrs[0] + i * row.c);
      for (uint32_t j = 0; j < row.c; ++j) EXPECT_EQ(m.at(i, j), 0);
    }
  }
}

TEST(IntRowMatrix, ShapesWithoutGrowthKeepEntriesAndAllocateNothing) {
  CountingAllocator alloc;
  IntRowMatrix m;
  ASSERT_TRUE(m.resize(4, 6));
  // Entry n of the block holds n - 12 under any shape; with 8 columns at(2, 7) is entry 23 and
  // reads 11.
  for (uint32_t i = 0; i < 24; ++i) m.rowPtrs[0][i] = static_cast<int32_t>(i) - 12;
  alloc.reset();
  ASSERT_TRUE(m.resize(2, 12));
  ASSERT_TRUE(m.resize(0, 0));
  EXPECT_EQ(m.rows, 0u);
  ASSERT_TRUE(m.resize(3, 8));
  EXPECT_EQ(alloc.allocations(), 0);
  EXPECT_EQ(m.at(2, 7), 11);
  EXPECT_EQ(m.at(1, 0), -4);

  // More data: a new zero-filled block, the old entries dropped.
  ASSERT_TRUE(m.resize(4, 10));
  // Four rows still fit the row table, so the data block is the one allocation.
  EXPECT_EQ(alloc.allocations(), 1);
  EXPECT_EQ(m.at(2, 7), 0);
  EXPECT_EQ(m.row(3), m.row(0) + 30);
  EXPECT_EQ(m.dataCapacity, 44u);
}

TEST(IntRowMatrix, FailedGrowthLeavesAnEmptyShapeWithNothingLost) {
  testing_support::runWithEachAllocationFailing([](CountingAllocator& alloc) {
    IntRowMatrix m;
    const bool small = m.resize(2, 3);
    const bool large = small && m.resize(9, 9);
    if (alloc.failures() == 0) {
      EXPECT_TRUE(large);
      EXPECT_EQ(m.rows, 9u);
    } else {
      EXPECT_FALSE(large);
      EXPECT_EQ(m.rows, 0u);
      EXPECT_EQ(m.cols, 0u);
    }
  });
  // 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits.
  IntRowMatrix huge;
  EXPECT_FALSE(huge.resize(65536, 65536)) << "a data capacity above 32 bits";
  EXPECT_EQ(huge.rows, 0u);
}

}  // namespace
}  // namespace vizar
