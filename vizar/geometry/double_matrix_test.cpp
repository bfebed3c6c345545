/*
 * Checks how double matrices grow, how owned and borrowed storage is released, and how values and
 * failures pass through the float and double conversions. A counting allocator observes the
 * blocks, so leaks and needless allocations show up as wrong counts, and it can also make chosen
 * allocations fail.
 */
#include "vizar/geometry/double_matrix.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

// Nine elements take the next even count, 10. Later shapes of 8, 9 and 10 elements fit that block;
// 11 do not and give 12.
TEST(DoubleMatrix, GrowsToTheEvenCountAboveTheElements) {
  testing_support::CountingAllocator counter;
  {
    DoubleMatrix M;
    ASSERT_TRUE(M.resize(3, 3));
    EXPECT_EQ(M.dataCapacity, 10u);
    // Stepping back two doubles reaches the start of the allocation, 16 bytes before the elements:
    // 16 + 80 = 96 bytes.
    EXPECT_EQ(counter.blockSize(M.block() - 2), 16u + 10u * sizeof(double));
    EXPECT_EQ(M.rowPtrs[2] - M.rowPtrs[0], 6);
    ASSERT_TRUE(M.resize(2, 4));  // 8 elements fit: no new block
    EXPECT_EQ(M.dataCapacity, 10u);
    ASSERT_TRUE(M.resize(3, 3 + 0));
    ASSERT_TRUE(M.resize(1, 9));
    EXPECT_EQ(M.dataCapacity, 10u);
    ASSERT_TRUE(M.resize(1, 10));
    EXPECT_EQ(M.dataCapacity, 10u);
    ASSERT_TRUE(M.resize(1, 11));
    EXPECT_EQ(M.dataCapacity, 12u);
  }
  // The inner scope has destroyed the matrix by now, so any block still live would be a leak.
  EXPECT_EQ(counter.liveBlocks(), 0);
}

// RowMatrix and DoubleMatrix release alike: owned storage goes back to the
// hooks, a view frees nothing and stays a view over the same storage.
template <typename Matrix, typename T>
void expectReleaseTreatsViewsAsBorrowed() {
  testing_support::CountingAllocator counter;
  T data[12] = {};
  T* table[3];
  Matrix view;
  for (int i = 0; i < 3; ++i) table[i] = data + 4 * i;
  view.rowPtrs = table;
  view.rows = 3;
  view.cols = 4;
  view.external = 1;
  view.rowCapacity = 3;
  view.dataCapacity = 12;
  view.release();
  EXPECT_EQ(view.rows, 0u);
  EXPECT_EQ(view.cols, 0u);
  EXPECT_EQ(view.rowPtrs, table);
  EXPECT_EQ(view.external, 1u);
  // Twelve elements just fit, and the row table is rewritten: row 1 moves from data + 4 to data +
  // 6.
  ASSERT_TRUE(view.resize(2, 6));  // within the borrowed capacities
  EXPECT_EQ(view.block(), data);
  EXPECT_EQ(view.rowPtrs[1], data + 6);
  // The 12 elements would fit, but 4 rows exceed the row capacity of 3.
  EXPECT_FALSE(view.resize(4, 3));  // a view never grows
  EXPECT_EQ(counter.allocations(), 0);

  Matrix owned;
  ASSERT_TRUE(owned.resize(3, 4));
  // One block holds the row pointers, the other the elements.
  EXPECT_EQ(counter.liveBlocks(), 2);
  owned.release();
  EXPECT_EQ(counter.liveBlocks(), 0);
  EXPECT_EQ(owned.rowPtrs, nullptr);
  EXPECT_EQ(owned.rowCapacity, 0u);
  EXPECT_EQ(owned.dataCapacity, 0u);
}

TEST(RowPointerMatrices, ReleaseTreatsViewsAsBorrowed) {
  {
    SCOPED_TRACE("RowMatrix");
    expectReleaseTreatsViewsAsBorrowed<RowMatrix, float>();
  }
  {
    SCOPED_TRACE("DoubleMatrix");
    expectReleaseTreatsViewsAsBorrowed<DoubleMatrix, double>();
  }
}

TEST(DoubleConversions, RoundTripAndRoundToNearest) {
  RowMatrix F(2, 3);
  for (uint32_t i = 0; i < 6; ++i) F.block()[i] = 0.1f * float(i);
  DoubleMatrix D;
  ASSERT_TRUE(toDoubleMatrix(&D, F));
  ASSERT_EQ(D.rows, 2u);
  ASSERT_EQ(D.cols, 3u);
  // Widening is exact, so the expected value is the float 0.4f as a double, not the double 0.4.
  EXPECT_EQ(D.block()[4], double(0.4f));
  // Floats near 1 are about 1e-7 apart, so the extra 1e-12 vanishes on the way back. Element 5 is
  // row 1, column 2.
  D.block()[5] = 1.0 + 1e-12;
  RowMatrix back;
  ASSERT_TRUE(toRowMatrix(&back, D));
  EXPECT_EQ(back.at(1, 2), 1.0f);
  EXPECT_EQ(back.at(1, 1), 0.4f);

  FloatVector v(3), empty;
  v[2] = 2.5f;
  DoubleVector dv;
  ASSERT_TRUE(toDoubleVector(&dv, v));
  EXPECT_EQ(dv.size, 3u);
  EXPECT_EQ(dv.capacity, 3u);
  EXPECT_EQ(dv.data[2], 2.5);
  FloatVector fv;
  ASSERT_TRUE(toFloatVector(&fv, dv));
  EXPECT_EQ(fv[2], 2.5f);
  DoubleVector de;
  ASSERT_TRUE(toDoubleVector(&de, empty));
  EXPECT_EQ(de.data, nullptr);
  EXPECT_EQ(de.size, 0u);
}

TEST(DoubleConversions, ReportFailedAllocations) {
  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator& counter) {
    RowMatrix F;
    if (!F.resize(2, 2)) return;
    // Failures during setup have returned already; only those counted after this point belong to
    // the conversions, and each must make the result false.
    const int64_t before = counter.failures();
    DoubleMatrix D;
    DoubleVector dv;
    FloatVector v;
    if (!v.resize(2)) return;
    const bool ok = toDoubleMatrix(&D, F) && toDoubleVector(&dv, v);
    if (counter.failures() > before) {
      EXPECT_FALSE(ok);
    } else {
      EXPECT_TRUE(ok);
    }
  });
}

}  // namespace
}  // namespace vizar
