/*
 * Checks RowMatrix from two sides: how its storage grows, is reused and is given back, and what
 * invert3x3 writes or refuses. The storage tests declare a CountingAllocator before the matrix, so
 * it outlives the matrix, and compare its counts after each reshape. The inversion tests fill a
 * source through fill3x3 and read the nine results from the destination block.
 */
#include "vizar/core/row_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::runWithEachAllocationFailing;

// The data pointer lies 16 bytes into its counted block, so the lookup steps back to the block
// start and takes those 16 bytes off its size. A 12-float block is 64 bytes: (64 - 16) / 4 = 12.
uint64_t blockFloats(const CountingAllocator& a, const float* data) {
  return (a.blockSize(reinterpret_cast<const unsigned char*>(data) - 16) - 16) / sizeof(float);
}

void expectRowsLaid(const RowMatrix& m) {
  for (uint32_t i = 1; i < m.rows; ++i) EXPECT_EQ(m.rowPtrs[i], m.rowPtrs[i - 1] + m.cols) << i;
}

TEST(RowMatrix, ResizeSequenceGrowsOnlyWhenNeeded) {
  CountingAllocator counting;
  RowMatrix m;
  ASSERT_TRUE(m.resize(3, 3));
  EXPECT_EQ(m.rowCapacity, 3u);
  // Nine floats round up to the multiple of 4 strictly above, 12. Sixteen is already a multiple
  // and still moves up, so 4 x 4 gives 20 below.
  EXPECT_EQ(m.dataCapacity, 12u);
  EXPECT_EQ(blockFloats(counting, m.block()), 12u);
  // Reads past the nine floats of the shape on purpose: the whole capacity must be zero-filled.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m.block()[i], 0.0f);
  EXPECT_EQ(counting.allocations(), 2);

  float* data = m.block();
  // 2 x 6 needs exactly the 12 floats held and fewer rows, so only the row pointers are laid
  // again, now 6 apart.
  ASSERT_TRUE(m.resize(2, 6));
  EXPECT_EQ(m.block(), data);
  EXPECT_EQ(m.rowPtrs[1], data + 6);
  EXPECT_EQ(counting.allocations(), 2);

  ASSERT_TRUE(m.resize(4, 4));
  EXPECT_EQ(m.rowCapacity, 4u);
  EXPECT_EQ(m.dataCapacity, 20u);
  EXPECT_EQ(blockFloats(counting, m.block()), 20u);
  expectRowsLaid(m);
  // Both the row table (3 to 4) and the data (12 to 20) had to grow, which adds two allocations;
  // the two old blocks are freed, leaving two live.
  EXPECT_EQ(counting.allocations(), 4);
  EXPECT_EQ(counting.liveBlocks(), 2);

  // An empty shape keeps the storage, so going back to 4 x 4 allocates nothing.
  ASSERT_TRUE(m.resize(0, 0));
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.dataCapacity, 20u);
  ASSERT_TRUE(m.resize(4, 4));
  EXPECT_EQ(counting.allocations(), 4);

  m.release();
  EXPECT_EQ(counting.liveBlocks(), 0);
  EXPECT_EQ(m.rowPtrs, nullptr);
}

TEST(RowMatrix, DegenerateShapes) {
  CountingAllocator counting;
  RowMatrix a;
  ASSERT_TRUE(a.resize(0, 5));
  EXPECT_EQ(counting.allocations(), 0);
  RowMatrix b;
  // Three rows of no columns need a row table but no data block, hence one allocation and null row
  // pointers.
  ASSERT_TRUE(b.resize(3, 0));
  EXPECT_EQ(counting.allocations(), 1);
  ASSERT_NE(b.rowPtrs, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.rowPtrs[i], nullptr);
}

TEST(RowMatrix, AssignCopiesShapeAndValues) {
  RowMatrix a(2, 3), b;
  for (int i = 0; i < 6; ++i) a.block()[i] = static_cast<float>(i);
  ASSERT_TRUE(b.assign(a));
  EXPECT_EQ(b.rows, 2u);
  EXPECT_EQ(b.cols, 3u);
  // Row 1, column 2 is block index 1 x 3 + 2 = 5, which holds the value 5.
  EXPECT_EQ(b.at(1, 2), 5.0f);
}

TEST(RowMatrix, ViewIsNeverFreedOrGrown) {
  CountingAllocator counting;
  float storage[6] = {1, 2, 3, 4, 5, 6};
  float* table[3];
  {
    RowMatrix view;
    view.setView(table, storage, 3, 2);
    EXPECT_EQ(view.at(1, 0), 3.0f);
    ASSERT_TRUE(view.resize(2, 3));  // within the capacities: re-laid over the same floats
    EXPECT_EQ(view.at(1, 0), 4.0f);
    ASSERT_TRUE(view.resize(3, 2));
    EXPECT_EQ(view.rowPtrs[2], storage + 4);
    EXPECT_FALSE(view.resize(4, 2));  // would need a larger row table
    EXPECT_FALSE(view.resize(3, 3));  // would need more data
    EXPECT_EQ(view.rows, 3u);
    EXPECT_EQ(view.rowPtrs, table);
    // Releasing a view clears only its shape; the table and floats belong to this test's stack.
    view.release();
    EXPECT_EQ(view.rows, 0u);
  }
  EXPECT_EQ(counting.allocations(), 0);
}

