/*
 * Checks the SVD, the symmetric solver and the 4 x 4 eigen-solver by reconstruction and on small
 * cases with known answers, then checks what they refuse: bad shapes, singular systems, non-finite
 * entries and failed allocations. The random matrices come from a generator seeded in each test
 * that uses it, so they repeat from run to run. The symmetric drivers read one triangle only, and
 * some tests put garbage in the other to prove it. The direct sgesvd_ calls test the replaced
 * xerbla_ rather than a driver.
 */
#include "vizar/geometry/lapack_drivers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/deadline.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

using testing_support::randomUniform;

// A matrix shape with the work length svdWorkSize must return for it.
struct SvdCase {
  int m, n, lwork;
};

TEST(ComputeSvd, ReconstructsWithDescendingValues) {
  platform::crtSrand(7);
  // The length is the larger of max + 3 min and 5 min. For 8 x 9 that is max(33, 40) = 40; 1 x 4
  // is the case where the first term wins, max(7, 5) = 7.
  const SvdCase cases[] = {{8, 9, 40}, {9, 9, 45}, {3, 3, 15}, {9, 8, 40}, {1, 4, 7}, {2, 1, 5}};
  for (const SvdCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.n);
    EXPECT_EQ(svdWorkSize(c.m, c.n), c.lwork);
    std::vector<float> a(c.m * c.n), copy, u(c.m * c.m), vt(c.n * c.n), s(std::min(c.m, c.n));
    for (float& x : a) x = randomUniform(-2.0f, 2.0f);
    // computeSvd destroys a, so the reconstruction below needs this copy.
    copy = a;
    ASSERT_TRUE(computeSvd(a.data(), c.m, c.n, u.data(), vt.data(), s.data(), nullptr));
    for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i - 1], s[i]);
    double err = 0.0, norm = 0.0;
    for (int i = 0; i < c.m; ++i)
      for (int j = 0; j < c.n; ++j) {
        // Rebuilds A(i, j) as the sum of U(i, k) s[k] VT(k, j). It stops at min(m, n), because
        // further columns of U or rows of VT have no singular value. Summing in double keeps the
        // check's own rounding small beside the float error it measures.
        double sum = 0.0;
        for (size_t k = 0; k < s.size(); ++k)
          sum += double(u[k * c.m + i]) * s[k] * vt[j * c.n + k];  // column order
        const double ref = copy[j * c.m + i];
        err = std::max(err, std::fabs(sum - ref));
        norm = std::max(norm, std::fabs(ref));
      }
    // The largest error is taken relative to the largest input entry, so the bound does not depend
    // on the matrix's scale.
    EXPECT_LT(err / norm, 1e-5);
  }
}

TEST(ComputeSvd, UsesCallerWorkWithoutAllocating) {
  // 15 floats is exactly svdWorkSize(3, 3), the larger of 12 and 15. The diagonal 2, 3, 1 is out
  // of order on purpose: the values must come back as 3, 2, 1.
  float a[9] = {2, 0, 0, 0, 3, 0, 0, 0, 1}, u[9], vt[9], s[3], work[15];
  testing_support::CountingAllocator counter;
  ASSERT_TRUE(computeSvd(a, 3, 3, u, vt, s, work));
  EXPECT_EQ(counter.allocations(), 0);
  EXPECT_FLOAT_EQ(s[0], 3.0f);
  EXPECT_FLOAT_EQ(s[1], 2.0f);
  EXPECT_FLOAT_EQ(s[2], 1.0f);
}

// svdWorkSize gives -1 for a dimension below 1, and the driver turns that into false before LAPACK
// is called.
TEST(ComputeSvd, RejectsEmptyDimensionsAndKeepsRunning) {
  float a[9] = {}, u[9], vt[9], s[3];
  EXPECT_FALSE(computeSvd(a, 0, 3, u, vt, s, nullptr));
  EXPECT_FALSE(computeSvd(a, 3, 0, u, vt, s, nullptr));
  EXPECT_FALSE(computeSvd(a, -1, 3, u, vt, s, nullptr));
  EXPECT_EQ(svdWorkSize(0, 3), -1);
}

