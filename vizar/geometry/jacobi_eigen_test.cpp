/*
 * Exercises the Jacobi eigen-solver on seeded random symmetric matrices, on small cases with known
 * answers and on input it must refuse. The random test keeps a copy of each matrix, because the
 * solver destroys the upper triangle of A, and checks the eigenvector equation entry by entry
 * against that copy. The other tests pin the rotation count, the result of a 2 x 2 case and the
 * state of the outputs after a refusal.
 */
#include "vizar/geometry/jacobi_eigen.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/crt_random.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

TEST(JacobiEigen, DiagonalisesRandomSymmetricMatrices) {
  platform::crtSrand(61);
  for (uint32_t n : {1u, 2u, 3u, 5u, 10u}) {
    SCOPED_TRACE(n);
    RowMatrix A(n, n), copy(n, n), V;
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t j = i; j < n; ++j) {
        const float x = testing_support::randomUniform(-2, 2);
        A.at(i, j) = x;
        A.at(j, i) = x;
        copy.at(i, j) = x;
        copy.at(j, i) = x;
      }
    FloatVector d;
    ASSERT_TRUE(jacobiEigen(&A, &d, &V, nullptr, nullptr));
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t j = 0; j < n; ++j) {
        // Entry (i, j) of copy * V. Column j of V is an eigenvector, so it must equal d[j] times
        // the same entry of V.
        float av = 0.0f;
        for (uint32_t k = 0; k < n; ++k) av += copy.at(i, k) * V.at(k, j);
        EXPECT_NEAR(av, V.at(i, j) * d[j], 1e-5f);
        if (j > i) {
          EXPECT_EQ(A.at(i, j), 0.0f);  // the upper triangle ends at zero
        } else if (j < i) {
          EXPECT_EQ(A.at(i, j), copy.at(i, j));  // the lower one is untouched
        }
      }
  }
}

TEST(JacobiEigen, DiagonalAndTwoByTwoExamples) {
  RowMatrix D(3, 3), V;
  D.at(0, 0) = 3.0f;
  D.at(1, 1) = -1.0f;
  D.at(2, 2) = 2.0f;
  FloatVector d, b, z;
  // Starts at -1 so that the expected 0 can only come from the solver writing it.
  int32_t rotations = -1;
  ASSERT_TRUE(jacobiEigenWithCount(&D, &d, &V, &rotations, &b, &z));
  EXPECT_EQ(rotations, 0);
  EXPECT_EQ(d[0], 3.0f);
  EXPECT_EQ(d[1], -1.0f);
  EXPECT_EQ(V.at(1, 1), 1.0f);
  EXPECT_EQ(V.at(0, 1), 0.0f);

  RowMatrix A(2, 2);
  A.at(0, 0) = 2.0f;
  A.at(0, 1) = 1.0f;
  A.at(1, 0) = 1.0f;
  A.at(1, 1) = 2.0f;
  // The eigenvalues are 2 - 1 and 2 + 1, and one rotation clears the single off-diagonal entry. An
  // eigenvector's sign is free, so the checks below compare magnitudes and relative signs only.
  ASSERT_TRUE(jacobiEigenWithCount(&A, &d, &V, &rotations, nullptr, nullptr));
  EXPECT_EQ(rotations, 1);
  EXPECT_FLOAT_EQ(d[0], 1.0f);
  EXPECT_FLOAT_EQ(d[1], 3.0f);
  const float r = std::sqrt(0.5f);
  EXPECT_NEAR(std::fabs(V.at(0, 0)), r, 1e-6f);
  EXPECT_NEAR(V.at(0, 0), -V.at(1, 0), 1e-6f);
  EXPECT_NEAR(V.at(0, 1), V.at(1, 1), 1e-6f);
}

TEST(JacobiEigen, RejectsNonSquareInput) {
  RowMatrix A(3, 4), V;
  A.at(0, 1) = 5.0f;
  FloatVector d;
  EXPECT_FALSE(jacobiEigen(&A, &d, &V, nullptr, nullptr));
  EXPECT_EQ(A.at(0, 1), 5.0f);
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(V.rows, 0u);

  RowMatrix empty;
  FloatVector v;
  EXPECT_FALSE(extractDiagonal(&empty, &v));
  EXPECT_FALSE(extractDiagonal(&A, &v));
}

TEST(JacobiEigen, NonFiniteInputFailsWithinTheSweepLimit) {
  RowMatrix A(3, 3), V;
  // NaN compares unequal to everything, zero included, so convergence may never be seen; the call
  // must still return.
  A.at(0, 1) = NAN;
  A.at(1, 2) = 1.0f;
  FloatVector d;
  EXPECT_FALSE(jacobiEigen(&A, &d, &V, nullptr, nullptr));
}

}  // namespace
}  // namespace vizar
