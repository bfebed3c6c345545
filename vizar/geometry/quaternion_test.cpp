/*
 * Checks the rotation conversions by round trips and against turns worked out by hand. A
 * quaternion and its negative are the same rotation, and the eigen solver may return either, so
 * most comparisons use the absolute dot product, which is 1 for equal rotations. Exact comparisons
 * are kept for cases where the code takes a branch without rounding or copies values. The random
 * tests are seeded, so failures repeat.
 */
#include "vizar/geometry/quaternion.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "platform/crt_random.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

constexpr float kPi = 3.14159265f;

PaddedMatrix3 rotationOf(const float q[4]) {
  float r[9];
  quaternionRotationElements(q, r);
  PaddedMatrix3 R;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R.at(i, j) = r[3 * i + j];
  return R;
}

// For unit quaternions this is the cosine of half the angle between the two orientations, whatever
// their signs.
float absDot(const Quaternion& a, const Quaternion& b) {
  return std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
}

// Turns about one axis compose by adding their angles, so expected results below are plain sums.
Quaternion aboutZ(float angle) {
  return Quaternion(std::cos(angle / 2), 0.0f, 0.0f, std::sin(angle / 2));
}

TEST(RotationToQuaternion, RoundTripsRandomRotations) {
  platform::crtSrand(31);
  for (int i = 0; i < 1000; ++i) {
    float q0[4];
    testing_support::randomUnitQuaternion(q0);
    const PaddedMatrix3 R = rotationOf(q0);
    // Starting from zeros, a result that was never written gives a dot product of 0 and fails.
    Quaternion q(0, 0, 0, 0);
    ASSERT_TRUE(rotationToQuaternion(&q, &R));
    ASSERT_GT(absDot(q, Quaternion(q0[0], q0[1], q0[2], q0[3])), 1.0f - 1e-6f) << i;
  }
}

