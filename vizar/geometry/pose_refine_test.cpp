/*
 * Checks the pose conversions on cases with known answers and the refinement step on synthetic
 * planar scenes. A scene supplies points, pixels and the true pose; a test hands them to a step,
 * perturbed or as they are, and compares the outcome with that pose. Tests that draw random
 * numbers seed the generator first, so their data repeats from run to run. The failure tests
 * preset the outputs with recognisable values to show that nothing was written.
 */
#include "vizar/geometry/pose_refine.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/pose_scene.h"

namespace vizar {
namespace {

using testing_support::PoseScene;

// A planar target on z = 0 seen by a camera tilted by up to 30 degrees, with
// the pose also as a quaternion (target to camera) for the refinement.
struct PlanarScene {
  PoseScene scene;
  RowMatrix X, x;
  Quaternion q;
};

// A fatal gtest assertion needs a function returning void, so the scene comes back through a
// pointer. Such a failure ends this helper but not the test that called it.
void makePlanarScene(PlanarScene* p, int n) {
  p->scene = testing_support::planarScene(n, 0.5);
  const PoseScene& s = p->scene;
  ASSERT_TRUE(testing_support::toMatrices(s, &p->X, &p->x));
  // R(q) = scene R^T.
  PaddedMatrix3 Rt;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Rt.at(i, j) = s.R.at(j, i);
  rotationToQuaternion(&p->q, &Rt);
}

struct Workspace {
  PoseRefineWorkspace* ws = nullptr;
  // A fatal assertion cannot stand in a constructor, hence EXPECT_TRUE. The destructor frees the
  // workspace even when a test returns early.
  Workspace() { EXPECT_TRUE(createPoseRefineWorkspace(&ws)); }
  ~Workspace() { destroyPoseRefineWorkspace(ws); }
};

TEST(QuaternionToRotation, IdentityAndHalfTurn) {
  PaddedMatrix3 R;
  const Quaternion identity;
  quaternionToRotation(&R, &identity);
  // The scalar comes first, so this is a half turn about x with the matrix diag(1, -1, -1).
  const Quaternion half(0.0f, 1.0f, 0.0f, 0.0f);
  PaddedMatrix3 H;
  quaternionToRotation(&H, &half);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(R.at(i, j), i == j ? 1.0f : 0.0f);
      EXPECT_EQ(H.at(i, j), i != j ? 0.0f : (i == 0 ? 1.0f : -1.0f));
    }
  }
}

TEST(PoseToMatrix3x4, IsRotationAndMinusRC) {
  const Quaternion identity;
  const float C[3] = {1, 2, 3};
  RowMatrix M;
  poseToMatrix3x4(C, &identity, &M);
  ASSERT_EQ(M.rows, 3u);
  ASSERT_EQ(M.cols, 4u);
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(M.at(i, j), i == j ? 1.0f : 0.0f);
    EXPECT_EQ(M.at(i, 3), -C[i]);
  }
}

TEST(PoseFromHomography, RecoversPlanePoses) {
  PaddedMatrix3 H{}, R;
  float t[3];
  // Zero columns have zero scale, which is refused before any division.
  EXPECT_FALSE(poseFromHomography(&H, &R, t));
  // Here p and the plane normal are both (0, 0, 1), so t = p - normal is zero.
  H.at(0, 0) = H.at(1, 1) = H.at(2, 2) = 1.0f;
  ASSERT_TRUE(poseFromHomography(&H, &R, t));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(R.at(i, j), i == j ? 1.0f : 0.0f, 1e-6f);
    EXPECT_NEAR(t[i], 0.0f, 1e-6f);
  }
  // [r1 r2 p] scaled by 3: the rotation comes back and t = p - r3.
  platform::crtSrand(3);
  const PaddedMatrix3 rot = testing_support::randomRotation(1.0);
  const float p[3] = {0.5f, -0.25f, 4.0f};
  for (int i = 0; i < 3; ++i) {
    H.at(i, 0) = 3.0f * rot.at(i, 0);
    H.at(i, 1) = 3.0f * rot.at(i, 1);
    H.at(i, 2) = 3.0f * p[i];
  }
  ASSERT_TRUE(poseFromHomography(&H, &R, t));
  EXPECT_LT(testing_support::rotationDifference(R, rot), 1e-5f);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], p[i] - rot.at(i, 2), 1e-5f);
}