TEST(RowMatrix, HugeShapeFailsCleanly) {
  CountingAllocator counting;
  RowMatrix m(2, 2);
  // The product is 2^32, which would wrap to 0 in 32 bits. Computed in 64 bits it exceeds the
  // capacity field and is refused before any allocation, so the 2 x 2 storage survives for the
  // last resize.
  EXPECT_FALSE(m.resize(0x10000, 0x10000));
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 0u);
  EXPECT_TRUE(m.resize(2, 2));
}

TEST(RowMatrix, EveryAllocationFailureIsReportedAndLeaksNothing) {
  runWithEachAllocationFailing([](CountingAllocator& counting) {
    RowMatrix m;
    // The chain stops at the first failure, so the shape checked below is the one that failure
    // left. Without failures it allocates six times: two each for 3 x 3, 4 x 4 and 8 x 8, none for
    // 2 x 6.
    bool ok = m.resize(3, 3) && m.resize(2, 6) && m.resize(4, 4) && m.resize(8, 8);
    if (counting.failures() == 0) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_FALSE(ok);
    }
    // Whatever the state, the shape never claims missing storage.
    if (m.rows * m.cols > 0) {
      ASSERT_NE(m.rowPtrs, nullptr);
      EXPECT_NE(m.rowPtrs[0], nullptr);
      EXPECT_GE(m.dataCapacity, m.rows * m.cols);
    }
  });
}

// Expects nine values in row order. A failed ASSERT_TRUE returns from this helper only, not from
// the calling test.
void fill3x3(RowMatrix& m, std::initializer_list<float> values) {
  ASSERT_TRUE(m.resize(3, 3));
  int i = 0;
  for (float v : values) m.block()[i++] = v;
}

// Inverses worked out by hand.
TEST(RowMatrix, Invert3x3KnownInverses) {
  struct Row {
    const char* what;
    std::initializer_list<float> matrix;
    float inverse[9];
  };
  const Row rows[] = {
      {"diagonal", {2, 0, 0, 0, 4, 0, 0, 0, 8}, {0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f}},
      {"signed diagonal", {-4, 0, 0, 0, 0.5f, 0, 0, 0, 1}, {-0.25f, 0, 0, 0, 2, 0, 0, 0, 1}},
      {"general", {1, 2, 3, 0, 1, 4, 5, 6, 0}, {-24, 18, 5, 20, -15, -4, -5, 4, 1}},
      {"upper triangular", {1, 2, 0, 0, 1, 3, 0, 0, 1}, {1, -2, 6, 0, 1, -3, 0, 0, 1}},
      {"cyclic permutation", {0, 1, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 1, 0}},
  };
  // The general case has determinant 1, so its inverse equals the adjugate; its first entry is 1 x
  // 0 - 4 x 6 = -24.
  for (const Row& row : rows) {
    RowMatrix src, dst(3, 3);
    fill3x3(src, row.matrix);
    ASSERT_TRUE(RowMatrix::invert3x3(&dst, &src)) << row.what;
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(dst.block()[i], row.inverse[i]) << row.what << " " << i;
  }
}

TEST(RowMatrix, Invert3x3RefusesSingularAndNonFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::initializer_list<float> cases[] = {
      {1, 2, 3, 2, 4, 6, 0, 0, 1},    // singular
      {nan, 0, 0, 0, 1, 0, 0, 0, 1},  // NaN determinant
      {inf, 0, 0, 0, 1, 0, 0, 0, 1},  // infinite determinant
      {1e30f, 0, 0, 0, 1e30f, 0, 0, 0, 1e30f},  // determinant overflows
  };
  for (const auto& values : cases) {
    RowMatrix src, dst(3, 3);
    fill3x3(src, values);
    // A marker value in every element shows whether a refused inversion wrote anything to dst.
    for (int i = 0; i < 9; ++i) dst.block()[i] = 42.0f;
    EXPECT_FALSE(RowMatrix::invert3x3(&dst, &src));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(dst.block()[i], 42.0f);
  }
  RowMatrix wrongShape(2, 2), src;
  fill3x3(src, {2, 0, 0, 0, 4, 0, 0, 0, 8});
  EXPECT_FALSE(RowMatrix::invert3x3(&wrongShape, &src));
}

}  // namespace
}  // namespace vizar
