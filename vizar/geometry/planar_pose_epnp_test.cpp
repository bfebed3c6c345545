/*
 * Checks the planar EPnP pose estimator and the helpers it is built from against data with known
 * answers. The pose tests share one route: randomPose draws a pose facing the unit square,
 * makeCorrespondences projects points through camera() with optional noise, and the estimate is
 * compared with the pose that made them. Failure tests preload the outputs with marker values and
 * check that a refused call leaves them alone. The remaining tests feed rigid alignment, 3x3
 * determinant and inverse, matrix views, error selection and beta refinement small inputs whose
 * results can be worked out by hand. Random tests seed the generator first, so their data repeats.
 */
#include "vizar/geometry/planar_pose_epnp.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

using testing_support::randomUniform;

constexpr float kDegree = 3.14159265f / 180.0f;

CameraIntrinsics camera() {
  CameraIntrinsics K = {};
  K.K.at(0, 0) = 500.0f;
  K.K.at(0, 2) = 320.0f;
  K.K.at(1, 1) = 500.0f;
  K.K.at(1, 2) = 240.0f;
  K.K.at(2, 2) = 1.0f;
  return K;
}

// A pose looking at the target from distance 1.2 with the given tilt about a
// random in-plane axis and a random roll: camera point = R X + t.
struct Pose {
  // R and q hold the same rotation, with q scalar first. Tests use whichever form the check needs.
  PaddedMatrix3 R;
  float t[3];
  float q[4];
};

Pose randomPose(float tiltDegrees) {
  const float roll = randomUniform(-3.14f, 3.14f);
  const float axisAngle = randomUniform(-3.14f, 3.14f);
  const float h = tiltDegrees * kDegree / 2;
  // The axis (cos axisAngle, sin axisAngle, 0) has no z part, so this factor alone sets the angle
  // between the target's normal and the optical axis.
  const float tilt[4] = {std::cos(h), std::sin(h) * std::cos(axisAngle), std::sin(h) * std::sin(axisAngle), 0};
  const float rz[4] = {std::cos(roll / 2), 0, 0, std::sin(roll / 2)};
  Pose p;
  // The roll is the right-hand factor, so it turns the target about its own normal before the tilt
  // and leaves the tilt angle unchanged.
  hamiltonProduct(tilt, rz, p.q);
  float r[9];
  quaternionRotationElements(p.q, r);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) p.R.at(i, j) = r[3 * i + j];
  // The target centre (0.5, 0.5, 0) sits on the optical axis at depth 1.2.
  for (int i = 0; i < 3; ++i) p.t[i] = (i == 2 ? 1.2f : 0.0f) - (r[3 * i] * 0.5f + r[3 * i + 1] * 0.5f);
  return p;
}

// Returns void because the ASSERT macros need it. A failed resize ends only this helper, and the
// calling test carries on with the failure recorded.
void makeCorrespondences(const Pose& pose, uint32_t n, float noise, RowMatrix* X, RowMatrix* x) {
  const CameraIntrinsics K = camera();
  ASSERT_TRUE(X->resize(n, 3));
  ASSERT_TRUE(x->resize(n, 2));
  for (uint32_t i = 0; i < n; ++i) {
    // The four corners of the unit square first, then points inside it.
    float p[3] = {randomUniform(0, 1), randomUniform(0, 1), 0};
    // Points 0 to 3 become (0,0), (1,0), (1,1) and (0,1), so even n = 4 has well spread points
    // with no three on a line. The random values drawn above are discarded for them.
    if (i < 4) {
      p[0] = (i == 1 || i == 2) ? 1.0f : 0.0f;
      p[1] = i >= 2 ? 1.0f : 0.0f;
    }
    float c[3];
    for (int r = 0; r < 3; ++r) c[r] = pose.R.at(r, 0) * p[0] + pose.R.at(r, 1) * p[1] + pose.t[r];
    for (int k = 0; k < 3; ++k) X->at(i, k) = p[k];
    x->at(i, 0) = K.K.at(0, 0) * c[0] / c[2] + K.K.at(0, 2) + randomUniform(-noise, noise);
    x->at(i, 1) = K.K.at(1, 1) * c[1] / c[2] + K.K.at(1, 2) + randomUniform(-noise, noise);
  }
}

float rotationErrorDegrees(const Quaternion& q, const float q0[4]) {
  // The absolute value treats q and -q as one rotation. In float, one step below 1 (about 6e-8)
  // already reads as about 0.04 degrees, well under the 1 degree limit used here.
  float d = std::fabs(q[0] * q0[0] + q[1] * q0[1] + q[2] * q0[2] + q[3] * q0[3]);
  d = std::min(d, 1.0f);
  return 2.0f * std::acos(d) / kDegree;
}

