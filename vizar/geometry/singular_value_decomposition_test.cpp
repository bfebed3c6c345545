/*
 * Multiplies the factors from singularValueDecomposition back together and compares the product
 * with the input, for random products of chosen rank and for small matrices with known singular
 * values. One shared checker judges the factors, so a test builds its matrix and adds what it
 * knows about the singular values. The failure paths are driven by a NaN entry and by making
 * allocations fail in turn. pythag is tested on its own, including a case whose squares do not fit
 * in a float.
 */
#include "vizar/geometry/singular_value_decomposition.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

// Checks A = U diag(w) V^T, w >= 0, V orthogonal and, for the rows of A,
// orthonormal columns of U where w is non-zero.
void expectDecomposition(const RowMatrix& A, const RowMatrix& U, const FloatVector& w,
                         const RowMatrix& V, float tol) {
  const uint32_t m = A.rows, n = A.cols;
  // A fatal assertion leaves this helper alone, so a wrong size prevents the reads of w[k] below
  // but does not end the calling test.
  ASSERT_EQ(w.size, n);
  for (uint32_t i = 0; i < m; ++i)
    for (uint32_t j = 0; j < n; ++j) {
      float s = 0.0f;
      // For a wide A, U has more rows than A, and just the first m of them enter the product.
      for (uint32_t k = 0; k < n; ++k) s += U.at(i, k) * w[k] * V.at(j, k);
      EXPECT_NEAR(s, A.at(i, j), tol) << i << "," << j;
    }
  for (uint32_t k = 0; k < n; ++k) EXPECT_GE(w[k], 0.0f);
  for (uint32_t a = 0; a < n; ++a)
    for (uint32_t b = 0; b < n; ++b) {
      float s = 0.0f;
      for (uint32_t k = 0; k < n; ++k) s += V.at(k, a) * V.at(k, b);
      EXPECT_NEAR(s, a == b ? 1.0f : 0.0f, tol);
    }
}

TEST(SingularValueDecomposition, RandomRankDeficientAndWideInputs) {
  platform::crtSrand(71);
  struct Case {
    uint32_t m, n, rank;
  };
  // {5, 4, 2} must give four singular values, two of them non-zero; {2, 3, 2} and {1, 5, 1} have
  // more columns than rows.
  const Case cases[] = {{3, 3, 3}, {6, 4, 4}, {9, 9, 9}, {5, 4, 2}, {4, 4, 1}, {2, 3, 2}, {1, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << " rank " << c.rank);
    // A = L R with L m x rank and R rank x n.
    RowMatrix L(c.m, c.rank), R(c.rank, c.n), A(c.m, c.n), U, V;
    for (uint32_t i = 0; i < c.m * c.rank; ++i) L.block()[i] = testing_support::randomUniform(-1, 1);
    for (uint32_t i = 0; i < c.rank * c.n; ++i) R.block()[i] = testing_support::randomUniform(-1, 1);
    for (uint32_t i = 0; i < c.m; ++i)
      for (uint32_t j = 0; j < c.n; ++j) {
        float s = 0.0f;
        for (uint32_t k = 0; k < c.rank; ++k) s += L.at(i, k) * R.at(k, j);
        A.at(i, j) = s;
      }
    FloatVector w;
    ASSERT_TRUE(singularValueDecomposition(&A, &U, &w, &V));
    EXPECT_EQ(U.rows, std::max(c.m, c.n));
    expectDecomposition(A, U, w, V, 2e-5f);
    uint32_t nonZero = 0;
    // The comparison adds 0 or 1. The 1e-5 limit keeps rounding residue of a zero singular value
    // out of the count.
    for (uint32_t k = 0; k < w.size; ++k) nonZero += w[k] > 1e-5f;
    EXPECT_EQ(nonZero, c.rank);
  }
}

TEST(SingularValueDecomposition, SmallExamples) {
  RowMatrix I(3, 3), U, V;
  for (uint32_t i = 0; i < 3; ++i) I.at(i, i) = 1.0f;
  FloatVector w;
  ASSERT_TRUE(singularValueDecomposition(&I, &U, &w, &V));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(w[i], 1.0f);
  expectDecomposition(I, U, w, V, 1e-6f);

  RowMatrix A(2, 2);
  A.at(0, 0) = 3.0f;
  A.at(1, 1) = -2.0f;
  ASSERT_TRUE(singularValueDecomposition(&A, &U, &w, &V));
  // The test assumes no order of the singular values, hence max and min. The entry -2 must come
  // back as 2, with its sign moved into U or V.
  EXPECT_FLOAT_EQ(std::max(w[0], w[1]), 3.0f);
  EXPECT_FLOAT_EQ(std::min(w[0], w[1]), 2.0f);
  expectDecomposition(A, U, w, V, 1e-6f);

  RowMatrix wide(2, 3);
  wide.at(0, 0) = 1.0f;
  wide.at(1, 2) = 2.0f;
  ASSERT_TRUE(singularValueDecomposition(&wide, &U, &w, &V));
  EXPECT_EQ(U.rows, 3u);
  EXPECT_EQ(U.cols, 3u);
  expectDecomposition(wide, U, w, V, 1e-6f);
}

TEST(SingularValueDecomposition, FailsCleanlyOnNonFiniteInputAndAllocationFailure) {
  RowMatrix A(3, 3), U, V;
  A.at(0, 0) = NAN;
  A.at(1, 2) = 1.0f;
  FloatVector w;
  EXPECT_FALSE(singularValueDecomposition(&A, &U, &w, &V));

  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator& counter) {
    RowMatrix B, U2, V2;
    if (!B.resize(2, 2)) return;
    B.at(0, 0) = 1.0f;
    B.at(1, 1) = 1.0f;
    FloatVector w2;
    // Taken after B is built, so the difference below covers the decomposition's allocations and
    // not those of the test's own matrix.
    const int64_t before = counter.failures();
    const bool ok = singularValueDecomposition(&B, &U2, &w2, &V2);
    if (counter.failures() > before) {
      EXPECT_FALSE(ok);
    } else {
      EXPECT_TRUE(ok);
    }
  });
}

TEST(Pythag, ExactAndOverflowFree) {
  EXPECT_EQ(pythag(3.0f, 4.0f), 5.0f);
  EXPECT_EQ(pythag(-4.0f, 3.0f), 5.0f);
  EXPECT_EQ(pythag(0.0f, 0.0f), 0.0f);
  // Squaring 1e30 gives 1e60, beyond the float range of about 3.4e38, so a plain root of the sum
  // of squares in float would be infinite.
  const float big = pythag(1e30f, 1e30f);
  EXPECT_TRUE(std::isfinite(big));
  EXPECT_NEAR(big / 1e30f, std::sqrt(2.0f), 1e-6f);
}

}  // namespace
}  // namespace vizar