TEST(ComputeSvd, ArgumentErrorsComeBackThroughInfo) {
  // LDA = 0 is illegal: LAPACK calls xerbla_, which must return quietly.
  float a[1] = {}, s[1], u[1], vt[1], work[8];
  // M = 0 is legal, but LDA must be at least max(1, M) = 1, so LDA is the first argument LAPACK
  // objects to.
  const LapackInt m = 0, n = 1, lda = 0, ldu = 1, ldvt = 1, lwork = 8;
  LapackInt info = 0;
  sgesvd_("A", "A", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, &info, 1, 1);
  EXPECT_LT(info, 0);
}

// Calls sgesvd with LDA = 0 and exits with 3 when INFO came back negative.
[[noreturn]] void callWithIllegalArgument() {
  float a[1] = {}, s[1], u[1], vt[1], work[8];
  const LapackInt m = 0, n = 1, lda = 0, ldu = 1, ldvt = 1, lwork = 8;
  LapackInt info = 0;
  sgesvd_("A", "A", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, &info, 1, 1);
  // LDA is the sixth argument, hence the -6 in the expected text. The pattern is anchored at both
  // ends, so anything else written to stderr would fail the match.
  std::fprintf(stderr, "info %d\n", static_cast<int>(info));
  // 3 and 4 both differ from 0, so a process ended by the stock handler cannot be taken for either
  // outcome.
  std::exit(info < 0 ? 3 : 4);
}

TEST(ComputeSvdDeathTest, ArgumentErrorHandlerNeitherPrintsNorExits) {
  // Debian's own handler prints and exits with status 0, which would look like
  // a pass from outside; in a child process the exit status tells them apart.
  EXPECT_EXIT(callWithIllegalArgument(), ::testing::ExitedWithCode(3), "^info -6\n$");
}

TEST(ComputeSvd, ReportsFailedWorkAllocation) {
  float a[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, u[9], vt[9], s[3];
  testing_support::CountingAllocator counter;
  // The null work below makes the driver allocate its own block, so the failure set here must come
  // back as false.
  counter.failAt(0);
  EXPECT_FALSE(computeSvd(a, 3, 3, u, vt, s, nullptr));
}

// A 6 x 6 positive-definite system M = G G^T + 6 I.
void fillSpd(RowMatrix* A) {
  // ASSERT_TRUE leaves the function with a plain return, so this helper has to return void.
  ASSERT_TRUE(A->resize(6, 6));
  float g[36];
  for (float& x : g) x = randomUniform(-1.0f, 1.0f);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      // Entry (i, j) is the dot product of rows i and j of g, plus 6 on the diagonal. G G^T has no
      // negative eigenvalue, so those of the sum are at least 6 up to rounding, and the system is
      // far from singular.
      float s = i == j ? 6.0f : 0.0f;
      for (int k = 0; k < 6; ++k) s += g[i * 6 + k] * g[j * 6 + k];
      A->at(i, j) = s;
    }
}

TEST(SolveSymmetric, IgnoresUpperTriangle) {
  platform::crtSrand(11);
  RowMatrix A, B(6, 1), X, Acopy;
  fillSpd(&A);
  float xTrue[6];
  for (float& x : xTrue) x = randomUniform(-3.0f, 3.0f);
  // B = A xTrue needs the full symmetric A, so it must be formed before the next loop spoils the
  // upper triangle.
  for (int i = 0; i < 6; ++i) {
    float s = 0.0f;
    for (int j = 0; j < 6; ++j) s += A.at(i, j) * xTrue[j];
    B.at(i, 0) = s;
  }
  for (int i = 0; i < 6; ++i)
    for (int j = i + 1; j < 6; ++j) A.at(i, j) = 1e6f;  // garbage above the diagonal
  ASSERT_TRUE(solveSymmetric(&A, &B, &X, &Acopy, nullptr));
  ASSERT_EQ(X.rows, 1u);
  ASSERT_EQ(X.cols, 6u);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(X.at(0, j), xTrue[j], 1e-4f);

  LapackInt pivots[6];
  RowMatrix X2;
  // A still holds its values because the factorisation works in Acopy. With caller pivots the same
  // arithmetic runs again, so the results are compared exactly.
  ASSERT_TRUE(solveSymmetric(&A, &B, &X2, &Acopy, pivots));
  for (int j = 0; j < 6; ++j) EXPECT_EQ(X2.at(0, j), X.at(0, j));
}