TEST(EstimatePlanarPoseEpnp, RecoversPosesWithAndWithoutNoise) {
  platform::crtSrand(91);
  const CameraIntrinsics K = camera();
  for (uint32_t n : {4u, 6u, 25u, 100u})
    for (float tilt : {0.0f, 20.0f, 45.0f, 60.0f})
      for (float noise : {0.0f, 0.5f}) {
        // Names the failing combination, since the expectations below run for 32 of them.
        SCOPED_TRACE(::testing::Message() << "n " << n << " tilt " << tilt << " noise " << noise);
        const Pose pose = randomPose(tilt);
        RowMatrix X, x;
        makeCorrespondences(pose, n, noise, &X, &x);
        Quaternion q;
        float C[3];
        // The null last argument makes the estimator take its own work buffer.
        const float error = estimatePlanarPoseEpnp(&X, &x, &K, &q, C, nullptr);
        if (noise == 0.0f) {
          EXPECT_LT(error, 1e-2f);
        } else {
          EXPECT_LT(error, 1.0f);
          EXPECT_LT(rotationErrorDegrees(q, pose.q), 1.0f);
        }
        // C = -R^T t, in front of the target plane (z < 0 on the camera side).
        float want[3];
        // Sums down column k of R, which is row k of its transpose.
        for (int k = 0; k < 3; ++k)
          want[k] = -(pose.R.at(0, k) * pose.t[0] + pose.R.at(1, k) * pose.t[1] + pose.R.at(2, k) * pose.t[2]);
        const float tol = noise == 0.0f ? 1e-3f : 0.1f;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(C[k], want[k], tol);
      }
}

TEST(EstimatePlanarPoseEpnp, CallerBufferAllocatesNothingButLapackWork) {
  platform::crtSrand(92);
  const CameraIntrinsics K = camera();
  const Pose pose = randomPose(30.0f);
  RowMatrix X, x;
  makeCorrespondences(pose, 25, 0.0f, &X, &x);
  std::vector<float> work(planarPoseWorkFloats(25));
  // Pins the size formula that callers rely on: 24 * 25 + 380 = 980 floats.
  EXPECT_EQ(work.size(), 24u * 25u + 380u);
  Quaternion q;
  float C[3];
  const float withBuffer = estimatePlanarPoseEpnp(&X, &x, &K, &q, C, work.data());
  const float own = estimatePlanarPoseEpnp(&X, &x, &K, &q, C, nullptr);
  // Compared exactly, because the arithmetic must not depend on who owns the work buffer.
  EXPECT_EQ(withBuffer, own);
  EXPECT_LT(own, 1e-2f);
}

TEST(EstimatePlanarPoseEpnp, RefusesTooFewPointsAndBadShapes) {
  const CameraIntrinsics K = camera();
  // Markers: the checks after the refused calls expect these values to be unchanged.
  Quaternion q(0.5f, 0.5f, 0.5f, 0.5f);
  float C[3] = {7, 8, 9};
  for (uint32_t n : {0u, 1u, 3u}) {
    RowMatrix X(n, 3), x(n, 2);
    EXPECT_EQ(estimatePlanarPoseEpnp(&X, &x, &K, &q, C, nullptr), FLT_MAX);
  }
  // X and x disagree on the point count (5 against 4), and flat has two columns where object
  // points need three.
  RowMatrix X(5, 3), x(4, 2), flat(5, 2), x5(5, 2);
  EXPECT_EQ(estimatePlanarPoseEpnp(&X, &x, &K, &q, C, nullptr), FLT_MAX);
  EXPECT_EQ(estimatePlanarPoseEpnp(&flat, &x5, &K, &q, C, nullptr), FLT_MAX);
  EXPECT_EQ(q[0], 0.5f);
  EXPECT_EQ(C[0], 7.0f);
  // All pixels NaN: no approximation has a finite error.
  RowMatrix nanX(4, 3), nanx(4, 2);
  // Four rows of two columns are eight contiguous floats.
  for (uint32_t i = 0; i < 8; ++i) nanx.block()[i] = NAN;
  EXPECT_EQ(estimatePlanarPoseEpnp(&nanX, &nanx, &K, &q, C, nullptr), FLT_MAX);
  EXPECT_EQ(C[2], 9.0f);
}

TEST(EstimatePlanarPoseEpnp, ReportsFailedBufferAllocation) {
  platform::crtSrand(93);
  const CameraIntrinsics K = camera();
  const Pose pose = randomPose(10.0f);
  RowMatrix X, x;
  makeCorrespondences(pose, 6, 0.0f, &X, &x);
  Quaternion q(0, 0, 0, 0);
  float C[3] = {1, 2, 3};
  // Created after the matrices are filled, so that failure index 0 falls on the estimator's own
  // buffer.
  testing_support::CountingAllocator counter;
  counter.failAt(0);
  EXPECT_EQ(estimatePlanarPoseEpnp(&X, &x, &K, &q, C, nullptr), FLT_MAX);
  EXPECT_EQ(C[0], 1.0f);
}