TEST(PoseQuaternionFromHomography, FrontoParallelPlane) {
  const CameraIntrinsics K = testing_support::makeIntrinsics(500.0f, 320.0f, 240.0f);
  PaddedMatrix3 B{};
  B.at(0, 0) = B.at(1, 1) = B.at(2, 2) = 1.0f;
  // H = K [e1 e2 (0, 0, 5)].
  PaddedMatrix3 H{};
  H.at(0, 0) = 500.0f;
  H.at(1, 1) = 500.0f;
  H.at(0, 2) = 320.0f * 5.0f;
  H.at(1, 2) = 240.0f * 5.0f;
  H.at(2, 2) = 5.0f;
  Quaternion q;
  float C[3];
  ASSERT_TRUE(poseQuaternionFromHomography(&H, &B, &K, &q, C));
  // q and -q are the same rotation, so only the size of the x component counts; it is 1 for a half
  // turn about x.
  EXPECT_NEAR(std::fabs(q.data[1]), 1.0f, 1e-5f);
  EXPECT_NEAR(C[0], 0.0f, 1e-4f);
  EXPECT_NEAR(C[1], 0.0f, 1e-4f);
  EXPECT_NEAR(C[2], 5.0f, 1e-4f);

  const PaddedMatrix3 zero{};
  Quaternion untouched(0.5f, 0.5f, 0.5f, 0.5f);
  float Cu[3] = {7, 7, 7};
  EXPECT_FALSE(poseQuaternionFromHomography(&zero, &B, &K, &untouched, Cu));
  EXPECT_EQ(untouched.data[0], 0.5f);
  EXPECT_EQ(Cu[0], 7.0f);
}

// end serves as both weights. At 0 the second centre has no weight; at 1 the centre is right only
// if R(q)^-1 R(qb) cancels to the identity, which exercises the correction of Cb.
TEST(InterpolatePose, EndsAreTheInputs) {
  platform::crtSrand(19);
  Quaternion qa, qb;
  PaddedMatrix3 Ra = testing_support::randomRotation(1.0), Rb = testing_support::randomRotation(1.0);
  rotationToQuaternion(&qa, &Ra);
  rotationToQuaternion(&qb, &Rb);
  const float Ca[3] = {1, 2, 3}, Cb[3] = {-1, 0, 4};
  for (float end : {0.0f, 1.0f}) {
    Quaternion q;
    float C[3];
    interpolatePose(Ca, &qa, Cb, &qb, &end, &end, C, &q);
    const Quaternion& expected = end == 0.0f ? qa : qb;
    const float* Ce = end == 0.0f ? Ca : Cb;
    // Slerp may end on the negated quaternion, which is the same rotation, so the expected values
    // take the sign of the dot product.
    const float sign = q.data[0] * expected.data[0] + q.data[1] * expected.data[1] +
                                   q.data[2] * expected.data[2] + q.data[3] * expected.data[3] <
                               0.0f
                           ? -1.0f
                           : 1.0f;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q.data[i], sign * expected.data[i], 1e-5f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(C[i], Ce[i], 1e-4f);
  }
}

TEST(SolveP3PQuaternion, GivesTheTargetToCameraRotation) {
  platform::crtSrand(23);
  PoseScene s = testing_support::randomScene(4, 800.0f, 640.0f, 480.0f, 4.0f, 8.0f);
  // The random points are replaced by four fixed pixels spread over the image, so the solver gets
  // a well separated sample whatever the generator draws.
  s.R = testing_support::randomRotation(0.3);
  s.X.clear();
  s.x.clear();
  const float pixels[4][2] = {{100, 100}, {540, 120}, {120, 380}, {500, 400}};
  for (int i = 0; i < 4; ++i) s.addPointAtPixel(pixels[i][0], pixels[i][1], 5.0f + i);
  RowMatrix X, x;
  ASSERT_TRUE(testing_support::toMatrices(s, &X, &x));
  float C[3];
  Quaternion q;
  ASSERT_EQ(solveP3PQuaternion(&X, &x, &s.K, C, &q), 1.0f);
  PaddedMatrix3 R, Rt;
  quaternionToRotation(&R, &q);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Rt.at(i, j) = s.R.at(j, i);
  EXPECT_LT(testing_support::rotationDifference(R, Rt), 1e-4f);
  EXPECT_LT(testing_support::distance3(C, s.C), 1e-3f);
  // Three rows are one short of the required four, so the call is refused before the solver runs.
  ASSERT_TRUE(X.resize(3, 3));
  EXPECT_EQ(solveP3PQuaternion(&X, &x, &s.K, C, &q), FLT_MAX);
}