TEST(SolveSymmetric, SolvesSeveralRightHandSides) {
  platform::crtSrand(12);
  RowMatrix A, B(6, 3), X, Acopy;
  fillSpd(&A);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 3; ++j) B.at(i, j) = randomUniform(-1.0f, 1.0f);
  ASSERT_TRUE(solveSymmetric(&A, &B, &X, &Acopy, nullptr));
  ASSERT_EQ(X.rows, 3u);
  // Row r of X solves for column r of B, so the residual multiplies A by a row of X.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 6; ++i) {
      float s = 0.0f;
      for (int j = 0; j < 6; ++j) s += A.at(i, j) * X.at(r, j);
      EXPECT_NEAR(s, B.at(i, r), 1e-4f);
    }
}

TEST(SolveSymmetric, RejectsSingularAndMismatchedSystems) {
  RowMatrix A(3, 3), B(3, 1), X, Acopy;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) A.at(i, j) = 1.0f;  // rank one
  B.at(0, 0) = 1.0f;
  // Eliminating with a pivot of 1 leaves 1 - 1 * 1 = 0 exactly, so the factorisation meets a zero
  // pivot and reports it through a positive INFO.
  EXPECT_FALSE(solveSymmetric(&A, &B, &X, &Acopy, nullptr));

  // Each of these shapes breaks one condition on the dimensions, which are tested before X or
  // Acopy is resized.
  RowMatrix I(3, 3), shortB(2, 1), empty, nonSquare(3, 2), noColumns(3, 0);
  for (int i = 0; i < 3; ++i) I.at(i, i) = 1.0f;
  EXPECT_FALSE(solveSymmetric(&I, &shortB, &X, &Acopy, nullptr));
  EXPECT_FALSE(solveSymmetric(&empty, &empty, &X, &Acopy, nullptr));
  EXPECT_FALSE(solveSymmetric(&nonSquare, &B, &X, &Acopy, nullptr));
  EXPECT_FALSE(solveSymmetric(&I, &noColumns, &X, &Acopy, nullptr));
}

TEST(SolveSymmetric, ReportsEveryFailedAllocation) {
  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator& counter) {
    const int64_t before = counter.failures();
    RowMatrix A, B, X, Acopy;
    bool built = A.resize(2, 2) && B.resize(2, 1);
    // A failure while the inputs are built says nothing about the solver, so such a pass ends
    // here. Any failure counted later happened inside solveSymmetric.
    if (!built) return;
    A.at(0, 0) = 2.0f;
    A.at(1, 1) = 4.0f;
    B.at(0, 0) = 2.0f;
    B.at(1, 0) = 8.0f;
    const bool ok = solveSymmetric(&A, &B, &X, &Acopy, nullptr);
    if (counter.failures() > before) {
      EXPECT_FALSE(ok);
    } else {
      // With no failure, diag(2, 4) x = (2, 8) has the solution (1, 2).
      ASSERT_TRUE(ok);
      EXPECT_FLOAT_EQ(X.at(0, 0), 1.0f);
      EXPECT_FLOAT_EQ(X.at(0, 1), 2.0f);
    }
  });
}