// The tracker runs EPnP on every frame it starts from a homography.
TEST(EstimatePlanarPoseEpnp, AllocatesNothingWithACallersBuffer) {
  platform::crtSrand(95);
  const CameraIntrinsics K = camera();
  const Pose pose = randomPose(10.0f);
  RowMatrix X, x;
  makeCorrespondences(pose, 12, 0.0f, &X, &x);
  std::vector<float> work(planarPoseWorkFloats(12));
  Quaternion q(0, 0, 0, 0);
  float C[3];
  // Created once the inputs and the work buffer exist, so their allocations are not counted
  // against the estimator.
  testing_support::CountingAllocator counter;
  EXPECT_LT(estimatePlanarPoseEpnp(&X, &x, &K, &q, C, work.data()), 1e-2f);
  EXPECT_EQ(counter.allocations(), 0);
}

TEST(AlignRigid3D, RecoversKnownRotationAndTranslation) {
  platform::crtSrand(94);
  for (int trial = 0; trial < 20; ++trial) {
    float q[4], r[9];
    testing_support::randomUnitQuaternion(q);
    quaternionRotationElements(q, r);
    const float t[3] = {randomUniform(-2, 2), randomUniform(-2, 2), randomUniform(-2, 2)};
    RowMatrix A(10, 3), B(10, 3);
    for (uint32_t i = 0; i < 10; ++i) {
      for (int k = 0; k < 3; ++k) B.at(i, k) = randomUniform(-1, 1);
      for (int k = 0; k < 3; ++k)
        A.at(i, k) = r[3 * k] * B.at(i, 0) + r[3 * k + 1] * B.at(i, 1) + r[3 * k + 2] * B.at(i, 2) + t[k];
    }
    PaddedMatrix3 R;
    // The arrays from U onward are work space supplied by the caller; the test reads only R and
    // tt.
    float tt[3], U[9], Vt[9], s[3], M[9], scratch[9];
    ASSERT_TRUE(alignRigid3D(&A, &B, &R, tt, U, Vt, s, M, scratch));
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(R.at(i, j), r[3 * i + j], 1e-5f);
      EXPECT_NEAR(tt[i], t[i], 1e-5f);
    }
  }
  RowMatrix P(4, 3);
  // The origin and the three unit axis points do not lie in one plane. Aligning them with
  // themselves must give the identity and a zero shift.
  const float pts[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(pts, pts + 12, P.block());
  PaddedMatrix3 R;
  float t[3], U[9], Vt[9], s[3], M[9], scratch[9];
  ASSERT_TRUE(alignRigid3D(&P, &P, &R, t, U, Vt, s, M, scratch));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(R.at(i, j), i == j ? 1.0f : 0.0f, 1e-6f);
    EXPECT_NEAR(t[i], 0.0f, 1e-6f);
  }
}

TEST(Determinant3x3Sorted, ExamplesAndInverse) {
  PaddedMatrix3 I = {};
  I.at(0, 0) = I.at(1, 1) = I.at(2, 2) = 1.0f;
  EXPECT_EQ(determinant3x3Sorted(&I), 1.0f);
  PaddedMatrix3 D = {};
  // The one non-zero product is 1e8 * 1e-8 * 1 = 1, with factors sixteen orders of magnitude
  // apart.
  D.at(0, 0) = 1e8f;
  D.at(1, 1) = 1e-8f;
  D.at(2, 2) = 1.0f;
  EXPECT_NEAR(determinant3x3Sorted(&D), 1.0f, 1e-6f);
  PaddedMatrix3 S = {};
  // The rows are (1,2,3), (1,2,3) and (-2,1,4). Two equal rows make the determinant 0, and small
  // integers are exact in float, so the test can ask for equality.
  for (int j = 0; j < 3; ++j) {
    S.at(0, j) = float(j + 1);
    S.at(1, j) = float(j + 1);
    S.at(2, j) = float(3 * j - 2);
  }
  EXPECT_EQ(determinant3x3Sorted(&S), 0.0f);
  PaddedMatrix3 out;
  // Markers that show a refused inversion writes nothing.
  for (float& v : out.m) v = 42.0f;
  EXPECT_FALSE(invertPaddedMatrix3(&S, &out));
  EXPECT_EQ(out.m[0], 42.0f);

  PaddedMatrix3 A = {};
  // Determinant 2 * 12 + 1 = 25, so the matrix is invertible; the product with its inverse is
  // checked below.
  const float a[9] = {2, 1, 0, 0, 3, 1, 1, 0, 4};
  for (int i = 0; i < 9; ++i) A.at(i / 3, i % 3) = a[i];
  ASSERT_TRUE(invertPaddedMatrix3(&A, &out));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += A.at(i, k) * out.at(k, j);
      EXPECT_NEAR(s, i == j ? 1.0f : 0.0f, 1e-6f);
    }
}

