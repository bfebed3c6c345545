/*
 * Checks the closed-form derivatives against central differences of the corresponding rotations,
 * over fixed angles and seeded random inputs. Variants that share one computation are compared
 * with each other exactly, while comparisons with numerical references use a tolerance. Further
 * cases with hand-computable values at the identity or at zero angle pin down signs, layout and
 * the handling of an index out of range.
 */
#include "vizar/geometry/rotation_derivatives.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/crt_random.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

// A central difference has an error of about step^2 / 6 times the third derivative, roughly 1.7e-5
// for sine and cosine at this step. Rounding is amplified by 1 / (2 * step) = 50, so a much
// smaller step would lose accuracy in float. Both effects stay well below kTol.
constexpr float kStep = 1e-2f;
constexpr float kTol = 1e-3f;

// Reference matrices built from std::sin and std::cos, independent of the trigonometric routine
// used by the code under test.
void axisMatrix(int axis, float t, float r[9]) {
  const float s = std::sin(t), c = std::cos(t);
  const float rx[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  const float ry[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  const float rz[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  const float* src = axis == 0 ? rx : axis == 1 ? ry : rz;
  for (int i = 0; i < 9; ++i) r[i] = src[i];
}

TEST(AxisRotationDerivatives, MatchCentralDifferences) {
  using Fn = void (*)(RowMatrix*, float);
  const Fn fns[3] = {rotationXDerivative, rotationYDerivative, rotationZDerivative};
  for (int axis = 0; axis < 3; ++axis)
    for (float t : {0.0f, 0.7f, -2.0f, 3.0f}) {
      SCOPED_TRACE(::testing::Message() << "axis " << axis << " theta " << t);
      RowMatrix M(3, 3);
      // The x form must produce 0 at (0, 0), so a leftover 99 would show up there.
      M.at(0, 0) = 99.0f;  // cleared first
      fns[axis](&M, t);
      float p[9], m[9];
      axisMatrix(axis, t + kStep, p);
      axisMatrix(axis, t - kStep, m);
      for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(M.block()[i], (p[i] - m[i]) / (2 * kStep), kTol) << i;
    }
  RowMatrix M(3, 3);
  // At theta = 0 the entries are exact, so no tolerance is needed; a -0.0f from -s compares equal
  // to 0.
  rotationZDerivative(&M, 0.0f);
  const float want[9] = {0, -1, 0, 1, 0, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(M.block()[i], want[i]);
}

TEST(QuaternionMatrixDerivatives, MatchCentralDifferencesInEveryForm) {
  // The fixed seed makes the random quaternions repeatable from run to run.
  platform::crtSrand(51);
  for (int trial = 0; trial < 20; ++trial) {
    float qv[4];
    testing_support::randomUnitQuaternion(qv);
    const Quaternion q(qv[0], qv[1], qv[2], qv[3]);
    float sum[9] = {};
    for (uint32_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " k " << k);
      float qp[4] = {qv[0], qv[1], qv[2], qv[3]}, qm[4] = {qv[0], qv[1], qv[2], qv[3]};
      // Changing one component takes the quaternion off unit length on purpose: the derivative
      // treats the four components as independent, so the perturbed values must not be
      // renormalised.
      qp[k] += kStep;
      qm[k] -= kStep;
      float rp[9], rm[9], fd[9];
      quaternionRotationElements(qp, rp);
      quaternionRotationElements(qm, rm);
      for (int i = 0; i < 9; ++i) fd[i] = (rp[i] - rm[i]) / (2 * kStep);

      RowMatrix M, T;
      PaddedMatrix3 P, PT, PTi;
      rotationDerivative(k, &M, &q);
      paddedRotationDerivative(k, &P, &q);
      ASSERT_TRUE(transposedRotationDerivative(k, &T, &q));
      paddedTransposedRotationDerivative(k, &PTi, &q);
      using PaddedFn = void (*)(PaddedMatrix3*, const Quaternion*);
      const PaddedFn transposed[4] = {
          paddedTransposedRotationDerivativeW, paddedTransposedRotationDerivativeX,
          paddedTransposedRotationDerivativeY, paddedTransposedRotationDerivativeZ};
      transposed[k](&PT, &q);
      ASSERT_EQ(M.rows, 3u);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          const float want = fd[3 * r + c];
          EXPECT_NEAR(M.at(r, c), want, kTol);
          // Exact equality is valid because these forms all copy the same nine computed floats,
          // differing only in where they are stored.
          EXPECT_EQ(P.at(r, c), M.at(r, c));
          EXPECT_EQ(T.at(c, r), M.at(r, c));
          EXPECT_EQ(PT.at(c, r), M.at(r, c));
          EXPECT_EQ(PTi.at(c, r), M.at(r, c));
          sum[3 * r + c] += qv[k] * M.at(r, c);
        }
    }
    // Each entry of R(q) is a quadratic form in q: sum_k q_k dR/dq_k = 2 R(q).
    float r[9];
    // For q = (1, 0, 0, 0) only the k = 0 term remains, and its 2 on the diagonal is twice the
    // identity matrix.
    quaternionRotationElements(qv, r);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(sum[i], 2.0f * r[i], 1e-5f);
  }
}

TEST(QuaternionMatrixDerivatives, NamedFormsAndOutOfRangeIndex) {
  // The default quaternion is (1, 0, 0, 0), so the expected entries below are either 0 or plus or
  // minus 2w = 2.
  const Quaternion id;
  RowMatrix M;
  rotationDerivativeW(&M, &id);
  EXPECT_EQ(M.at(0, 0), 2.0f);
  EXPECT_EQ(M.at(1, 1), 2.0f);
  EXPECT_EQ(M.at(0, 1), 0.0f);
  rotationDerivativeZ(&M, &id);
  EXPECT_EQ(M.at(0, 1), -2.0f);
  EXPECT_EQ(M.at(1, 0), 2.0f);
  ASSERT_TRUE(transposedRotationDerivativeZ(&M, &id));
  EXPECT_EQ(M.at(0, 1), 2.0f);
  EXPECT_EQ(M.at(1, 0), -2.0f);

  // A 2 x 2 matrix reveals both possible side effects of k = 4: a resize would change rows, and a
  // write would replace the 5.
  RowMatrix untouched(2, 2);
  untouched.at(0, 1) = 5.0f;
  rotationDerivative(4, &untouched, &id);
  EXPECT_EQ(untouched.rows, 2u);
  EXPECT_EQ(untouched.at(0, 1), 5.0f);
  ASSERT_TRUE(transposedRotationDerivative(4, &untouched, &id));  // transposes what it holds
  EXPECT_EQ(untouched.at(1, 0), 5.0f);

  PaddedMatrix3 P;
  for (float& x : P.m) x = 7.0f;
  paddedRotationDerivativeX(&P, &id);
  EXPECT_EQ(P.m[3], 7.0f);  // the padding float is left alone
  // Element (1, 2) of dR/dx is -2w, which fixes the sign and the row-major orientation.
  EXPECT_EQ(P.at(1, 2), -2.0f);
}

TEST(HalfRotationTimesBasis, IsHalfTheRotationTimesTheBasisQuaternion) {
  // Unit length: 0.2304 + 0.36 + 0.4096 = 1.
  const float axis[3] = {0.48f, -0.6f, 0.64f};
  using Fn = void (*)(Quaternion*, const float*, float);
  const Fn fixed[4] = {halfRotationTimesBasis0, halfRotationTimesBasis1, halfRotationTimesBasis2,
                       halfRotationTimesBasis3};
  for (float theta : {0.0f, 0.9f, -2.5f})
    for (uint32_t k = 0; k < 4; ++k) {
      const float h = theta / 2;
      const float r[4] = {std::cos(h), std::sin(h) * axis[0], std::sin(h) * axis[1],
                          std::sin(h) * axis[2]};
      float e[4] = {0, 0, 0, 0}, want[4];
      // e becomes the k-th basis quaternion, and the general product r (x) e serves as the
      // reference for the permuted components.
      e[k] = 1.0f;
      hamiltonProduct(r, e, want);
      Quaternion out, out2;
      halfRotationTimesBasis(k, &out, axis, theta);
      fixed[k](&out2, axis, theta);
      for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(out[i], 0.5f * want[i], 1e-6f);
        EXPECT_EQ(out2[i], out[i]);
      }
    }
  // The nines are markers that an index of 4 must leave in place.
  Quaternion out(9, 9, 9, 9);
  halfRotationTimesBasis(4, &out, axis, 1.0f);
  EXPECT_EQ(out[0], 9.0f);
  const float z[3] = {0, 0, 1};
  // At zero angle r is (1, 0, 0, 0), so half of r times the first basis quaternion is (0.5, 0, 0,
  // 0).
  halfRotationTimesBasis(0, &out, z, 0.0f);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(RotationQuaternionDerivatives, MatchCentralDifferences) {
  platform::crtSrand(52);
  for (int trial = 0; trial < 20; ++trial) {
    float qv[4];
    testing_support::randomUnitQuaternion(qv);
    const float angles[3] = {testing_support::randomUniform(-3, 3),
                             testing_support::randomUniform(-1.5f, 1.5f),
                             testing_support::randomUniform(-3, 3)};
    for (int axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " axis " << axis);
      Quaternion d(qv[0], qv[1], qv[2], qv[3]);
      eulerPartial(axis, &d, angles);
      float ap[3] = {angles[0], angles[1], angles[2]}, am[3] = {angles[0], angles[1], angles[2]};
      ap[axis] += kStep;
      am[axis] -= kStep;
      Quaternion p(qv[0], qv[1], qv[2], qv[3]), m(qv[0], qv[1], qv[2], qv[3]);
      // rotateQuaternionByEulerArray supplies the reference, so this also checks that the partials
      // compose their three rotations in the same order as that function.
      ASSERT_TRUE(rotateQuaternionByEulerArray(&p, ap));
      ASSERT_TRUE(rotateQuaternionByEulerArray(&m, am));
      for (uint32_t i = 0; i < 4; ++i) EXPECT_NEAR(d[i], (p[i] - m[i]) / (2 * kStep), kTol);
    }
    // The axis must have unit length for the derivative formula to hold: 0.36 + 0.64 = 1.
    const float axis[3] = {0.0f, 0.6f, 0.8f};
    const float theta = angles[0];
    Quaternion d(qv[0], qv[1], qv[2], qv[3]);
    applyRotationDerivative(&d, axis, theta);
    Quaternion p(qv[0], qv[1], qv[2], qv[3]), m(qv[0], qv[1], qv[2], qv[3]);
    ASSERT_TRUE(rotateQuaternionAboutAxis(&p, axis, theta + kStep));
    ASSERT_TRUE(rotateQuaternionAboutAxis(&m, axis, theta - kStep));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_NEAR(d[i], (p[i] - m[i]) / (2 * kStep), kTol);
  }
  // With zero angles and an identity start the other two rotations change nothing, leaving the
  // bare factor: 0.5 in the component of the differentiated axis and 0 for w.
  Quaternion q;
  const float zero[3] = {0, 0, 0};
  eulerPartialZ(&q, zero);
  EXPECT_EQ(q[3], 0.5f);
  EXPECT_EQ(q[0], 0.0f);
  Quaternion q2;
  eulerPartialX(&q2, zero);
  EXPECT_EQ(q2[1], 0.5f);
  Quaternion q3;
  // Axis index 3 is outside the range, so q3 must remain the identity.
  eulerPartial(3, &q3, zero);
  EXPECT_EQ(q3[0], 1.0f);
}

}  // namespace
}  // namespace vizar
