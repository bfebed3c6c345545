#include "vizar/geometry/p3p_pose.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"

namespace vizar {
namespace {

using testing_support::distance3;
using testing_support::PoseScene;
using testing_support::randomScene;
using testing_support::rotationDifference;

bool recovered(const PoseScene& s, const float C[3], const PaddedMatrix3& R, float tolerance) {
  const float origin[3] = {s.X[0].x, s.X[0].y, s.X[0].z};
  return rotationDifference(R, s.R) < tolerance &&
         distance3(C, s.C) < tolerance * distance3(origin, s.C);
}

// Poison values that a failing solver must leave in place.
struct Outputs {
  float C[3] = {7.0f, 7.0f, 7.0f};
  PaddedMatrix3 R{};
  Outputs() {
    for (float& v : R.m) v = 7.0f;
  }
  bool untouched() const {
    for (float v : C)
      if (v != 7.0f) return false;
    for (float v : R.m)
      if (v != 7.0f) return false;
    return true;
  }
};

TEST(SolveP3P, RecoversNarrowFieldOfViewPoses) {
  platform::crtSrand(101);
  int good = 0;
  const int trials = 2000;
  for (int t = 0; t < trials; ++t) {
    const PoseScene s = randomScene(4, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
    Outputs out;
    if (solveP3P(s.X.data(), s.x.data(), &s.K, out.C, &out.R) != 1.0f) continue;
    if (recovered(s, out.C, out.R, 1e-2f)) ++good;
  }
  EXPECT_GE(good, trials * 95 / 100);
}

// The first two rays more than 90 degrees apart: cot(beta) is negative there.
TEST(SolveP3P, RecoversWideAnglePoses) {
  platform::crtSrand(7);
  int good = 0;
  const int trials = 200;
  for (int t = 0; t < trials; ++t) {
    PoseScene s;
    s.K = testing_support::makeIntrinsics(300.0f, 320.0f, 240.0f);
    s.R = testing_support::randomRotation(3.14159265);
    for (float& c : s.C) c = testing_support::uniformFloat(-3.0f, 3.0f);
    const double spread = testing_support::uniformFloat(1.3f, 2.5f);
    s.addPointOnRay(-spread, testing_support::uniformFloat(-0.3f, 0.3f),
                    testing_support::uniformFloat(3.0f, 6.0f));
    s.addPointOnRay(spread, testing_support::uniformFloat(-0.3f, 0.3f),
                    testing_support::uniformFloat(3.0f, 6.0f));
    // Well off the line of the first two, which the solver would refuse.
    s.addPointOnRay(testing_support::uniformFloat(-0.5f, 0.5f),
                    testing_support::uniformFloat(1.0f, 2.0f),
                    testing_support::uniformFloat(2.0f, 4.0f));
    s.addPointOnRay(testing_support::uniformFloat(-0.8f, 0.8f),
                    testing_support::uniformFloat(-0.8f, 0.8f),
                    testing_support::uniformFloat(3.0f, 6.0f));
    double c0[3], c1[3];
    s.cameraPoint(s.X[0], c0);
    s.cameraPoint(s.X[1], c1);
    ASSERT_LT(c0[0] * c1[0] + c0[1] * c1[1] + c0[2] * c1[2], 0.0) << "rays not beyond 90 degrees";
    Outputs out;
    if (solveP3P(s.X.data(), s.x.data(), &s.K, out.C, &out.R) != 1.0f) continue;
    if (recovered(s, out.C, out.R, 1e-2f)) ++good;
  }
  EXPECT_GE(good, trials * 95 / 100);
}

TEST(SolveP3P, SwappingTheFirstTwoPairsGivesTheSamePose) {
  platform::crtSrand(3);
  for (int t = 0; t < 50; ++t) {
    PoseScene s = randomScene(4, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
    Outputs a, b;
    const float ra = solveP3P(s.X.data(), s.x.data(), &s.K, a.C, &a.R);
    std::swap(s.X[0], s.X[1]);
    std::swap(s.x[0], s.x[1]);
    const float rb = solveP3P(s.X.data(), s.x.data(), &s.K, b.C, &b.R);
    ASSERT_EQ(ra, rb);
    if (ra != 1.0f) continue;
    EXPECT_LT(rotationDifference(a.R, b.R), 1e-3f);
    EXPECT_LT(distance3(a.C, b.C), 1e-3f * (1.0f + distance3(a.C, s.C) + 10.0f));
  }
}

TEST(SolveP3P, NearlyCollinearTargetPointsGiveFltMax) {
  platform::crtSrand(5);
  PoseScene s = randomScene(4, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  // The angle at the first point: 0, 3, 177 and 180 degrees.
  const float angles[] = {0.0f, 3.0f, 177.0f, 180.0f};
  for (float degrees : angles) {
    const float a = degrees * 3.14159265f / 180.0f;
    Point3f X[4] = {{1, 1, 1}, {3, 1, 1}, {1 + 2 * std::cos(a), 1 + 2 * std::sin(a), 1}, {0, 2, 3}};
    Outputs out;
    EXPECT_EQ(solveP3P(X, s.x.data(), &s.K, out.C, &out.R), FLT_MAX) << degrees;
    EXPECT_TRUE(out.untouched());
  }
}

TEST(SolveP3P, DegenerateBearingsGiveFltMax) {
  platform::crtSrand(9);
  const PoseScene s = randomScene(4, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int c = 0; c < 3; ++c) {
    Point2f x[4];
    std::memcpy(x, s.x.data(), sizeof x);
    if (c == 0) x[1] = x[0];  // parallel first bearings
    if (c == 1) {  // three pixels on the principal row: bearings in one plane
      for (int i = 0; i < 3; ++i) x[i].y = 240.0f;
    }
    if (c == 2) x[0].x = nan;
    Outputs out;
    EXPECT_EQ(solveP3P(s.X.data(), x, &s.K, out.C, &out.R), FLT_MAX) << "case " << c;
    EXPECT_TRUE(out.untouched());
  }
}

// An equilateral triangle seen head-on has no far-off second solution, so a
// point far behind the camera is behind every candidate.
TEST(SolveP3P, FourthPointBehindTheCameraGivesFltMax) {
  platform::crtSrand(11);
  int refused = 0;
  const int trials = 200;
  for (int t = 0; t < trials; ++t) {
    PoseScene s;
    s.K = testing_support::makeIntrinsics(800.0f, 320.0f, 240.0f);
    if (t > 0) {
      s.R = testing_support::randomRotation(3.14159265);
      for (float& c : s.C) c = testing_support::uniformFloat(-5.0f, 5.0f);
    } else {
      s.R = testing_support::randomRotation(0.0);
    }
    for (int i = 0; i < 3; ++i) {
      const double a = 2.0943951 * i + 0.3;
      s.addPointOnRay(0.2 * std::cos(a), 0.2 * std::sin(a), 8.0);
    }
    Point3f behind;
    float* b = &behind.x;
    for (int i = 0; i < 3; ++i) b[i] = s.C[i] - 50.0f * s.R.at(i, 2);
    s.X.push_back(behind);
    s.x.push_back({320.0f, 240.0f});
    Outputs out;
    const float result = solveP3P(s.X.data(), s.x.data(), &s.K, out.C, &out.R);
    if (t == 0) {
      EXPECT_EQ(result, FLT_MAX);
      EXPECT_TRUE(out.untouched());
    }
    if (result == FLT_MAX) {
      EXPECT_TRUE(out.untouched());
      ++refused;
    }
  }
  // The quartic also has roots whose pose puts a point on the backward half
  // of its line of sight; those never compete, so every scene is refused.
  EXPECT_EQ(refused, trials);
}

TEST(SolveP3P, PoseSeesTheThreePointsAlongTheirBearings) {
  platform::crtSrand(13);
  const PoseScene s = randomScene(4, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  Outputs out;
  ASSERT_EQ(solveP3P(s.X.data(), s.x.data(), &s.K, out.C, &out.R), 1.0f);
  for (int i = 0; i < 4; ++i) {
    const float d[3] = {s.X[i].x - out.C[0], s.X[i].y - out.C[1], s.X[i].z - out.C[2]};
    float c[3];
    for (int j = 0; j < 3; ++j) c[j] = out.R.at(0, j) * d[0] + out.R.at(1, j) * d[1] + out.R.at(2, j) * d[2];
    ASSERT_GT(c[2], 0.0f);
    EXPECT_NEAR(800.0f * c[0] / c[2] + 320.0f, s.x[i].x, 0.05f) << i;
    EXPECT_NEAR(800.0f * c[1] / c[2] + 240.0f, s.x[i].y, 0.05f) << i;
  }
}

// Angle of the rotation between two rotation matrices, in degrees, from their
// Frobenius distance 2 sqrt(2) sin(angle / 2) (well conditioned near 0, unlike
// the trace).
double rotationAngleDegrees(const PaddedMatrix3& a, const PaddedMatrix3& b) {
  double sum = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      const double d = static_cast<double>(a.at(i, k)) - b.at(i, k);
      sum += d * d;
    }
  const double half = std::fmin(1.0, std::sqrt(sum) / (2.0 * std::sqrt(2.0)));
  return 2.0 * std::asin(half) * 180.0 / 3.14159265358979323846;
}

// The guard the solver applies, computed in double.
bool passesCollinearityGuard(const Point3f X[4]) {
  const double a[3] = {X[1].x - X[0].x, X[1].y - X[0].y, X[1].z - X[0].z};
  const double b[3] = {X[2].x - X[0].x, X[2].y - X[0].y, X[2].z - X[0].z};
  const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  return std::fabs(d) < la * lb * 0.996;
}

// Exact correspondences of general scenes (640 x 480, f = 500, points 2 to 6
// units in front of a camera placed by a random rigid motion): the chosen pose
// is the true one in all but a handful of near-degenerate scenes.
TEST(SolveP3P, RecoversTheExactPoseOfGeneralScenes) {
  platform::crtSrand(2024);
  const int trials = 20000;
  int eligible = 0, good = 0, missing = 0;
  for (int t = 0; t < trials; ++t) {
    const PoseScene s = randomScene(4, 500.0f, 640.0f, 480.0f, 2.0f, 6.0f);
    if (!passesCollinearityGuard(s.X.data())) continue;
    ++eligible;
    Outputs out;
    if (solveP3P(s.X.data(), s.x.data(), &s.K, out.C, &out.R) != 1.0f) {
      ++missing;
      continue;
    }
    double scale = 0.0;
    for (const Point3f& p : s.X) {
      const float q[3] = {p.x, p.y, p.z};
      scale += distance3(q, s.C) / 4.0;
    }
    if (rotationAngleDegrees(out.R, s.R) < 0.01 && distance3(out.C, s.C) < 1e-3 * scale) ++good;
  }
  EXPECT_GE(good, eligible * 0.999) << eligible - good << " of " << eligible << " wrong ("
                                    << missing << " without a pose)";
}

}  // namespace
}  // namespace vizar