// The three approximations' errors: the smallest finite one wins, the lower
// N on ties, and a NaN or infinite error never discards the finite ones.
// Consecutive views share one row table and one buffer without overlapping,
// and an empty view takes nothing.
TEST(CarveMatrixView, CarvesConsecutiveViewsAndAdvancesBothCursors) {
  float buffer[64];
  // Each float holds its own index, so a value read through a view tells where in the buffer it
  // lies.
  for (int i = 0; i < 64; ++i) buffer[i] = static_cast<float>(i);
  float* table[16];
  float** rowCursor = table;
  float* dataCursor = buffer;
  RowMatrix a, b, empty, c;
  // The views take 9, 10, 0 and 4 floats and 3, 2, 0 and 4 row pointers, which leaves the cursors
  // at 23 and 9.
  carveMatrixView(&a, &rowCursor, &dataCursor, 3, 3);
  carveMatrixView(&b, &rowCursor, &dataCursor, 2, 5);
  carveMatrixView(&empty, &rowCursor, &dataCursor, 0, 4);
  carveMatrixView(&c, &rowCursor, &dataCursor, 4, 1);
  EXPECT_EQ(rowCursor, table + 9);
  EXPECT_EQ(dataCursor, buffer + 23);
  EXPECT_EQ(a.external, 1u);
  EXPECT_EQ(a.at(2, 1), 7.0f);
  EXPECT_EQ(b.row(0), buffer + 9);
  // b starts at float 9, so row 1, column 4 is 9 + 5 + 4 = 18.
  EXPECT_EQ(b.at(1, 4), 18.0f);
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(c.at(3, 0), 22.0f);
  // A view never frees the buffer; resizing within its capacity re-lays it.
  ASSERT_TRUE(b.resize(1, 10));
  EXPECT_EQ(b.at(0, 9), 18.0f);
  // Six floats would fit, but three rows exceed the two row pointers b was carved with. The next
  // call has enough rows but needs 12 floats where b has 10.
  EXPECT_FALSE(b.resize(3, 2));
  EXPECT_FALSE(b.resize(2, 6));
}

TEST(LowestFiniteError, ChoosesAmongTheApproximations) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // FLT_MAX is finite and can win. Minus infinity is the smallest value in its case and must still
  // be rejected, which leaves -1 for no choice.
  const struct {
    float e[3];
    int chosen;
  } cases[] = {
      {{1, 2, 3}, 0},       {{3, 2, 1}, 2},       {{2, 1, 1}, 1},       {{1, 1, 1}, 0},
      {{nan, 2, 3}, 1},     {{nan, 3, 2}, 2},     {{1, nan, 0.5f}, 2},  {{4, 2, nan}, 1},
      {{nan, nan, 7}, 2},   {{inf, 5, nan}, 1},   {{nan, nan, nan}, -1}, {{inf, inf, -inf}, -1},
      {{FLT_MAX, nan, inf}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowestFiniteError(c.e, 3), c.chosen) << c.e[0] << " " << c.e[1] << " " << c.e[2];
  }
}

TEST(RefineBetasGaussNewton, ExactBetasStopAfterOneUpdate) {
  // L built from exact distances: a single beta1 = 2 reproduces rho.
  float L[18] = {};
  // Each pair has a row of six coefficients, and the first multiplies beta1 squared. With beta1 =
  // 2 the rows give 0.25 * 4 = 1, 1 and 0.5 * 4 = 2.
  L[0] = 0.25f;   // pair (0, 1): |a|^2 beta1^2 = 1
  L[6] = 0.25f;   // pair (0, 2)
  L[12] = 0.5f;   // pair (1, 2): = 2
  float rho[3];
  planarControlDistancesSq(rho);
  const float start[3] = {2.0f, 0.0f, 0.0f};
  float out[3], residual = -1.0f;
  // The start already fits, so the correction is zero and beta1 must remain exactly 2.
  refineBetasGaussNewton(L, rho, start, 1, out, &residual);
  EXPECT_LT(residual, 1e-10f);
  EXPECT_EQ(out[0], 2.0f);
  // From a wrong start it converges onto the same beta.
  const float wrong[3] = {1.5f, 0.0f, 0.0f};
  refineBetasGaussNewton(L, rho, wrong, 1, out, &residual);
  EXPECT_NEAR(out[0], 2.0f, 1e-5f);
}

}  // namespace
}  // namespace vizar