// No noise is added to the pixels, so at the true pose the residuals and J^T e vanish apart from
// rounding. The solution is then zero under any damping, and the step has to return its input.
TEST(GaussNewtonPoseStep, KeepsTheTruePose) {
  platform::crtSrand(29);
  PlanarScene p;
  makePlanarScene(&p, 40);
  Workspace w;
  Quaternion q;
  float C[3];
  const float error = refinePoseStep(&p.X, &p.x, &p.scene.K, &p.q, p.scene.C, &q, C, w.ws,
                                     0.004f, 0.004f);
  EXPECT_LT(error, 1e-3f);
  EXPECT_LT(testing_support::distance3(C, p.scene.C), 1e-4f);
  const float dot = q.data[0] * p.q.data[0] + q.data[1] * p.q.data[1] + q.data[2] * p.q.data[2] +
                    q.data[3] * p.q.data[3];
  EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-6f);
}

// Perturbed by 5 degrees and 5 % of the distance, damped by 0.004: below
// 0.01 px within ten steps, the in-place form (qIn = qOut, cIn = cOut).
TEST(GaussNewtonPoseStep, ConvergesFromAPerturbedPose) {
  platform::crtSrand(31);
  for (int trial = 0; trial < 20; ++trial) {
    PlanarScene p;
    makePlanarScene(&p, 60);
    double axis[3] = {testing_support::uniformFloat(-1, 1), testing_support::uniformFloat(-1, 1),
                      testing_support::uniformFloat(-1, 1)};
    const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& a : axis) a /= len;
    const PaddedMatrix3 delta = testing_support::axisAngleMatrix(axis, 5.0 * 3.14159265 / 180.0);
    PaddedMatrix3 R, Rp;
    quaternionToRotation(&R, &p.q);
    // delta on the left turns the true rotation in the camera frame, as in a wrongly estimated
    // view direction.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        Rp.at(i, j) = delta.at(i, 0) * R.at(0, j) + delta.at(i, 1) * R.at(1, j) +
                      delta.at(i, 2) * R.at(2, j);
    Quaternion q;
    rotationToQuaternion(&q, &Rp);
    const float dist = std::sqrt(p.scene.C[0] * p.scene.C[0] + p.scene.C[1] * p.scene.C[1] +
                                 p.scene.C[2] * p.scene.C[2]);
    float C[3];
    // The offset reuses the unit axis with its components shifted by one place. That keeps its
    // length at 1, so the centre moves by 5 % of dist.
    for (int i = 0; i < 3; ++i) C[i] = p.scene.C[i] + 0.05f * dist * static_cast<float>(axis[(i + 1) % 3]);
    Workspace w;
    float error = FLT_MAX;
    int steps = 0;
    // The negated comparison treats a NaN error as not converged, so such a trial uses up its ten
    // steps and then fails the check.
    while (steps < 10 && !(error < 0.01f)) {
      error = refinePoseStep(&p.X, &p.x, &p.scene.K, &q, C, &q, C, w.ws, 0.004f, 0.004f);
      ++steps;
    }
    EXPECT_LT(error, 0.01f) << "trial " << trial << " after " << steps << " steps";
  }
}