TEST(RotationToQuaternion, IdentityAndQuarterTurn) {
  const float id[4] = {1, 0, 0, 0};
  PaddedMatrix3 R = rotationOf(id);
  Quaternion q(0, 0, 0, 0);
  ASSERT_TRUE(rotationToQuaternion(&q, &R));
  EXPECT_NEAR(absDot(q, Quaternion()), 1.0f, 1e-6f);
  // R.m stores rows of four floats with the last as padding, so this is the quarter turn about z
  // with rows (0, -1, 0), (1, 0, 0), (0, 0, 1).
  const float rz[12] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
  std::copy(rz, rz + 12, R.m);
  ASSERT_TRUE(rotationToQuaternion(&q, &R));
  EXPECT_NEAR(absDot(q, Quaternion(std::sqrt(0.5f), 0, 0, std::sqrt(0.5f))), 1.0f, 1e-6f);

  RowMatrix M(3, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M.at(i, j) = R.at(i, j);
  Quaternion q2(0, 0, 0, 0);
  ASSERT_TRUE(rowMatrixToQuaternion(&q2, &M));
  // Both overloads pass the same nine floats to one shared routine, so even the sign and the last
  // bit must agree.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(q2[i], q[i]);
}

TEST(RotationToQuaternion, ReportsSolverFailure) {
  PaddedMatrix3 R = {};
  // r00 enters all four diagonal terms of the eigenproblem, so the NaN cannot go unnoticed there.
  R.at(0, 0) = NAN;
  Quaternion q;
  EXPECT_FALSE(rotationToQuaternion(&q, &R));
}

// The default tolerance accepts a half angle of about sqrt(2e-6) = 0.0014, so rotations up to
// roughly 0.003 radians apart pass.
void expectSameRotation(const Quaternion& got, const Quaternion& want, float tol = 1e-6f) {
  EXPECT_GT(absDot(got, want), 1.0f - tol)
      << got[0] << " " << got[1] << " " << got[2] << " " << got[3];
}

TEST(InterpolateQuaternion, Examples) {
  const Quaternion id;
  const Quaternion z90 = aboutZ(kPi / 2);
  const float half = 0.5f, one = 1.0f, two = 2.0f, third = 0.3f;
  expectSameRotation(interpolateQuaternion(&id, &z90, &half), aboutZ(kPi / 4));
  expectSameRotation(interpolateQuaternion(&id, &z90, &one), z90);
  // At t = 2 the turn from a to b is applied twice: 90 degrees becomes 180.
  expectSameRotation(interpolateQuaternion(&id, &z90, &two), aboutZ(kPi));
  // Equal ends leave no rotation between them, so this goes through the substitute axis for a
  // vanishing vector part.
  expectSameRotation(interpolateQuaternion(&z90, &z90, &third), z90);

  // The exact t = 1 and t = 2 branches compose d = b a* without any arc choice.
  const Quaternion a = aboutZ(0.3f), b = aboutZ(1.1f);
  Quaternion r1 = interpolateQuaternion(&a, &b, &one);
  // Compared element by element, sign included, since at t = 1 the result is b itself up to
  // rounding.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_NEAR(r1[i], b[i], 1e-6f);
  Quaternion r2 = interpolateQuaternion(&a, &b, &two);
  // The turn from 0.3 to 1.1 is 0.8, and applied twice it gives 0.3 + 1.6 = 1.9.
  expectSameRotation(r2, aboutZ(1.9f));
}

TEST(InterpolateQuaternion, GeneralBranchTakesTheShorterArc) {
  const Quaternion id;
  // Without the sign flip, atan2(0, -1) would make the angle 2 pi, and halfway would be a half
  // turn about the substitute x axis.
  const Quaternion minusId(-1, 0, 0, 0);
  const float half = 0.5f;
  // -identity is the identity rotation: halfway there is still the identity.
  expectSameRotation(interpolateQuaternion(&id, &minusId, &half), id);
  Quaternion flipped = aboutZ(kPi / 2);
  // The negated quaternion describes the same quarter turn. Taking the long way round would end at
  // -135 degrees instead of 45.
  for (uint32_t i = 0; i < 4; ++i) flipped[i] = -flipped[i];
  expectSameRotation(interpolateQuaternion(&id, &flipped, &half), aboutZ(kPi / 4));
}

TEST(SlerpQuaternion, ShorterArcAndDegenerateCases) {
  const Quaternion a = aboutZ(0.2f);
  Quaternion minusA = a;
  for (uint32_t i = 0; i < 4; ++i) minusA[i] = -a[i];
  Quaternion out;
  const double t = 0.7;
  slerpQuaternion(&out, &a, &minusA, &t);
  // After the flip both ends are equal, so the early return copies a bit for bit and t plays no
  // part.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], a[i]);

  // a . b = -0.5: towards -b along the shorter arc.
  const Quaternion id;
  // cos(120 degrees) = -0.5, so b is a turn of 240 degrees about z, the same as -120. Half of the
  // shorter way is -60 degrees, or -pi/3.
  const Quaternion b(-0.5f, 0.0f, 0.0f, std::sqrt(0.75f));
  const double halfway = 0.5;
  slerpQuaternion(&out, &id, &b, &halfway);
  expectSameRotation(out, aboutZ(-kPi / 3), 1e-5f);
}

TEST(QuaternionAngles, QuarterTurnAndFolding) {
  const Quaternion id;
  const Quaternion z90 = aboutZ(kPi / 2);
  EXPECT_NEAR(quaternionAngle(&id, &z90), kPi / 2, 1e-6f);
  EXPECT_NEAR(quaternionAngleFolded(&id, &z90), kPi / 2, 1e-6f);
  const Quaternion minusId(-1, 0, 0, 0);
  // The absolute dot product is exactly 1 and acos(1) is exactly 0, so no tolerance is needed.
  EXPECT_EQ(quaternionAngle(&id, &minusId), 0.0f);
  // Dot products just outside [-1, 1] from rounding stay finite.
  const Quaternion big(1.0000001f, 0, 0, 0), minusBig(-1.0000001f, 0, 0, 0);
  EXPECT_EQ(quaternionAngleFolded(&id, &big), 0.0f);
  const float folded = quaternionAngleFolded(&id, &minusBig);
  EXPECT_FALSE(std::isnan(folded));
  // Clamped to -1, the dot product gives 2 pi, which folds back to about 0.
  EXPECT_NEAR(folded, 0.0f, 1e-6f);
}

TEST(AxisAngle, ConversionsAndRotation) {
  const float axis[3] = {0, 0, 1}, angle = kPi / 2;
  const Quaternion q = axisAngleToQuaternion(axis, &angle);
  expectSameRotation(q, aboutZ(kPi / 2));
  float back[3], backAngle;
  quaternionToAxisAngle(&q, back, &backAngle);
  EXPECT_NEAR(backAngle, kPi / 2, 1e-6f);
  EXPECT_NEAR(back[2], 1.0f, 1e-6f);
  const Quaternion id;
  quaternionToAxisAngle(&id, back, &backAngle);
  // The identity has no axis of its own, so this pins the substitute x axis together with a zero
  // angle.
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(backAngle, 0.0f);

  Quaternion r;
  ASSERT_TRUE(rotateQuaternionAboutAxis(&r, axis, kPi / 2));
  expectSameRotation(r, aboutZ(kPi / 2));
  // Measured from the identity, the difference is the other quaternion itself.
  const Quaternion d = quaternionDifference(&id, &r);
  expectSameRotation(d, r);
}

TEST(EulerAngles, RoundTripAndGimbalLock) {
  platform::crtSrand(41);
  for (int i = 0; i < 200; ++i) {
    // The outer angles stay inside pi, so they cannot come back shifted by 2 pi. The middle one
    // stays short of pi/2, where the other two are no longer determined separately.
    const float a = testing_support::randomUniform(-3.1f, 3.1f);
    const float b = testing_support::randomUniform(-1.5f, 1.5f);
    const float g = testing_support::randomUniform(-3.1f, 3.1f);
    Quaternion q;
    ASSERT_TRUE(rotateQuaternionByEuler(&q, a, b, g));
    float ra, rb, rg;
    quaternionToEulerXYZ(&q, &ra, &rb, &rg);
    // The tolerance is wide because at b = 1.5 the cosine is only 0.07, which magnifies rounding
    // errors in the outer angles about 14 times.
    EXPECT_NEAR(ra, a, 2e-3f);
    EXPECT_NEAR(rb, b, 2e-3f);
    EXPECT_NEAR(rg, g, 2e-3f);
  }
  // R = Rx(a) Ry(b) Rz(g) with the angles in an array.
  const float angles[3] = {0.3f, -0.2f, 0.5f};
  Quaternion q;
  ASSERT_TRUE(rotateQuaternionByEulerArray(&q, angles));
  float ra, rb, rg;
  quaternionToEulerXYZ(&q, &ra, &rb, &rg);
  EXPECT_NEAR(ra, 0.3f, 1e-5f);
  EXPECT_NEAR(rb, -0.2f, 1e-5f);
  EXPECT_NEAR(rg, 0.5f, 1e-5f);

  // beta = pi/2 exactly: cos(beta) = 0 must not turn the other angles into NaN.
  RowMatrix R(3, 3);
  // This cyclic permutation of the axes is a true rotation with r02 = 1 and with r00, r01, r12 and
  // r22 all zero, so each atan2 for the outer angles sees only zeros.
  R.at(0, 2) = 1.0f;
  R.at(1, 0) = 1.0f;
  R.at(2, 1) = 1.0f;
  rotationToEulerXYZ(&R, &ra, &rb, &rg);
  EXPECT_NEAR(rb, kPi / 2, 1e-6f);
  EXPECT_TRUE(std::isfinite(ra));
  EXPECT_TRUE(std::isfinite(rg));
}

TEST(RotationMatrices, FromQuaternionAndRotationVector) {
  const Quaternion z90 = aboutZ(kPi / 2);
  HomogeneousMatrix4 M;
  quaternionToMatrix4(&M, &z90);
  // m[1] is row 0, column 1 and m[4] is row 1, column 0, so the two signs pin row order. The
  // transposed form below must show them swapped.
  EXPECT_NEAR(M.m[1], -1.0f, 1e-6f);
  EXPECT_NEAR(M.m[4], 1.0f, 1e-6f);
  EXPECT_EQ(M.m[3], 0.0f);
  EXPECT_EQ(M.m[15], 1.0f);
  RowMatrix T;
  ASSERT_TRUE(quaternionToRotationTransposed(&T, &z90));
  EXPECT_NEAR(T.at(0, 1), 1.0f, 1e-6f);
  EXPECT_NEAR(T.at(1, 0), -1.0f, 1e-6f);

  PaddedMatrix3 R;
  const float v[3] = {0, 0, kPi / 2};
  rotationVectorToMatrix(&R, v);
  const float want[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(R.at(i, j), want[3 * i + j], 1e-6f);
  const float zero[3] = {0, 0, 0};
  rotationVectorToMatrix(&R, zero);
  // The zero vector skips the division and gives the identity exactly, not just within a
  // tolerance.
  EXPECT_EQ(R.at(0, 0), 1.0f);
  EXPECT_EQ(R.at(0, 1), 0.0f);
}

TEST(EstimateMatrixNorm3, DiagonalAndZeroColumn) {
  PaddedMatrix3 M = {};
  M.at(0, 0) = 3.0f;
  M.at(1, 1) = 2.0f;
  M.at(2, 2) = 1.0f;
  float norm = 0.0f;
  ASSERT_TRUE(estimateMatrixNorm3(&M, &norm));
  // The longest column is (3, 0, 0), so the step starts along x, already the direction of greatest
  // stretch, and the result is exact.
  EXPECT_EQ(norm, 3.0f);
  M.at(2, 2) = 0.0f;
  norm = -1.0f;
  EXPECT_FALSE(estimateMatrixNorm3(&M, &norm));
  // The earlier -1 shows that a refused matrix leaves the output alone.
  EXPECT_EQ(norm, -1.0f);
}

TEST(VectorHelpers, SignsProductsAndSmallMatrices) {
  // Negative zero compares equal to zero and so counts as positive, while NaN fails the comparison
  // and counts as negative.
  EXPECT_EQ(signOf(-0.0f), 1.0f);
  EXPECT_EQ(signOf(NAN), -1.0f);
  EXPECT_EQ(signOf(-2.0f), -1.0f);

  FloatVector a(3), b(3), out, empty;
  a[0] = 1.0f;
  b[1] = 1.0f;
  EXPECT_EQ(dotProduct(&a, &b), 0.0f);
  // The first operand sets the number of terms, so with it empty nothing is read from b.
  EXPECT_EQ(dotProduct(&empty, &b), 0.0f);
  ASSERT_TRUE(crossProduct(&out, &a, &b));
  ASSERT_EQ(out.size, 3u);
  // x cross y is z, and out, which began empty, must have grown to three elements.
  EXPECT_EQ(out[2], 1.0f);

  RowMatrix M(2, 2);
  M.at(0, 0) = 4.0f;
  M.at(0, 1) = 7.0f;
  M.at(1, 0) = 2.0f;
  M.at(1, 1) = 6.0f;
  ASSERT_TRUE(invert2x2InPlace(&M));
  // The determinant is 4 * 6 - 7 * 2 = 10, so the first row of the inverse is 6 / 10 and -7 / 10.
  EXPECT_FLOAT_EQ(M.at(0, 0), 0.6f);
  EXPECT_FLOAT_EQ(M.at(0, 1), -0.7f);
  RowMatrix S(2, 2);
  S.at(0, 0) = 1.0f;
  S.at(0, 1) = 2.0f;
  S.at(1, 0) = 2.0f;
  S.at(1, 1) = 4.0f;
  // 1 * 4 - 2 * 2 is exactly 0, so the matrix is refused, and the last element shows that it was
  // not overwritten.
  EXPECT_FALSE(invert2x2InPlace(&S));
  EXPECT_EQ(S.at(1, 1), 4.0f);

  RowMatrix W(2, 3);
  // The rows are (0, 1, 2) and (3, 4, 5), so the transpose has rows (0, 3), (1, 4) and (2, 5). Not
  // being square, it goes through the copying branch.
  for (uint32_t i = 0; i < 6; ++i) W.block()[i] = float(i);
  ASSERT_TRUE(transposeInPlace(&W));
  ASSERT_EQ(W.rows, 3u);
  ASSERT_EQ(W.cols, 2u);
  EXPECT_EQ(W.at(2, 1), 5.0f);
  EXPECT_EQ(W.at(1, 0), 1.0f);
}

}  // namespace
}  // namespace vizar