// Infinities and NaN can keep LAPACK's iterations going forever: every driver
// refuses them before the call, and only in the entries it reads.
TEST(LapackDrivers, RefuseNonFiniteEntriesTheyRead) {
  // A driver that let a bad value through might never return, hence the time limit.
  testing_support::Deadline deadline(std::chrono::seconds(20), "non-finite LAPACK input");
  const float hostile[] = {std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  for (float bad : hostile) {
    // The SVD reads the whole 6 x 3 block, so a bad value in any of its 18 positions must be
    // refused.
    for (int k = 0; k < 18; ++k) {
      float a[18], u[36], vt[9], s[3];
      for (int i = 0; i < 18; ++i) a[i] = static_cast<float>(i % 5) - 1.5f * static_cast<float>(i % 3);
      a[k] = bad;
      EXPECT_FALSE(computeSvd(a, 6, 3, u, vt, s, nullptr)) << "svd entry " << k;
    }
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 3; ++j) {
        RowMatrix A(3, 3), B(3, 1), X, Acopy;
        for (uint32_t r = 0; r < 3; ++r) {
          A.at(r, r) = 4.0f;
          B.at(r, 0) = 1.0f;
        }
        A.at(i, j) = bad;
        // Above the diagonal is never read: garbage there is not refused.
        EXPECT_EQ(solveSymmetric(&A, &B, &X, &Acopy, nullptr), j > i) << i << "," << j;
        float e[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2};
        e[4 * j + i] = bad;  // column j, row i: read when i <= j
        float w[4];
        // The expectation mirrors the one for solveSymmetric, which reads on and below the
        // diagonal. For i = 0, j = 2 the solve succeeds and this call refuses; on the diagonal
        // both refuse.
        EXPECT_EQ(eigenSymmetric4(e, w), i > j) << i << "," << j;
      }
    RowMatrix A(2, 2), B(2, 1), X, Acopy;
    A.at(0, 0) = A.at(1, 1) = 1.0f;
    // A is the identity here, so only the check of B can cause the refusal.
    B.at(1, 0) = bad;
    EXPECT_FALSE(solveSymmetric(&A, &B, &X, &Acopy, nullptr));
  }
}

TEST(EigenSymmetric4, DiagonalGivesSortedValuesAndAxisVectors) {
  float a[16] = {4, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  float w[4];
  ASSERT_TRUE(eigenSymmetric4(a, w));
  EXPECT_FLOAT_EQ(w[0], 1.0f);
  EXPECT_FLOAT_EQ(w[1], 2.0f);
  EXPECT_FLOAT_EQ(w[2], 3.0f);
  EXPECT_FLOAT_EQ(w[3], 4.0f);
  // Ascending order reverses the diagonal: a[12..15] is the vector of eigenvalue 4, the first
  // axis, and a[0..3] that of eigenvalue 1. The sign is free, hence fabs.
  EXPECT_FLOAT_EQ(std::fabs(a[12]), 1.0f);
  EXPECT_FLOAT_EQ(a[13], 0.0f);
  EXPECT_FLOAT_EQ(a[14], 0.0f);
  EXPECT_FLOAT_EQ(a[15], 0.0f);
  EXPECT_FLOAT_EQ(std::fabs(a[3]), 1.0f);  // eigenvalue 1 belongs to the last axis

  // With four equal eigenvalues any orthonormal basis is a valid answer, so only the values are
  // checked.
  float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(eigenSymmetric4(id, w));
  for (float x : w) EXPECT_FLOAT_EQ(x, 1.0f);
}

TEST(EigenSymmetric4, ReadsOnlyTheUpperTriangle) {
  // [[2, 1], [1, 2]] in the first block; the lower triangle holds garbage.
  float a[16] = {2, 99, 99, 99, 1, 2, 99, 99, 0, 0, 5, 99, 0, 0, 0, 7};
  float w[4];
  ASSERT_TRUE(eigenSymmetric4(a, w));
  // The 2 x 2 block gives 2 - 1 and 2 + 1, while 5 and 7 stand alone on the diagonal. Reading a 99
  // would shift these values.
  EXPECT_NEAR(w[0], 1.0f, 1e-6f);
  EXPECT_NEAR(w[1], 3.0f, 1e-6f);
  EXPECT_NEAR(w[2], 5.0f, 1e-6f);
  EXPECT_NEAR(w[3], 7.0f, 1e-6f);
}

}  // namespace
}  // namespace vizar