TEST(GaussNewtonPoseStep, FailuresLeaveTheOutputsUntouched) {
  platform::crtSrand(37);
  PlanarScene p;
  makePlanarScene(&p, 10);
  Workspace w;
  Quaternion q(0.5f, 0.5f, 0.5f, 0.5f);
  float C[3] = {7, 7, 7};
  // Looks at the first and last components of q and of C.
  auto untouched = [&] {
    return q.data[0] == 0.5f && q.data[3] == 0.5f && C[0] == 7.0f && C[2] == 7.0f;
  };
  // No correspondences.
  RowMatrix X0, x0;
  ASSERT_TRUE(X0.resize(0, 3));
  ASSERT_TRUE(x0.resize(0, 2));
  EXPECT_EQ(refinePoseStep(&X0, &x0, &p.scene.K, &p.q, p.scene.C, &q, C, w.ws, 0.004f, 0.004f),
            FLT_MAX);
  EXPECT_TRUE(untouched());
  // Fewer pixels than points.
  RowMatrix xShort;
  // The column count is right, so the row mismatch of 5 against 10 is what causes the refusal.
  ASSERT_TRUE(xShort.resize(5, 2));
  EXPECT_FALSE(gaussNewtonPoseStep(&p.X, &xShort, &p.scene.K, &p.q, p.scene.C, &q, C, w.ws,
                                   0.004f, 0.004f));
  EXPECT_TRUE(untouched());
  // Every point at the target origin: the rotation columns vanish and,
  // undamped, the system is singular.
  RowMatrix Xs, xs;
  ASSERT_TRUE(Xs.resize(4, 3));
  ASSERT_TRUE(xs.resize(4, 2));
  // With P = 0 each P x e_k is zero, so rows 3 to 5 of the normal matrix stay empty, and s1 = 0
  // adds nothing to their diagonal. A damping of 0.004 would make the same system solvable, which
  // is why both values are zero below.
  for (uint32_t i = 0; i < 4; ++i) {
    Xs.at(i, 0) = Xs.at(i, 1) = Xs.at(i, 2) = 0.0f;
    xs.at(i, 0) = 320.0f;
    xs.at(i, 1) = 240.0f;
  }
  EXPECT_EQ(refinePoseStep(&Xs, &xs, &p.scene.K, &p.q, p.scene.C, &q, C, w.ws, 0.0f, 0.0f),
            FLT_MAX);
  EXPECT_TRUE(untouched());
}

// Heavy rotation damping: the step moves the translation and hardly the
// rotation.
TEST(GaussNewtonPoseStep, RotationDampingHoldsTheRotation) {
  platform::crtSrand(41);
  PlanarScene p;
  makePlanarScene(&p, 30);
  // The offset is sqrt(0.09 + 0.04 + 0.16), about 0.54 long, which leaves ample room for the 0.05
  // of movement asked for at the end.
  float C[3] = {p.scene.C[0] + 0.3f, p.scene.C[1] - 0.2f, p.scene.C[2] + 0.4f};
  Workspace w;
  Quaternion q;
  float Cout[3];
  // s1 = 1e6 dwarfs the averaged rotation entries, so w comes out near zero, while s0 = 1e-6
  // leaves the translation almost free.
  ASSERT_TRUE(gaussNewtonPoseStep(&p.X, &p.x, &p.scene.K, &p.q, C, &q, Cout, w.ws, 1e-6f, 1e6f));
  const float dot = q.data[0] * p.q.data[0] + q.data[1] * p.q.data[1] + q.data[2] * p.q.data[2] +
                    q.data[3] * p.q.data[3];
  EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-6f);
  EXPECT_GT(testing_support::distance3(Cout, C), 0.05f);
}

TEST(PoseRefineWorkspace, ExhaustedAllocatorLeavesNothing) {
  const int64_t allocations = testing_support::runWithEachAllocationFailing(
      [](testing_support::CountingAllocator& alloc) {
        // A non-null start value that is never followed: the check below passes only if a failed
        // create writes null, and the destroy call depends on that too.
        PoseRefineWorkspace* ws = reinterpret_cast<PoseRefineWorkspace*>(&alloc);
        const bool ok = createPoseRefineWorkspace(&ws);
        if (!ok) {
          EXPECT_EQ(ws, nullptr);
        }
        if (alloc.failures() > 0) {
          EXPECT_FALSE(ok);
        }
        destroyPoseRefineWorkspace(ws);
      });
  // The record and its six matrix objects make seven, before any matrix storage is counted.
  EXPECT_GE(allocations, 7);
  destroyPoseRefineWorkspace(nullptr);
}

}  // namespace
}  // namespace vizar
