/*
 * Checks the products into a separate matrix and in place. The values are small integers and
 * halves, whose sums are exact in float, so EXPECT_EQ can demand equality without a tolerance.
 */
#include "vizar/geometry/padded_matrix.h"

#include <gtest/gtest.h>

namespace vizar {
namespace {

PaddedMatrix3 fromRows(const float (&v)[9]) {
  PaddedMatrix3 M;
  for (float& x : M.m) x = 99.0f;  // padding that must never be read
  for (int i = 0; i < 9; ++i) M.at(i / 3, i % 3) = v[i];
  return M;
}

TEST(PaddedMatrix3Products, MultiplyAndTransposeAlsoInPlace) {
  const PaddedMatrix3 A = fromRows({1, 2, 3, 4, 5, 6, 7, 8, 10});
  const PaddedMatrix3 B = fromRows({2, 0, 1, -1, 3, 0, 0.5f, 1, -2});
  // The first entry is row (1, 2, 3) of A with column (2, -1, 0.5) of B: 2 - 2 + 1.5 = 1.5.
  const float product[9] = {1.5f, 9, -5, 6, 21, -8, 11, 34, -13};
  PaddedMatrix3 C;
  multiplyPaddedMatrix3(&C, &A, &B);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(C.at(i / 3, i % 3), product[i]) << i;
  PaddedMatrix3 D = A;
  multiplyPaddedMatrix3(&D, &D, &B);  // out aliases A
  for (int i = 0; i < 9; ++i) EXPECT_EQ(D.at(i / 3, i % 3), product[i]) << i;
  PaddedMatrix3 E = B;
  multiplyPaddedMatrix3(&E, &A, &E);  // out aliases B
  for (int i = 0; i < 9; ++i) EXPECT_EQ(E.at(i / 3, i % 3), product[i]) << i;

  PaddedMatrix3 T = A;
  transposePaddedMatrix3(&T, &T);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(T.at(r, c), A.at(c, r));
  // The expected value is 4 - 2 + 1 = 3.
  const float a[3] = {1, -2, 0.5f}, b[3] = {4, 1, 2};
  EXPECT_EQ(dot3(a, b), 3.0f);
}

}  // namespace
}  // namespace vizar
