/*
 * Checks the refinement end to end on synthetic pairs, and the sl(3) helpers against hand-computed
 * values and finite differences. The random generator is seeded at the start of each test that
 * draws points, so the pairs repeat from run to run. Accuracy is judged by corner error against
 * kTrue or by known maps, the contract for failures by filling H with 7 beforehand and expecting
 * it back, and the memory behaviour through a counting allocator that can make allocations fail.
 */
#include "vizar/geometry/homography_refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/homography_pairs.h"
#include "testing/random_geometry.h"

namespace {

using testing_support::randomUniform;
using vizar::Homography;
using vizar::PaddedMatrix3;
using vizar::Point2f;

using testing_support::cornerError;
using testing_support::makePairs;
using testing_support::PointPairs;

const Homography kTrue = testing_support::kFrameHomography;

TEST(HomographyRefine, ExactPairsFromTheTrueHomographyStayExact) {
  platform::crtSrand(3);
  // Four is the smallest count accepted: its eight residuals just suffice for the eight
  // coefficients.
  for (int n : {4, 10, 50}) {
    SCOPED_TRACE(n);
    const PointPairs p = makePairs(n, kTrue, 0.0f, 0.0f);
    Homography H;
    ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), n, &H, &kTrue, nullptr));
    EXPECT_EQ(H.h[8], 1.0f);
    EXPECT_LT(cornerError(H, kTrue), 0.05);
  }
}

TEST(HomographyRefine, PerturbedStartWithGrossOutliersConverges) {
  platform::crtSrand(5);
  const PointPairs p = makePairs(100, kTrue, 0.2f, 0.3f);
  const Homography start = testing_support::perturbedFrameHomography();
  // Guards the premise: with a start already near the truth the final bound would hold without any
  // refinement.
  ASSERT_GT(cornerError(start, kTrue), 5.0);
  Homography H;
  ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 100, &H, &start, nullptr));
  EXPECT_LT(cornerError(H, kTrue), 1.0);
}

TEST(HomographyRefine, WithoutPriorFindsTheHalfTurn) {
  platform::crtSrand(9);
  PointPairs p;
  for (int i = 0; i < 20; ++i) {
    const Point2f s = {randomUniform(-50.0f, 50.0f), randomUniform(-40.0f, 40.0f)};
    p.src.push_back(s);
    // Negating each point negates the centroid as well, so in normalised coordinates the map is
    // diag(-1, -1, 1), the second start.
    p.dst.push_back({-s.x, -s.y});
  }
  Homography H;
  ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 20, &H, nullptr, nullptr));
  const float expected[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(H.h[i], expected[i], 1e-3f) << i;

  // Pairs of the identity keep the identity branch.
  ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.src.data(), 20, &H, nullptr, nullptr));
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(H.h[i], identity[i], 1e-4f) << i;
}

TEST(HomographyRefine, CallerWorkspaceGivesTheSameResultForAnySize) {
  platform::crtSrand(13);
  const PointPairs p = makePairs(40, kTrue, 0.25f, 0.5f);
  Homography start = kTrue;
  start.h[2] += 3.0f;
  Homography own, shared, again;
  ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 40, &own, &start, nullptr));
  vizar::HomographyRefineWorkspace* ws = nullptr;
  // Made for 10 pairs and used with 40, so the matrices, the residual and the solver have to grow.
  ASSERT_TRUE(vizar::createHomographyRefineWorkspace(&ws, 10));
  ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 40, &shared, &start, ws));
  EXPECT_EQ(ws->n, 10u);
  // Smaller again, then the first problem once more.
  ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 8, &again, &start, ws));
  {
    // Once the sizes are reached a refinement allocates nothing.
    testing_support::CountingAllocator counter;
    ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 40, &again, &start, ws));
    // The call without a prior covers the two-start path under the same count.
    ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 40, &again, nullptr, ws));
    EXPECT_EQ(counter.allocations(), 0);
  }
  // again was last written by the call without a prior, so the first problem is solved once more
  // before the comparison.
  ASSERT_TRUE(vizar::refineHomography(p.src.data(), p.dst.data(), 40, &again, &start, ws));
  vizar::destroyHomographyRefineWorkspace(ws);
  // Bitwise equality shows that nothing left in the workspace by other sizes or starts reaches the
  // result.
  EXPECT_EQ(std::memcmp(&own, &shared, sizeof own), 0);
  EXPECT_EQ(std::memcmp(&own, &again, sizeof own), 0);
}

TEST(HomographyRefine, RefusesDegenerateInputAndLeavesHUntouched) {
  platform::crtSrand(17);
  const PointPairs good = makePairs(8, kTrue, 0.0f, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int n;
    bool coincidentSrc, coincidentDst, nanPoint, singularPrior;
  };
  const Case cases[] = {
      {"three pairs", 3, false, false, false, false},
      {"coincident sources", 8, true, false, false, false},
      {"coincident destinations", 8, false, true, false, false},
      {"NaN point", 8, false, false, true, false},
      {"prior mapping everything to infinity", 8, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointPairs p = good;
    // Eight copies of (5, 5) have mean 5 exactly and zero spread, so the scale is infinite and
    // usable refuses it.
    if (c.coincidentSrc) std::fill(p.src.begin(), p.src.end(), Point2f{5, 5});
    if (c.coincidentDst) std::fill(p.dst.begin(), p.dst.end(), Point2f{5, 5});
    if (c.nanPoint) p.src[3].x = nan;
    // With this prior each projection is 0 / 0, which the normalisation checks do not see; the
    // refusal has to come from a later stage.
    const Homography zero = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    Homography H = {{7, 7, 7, 7, 7, 7, 7, 7, 7}};
    EXPECT_FALSE(vizar::refineHomography(p.src.data(), p.dst.data(), c.n, &H,
                                         c.singularPrior ? &zero : &kTrue, nullptr));
    for (float v : H.h) EXPECT_EQ(v, 7.0f);
  }
}

// A workspace made for fewer pairs grows its solver inside the first step of
// the identity start, so failing one of those allocations fails that start
// alone; the half-turn start then carries on and gives the half turn.
TEST(HomographyRefine, KeepsTheStartHypothesisThatSucceeded) {
  platform::crtSrand(23);
  PointPairs p;
  for (int i = 0; i < 20; ++i) {
    const Point2f s = {randomUniform(-50.0f, 50.0f), randomUniform(-40.0f, 40.0f)};
    p.src.push_back(s);
    p.dst.push_back({-s.x + randomUniform(-0.1f, 0.1f), -s.y + randomUniform(-0.1f, 0.1f)});
  }
  const Homography halfTurn = {{-1, 0, 0, 0, -1, 0, 0, 0, 1}};
  int survived = 0;
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& counter) {
    vizar::HomographyRefineWorkspace* ws = nullptr;
    if (!vizar::createHomographyRefineWorkspace(&ws, 4)) return;
    // Taken after creation, so that survived counts only runs in which an allocation failed during
    // the refinement itself and it still succeeded.
    const int64_t before = counter.failures();
    Homography H = {{7, 7, 7, 7, 7, 7, 7, 7, 7}};
    const bool ok = vizar::refineHomography(p.src.data(), p.dst.data(), 20, &H, nullptr, ws);
    vizar::destroyHomographyRefineWorkspace(ws);
    if (ok) {
      for (const Point2f& q : p.src) {
        // Compared by where the points land, not by matrix entries, since the noise in the
        // destinations allows small differences.
        const Point2f a = testing_support::mapThrough(H, q), b = testing_support::mapThrough(halfTurn, q);
        EXPECT_LT(std::hypot(a.x - b.x, a.y - b.y), 0.5f);
      }
      if (counter.failures() > before) ++survived;
    } else {
      for (float v : H.h) EXPECT_EQ(v, 7.0f);
    }
  });
  // Without this the test would pass even if no refinement had ever outlived a failed allocation.
  EXPECT_GT(survived, 0);
}

TEST(HomographyRefine, FailedAllocationsAreReportedAndLeakNothing) {
  platform::crtSrand(19);
  const PointPairs p = makePairs(6, kTrue, 0.0f, 0.2f);
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    Homography H;
    // The result is not asserted, because success depends on which allocation is made to fail.
    vizar::refineHomography(p.src.data(), p.dst.data(), 6, &H, &kTrue, nullptr);
    vizar::HomographyRefineWorkspace* ws = nullptr;
    // Four pairs at creation and six in use make the resize allocate too, so failures there are
    // covered.
    if (vizar::createHomographyRefineWorkspace(&ws, 4)) {
      vizar::refineHomography(p.src.data(), p.dst.data(), 6, &H, nullptr, ws);
      vizar::destroyHomographyRefineWorkspace(ws);
    } else {
      EXPECT_EQ(ws, nullptr);
    }
  });
}

TEST(Sl3Algebra, GeneratorsAndMatrix) {
  // Three different values, so a generator that reads the wrong component shows up; k = 5, for
  // example, gives (0, -3, 5).
  const float p[3] = {2.0f, 3.0f, 5.0f};
  const float expected[8][3] = {{5, 0, 0}, {0, 5, 0}, {3, 0, 0}, {0, 2, 0},
                                {2, -3, 0}, {0, -3, 5}, {0, 0, 2}, {0, 0, 3}};
  for (uint32_t k = 0; k < 8; ++k) {
    float out[3];
    vizar::applySl3Generator(k, p, out);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], expected[k][i]) << k;
  }
  float untouched[3] = {9, 9, 9};
  // Eight is the first index out of range, and the output must keep its 9s.
  vizar::applySl3Generator(8, p, untouched);
  EXPECT_EQ(untouched[0], 9.0f);

  vizar::FloatVector x(8);
  x[4] = 1.0f;
  x[5] = 1.0f;
  PaddedMatrix3 A;
  vizar::buildSl3Matrix(&x, &A);
  // x4 = x5 = 1 gives the middle entry -1 - 1 = -2, keeping the trace at zero.
  const float diag[9] = {1, 0, 0, 0, -2, 0, 0, 0, 1};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(A.at(r, c), diag[3 * r + c]);

  const int32_t four = 4;
  EXPECT_TRUE(vizar::isAtLeast(&four, 4));
  EXPECT_FALSE(vizar::isAtLeast(&four, 5));
}

TEST(Sl3Algebra, JacobianMatchesCentralDifferences) {
  PaddedMatrix3 H = {};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) H.at(r, c) = kTrue.h[3 * r + c];
  vizar::RowMatrix points(3, 2), J(6, 8);
  const float xy[6] = {10, 20, 300, 40, 500, 450};
  std::memcpy(points.block(), xy, sizeof xy);
  vizar::fillSl3Jacobian(&points, &H, &J);
  for (uint32_t i = 0; i < 3; ++i) {
    // Double, because a change of 1e-6 would be lost in float coordinates of several hundred.
    double p[3];
    for (int r = 0; r < 3; ++r)
      p[r] = double(H.at(r, 0)) * xy[2 * i] + double(H.at(r, 1)) * xy[2 * i + 1] + H.at(r, 2);
    float pf[3];  // as the Jacobian forms it, in float
    for (int r = 0; r < 3; ++r) pf[r] = H.at(r, 0) * xy[2 * i] + H.at(r, 1) * xy[2 * i + 1] + H.at(r, 2);
    for (uint32_t k = 0; k < 8; ++k) {
      float q[3];
      vizar::applySl3Generator(k, pf, q);
      const double eps = 1e-6;
      double num[2];
      for (int axis = 0; axis < 2; ++axis) {
        // p + eps q is the point moved along generator k, and the quotient projects it; the error
        // of the central difference falls with the square of eps.
        const double plus = (p[axis] + eps * q[axis]) / (p[2] + eps * q[2]);
        const double minus = (p[axis] - eps * q[axis]) / (p[2] - eps * q[2]);
        num[axis] = (plus - minus) / (2 * eps);
      }
      float d[2];
      vizar::sl3PointDerivative(nullptr, k, pf, d);
      // The tolerance is relative for large derivatives and absolute for those near zero.
      EXPECT_NEAR(J.at(2 * i, k), num[0], 1e-3 * (1 + std::fabs(num[0]))) << i << " " << k;
      EXPECT_NEAR(J.at(2 * i + 1, k), num[1], 1e-3 * (1 + std::fabs(num[1]))) << i << " " << k;
      // Equal bit for bit, since both run the same two helper functions on the same float input.
      EXPECT_EQ(d[0], J.at(2 * i, k));
      EXPECT_EQ(d[1], J.at(2 * i + 1, k));
    }
  }
}

TEST(Sl3Algebra, NormalizePointsGivesMatchingTransforms) {
  // The corners lie sqrt 5 from the mean (2, 1), so the scale is 0.632 and (0, 0) goes to (-1.265,
  // -0.632), at distance 1.414.
  const Point2f pts[4] = {{0, 0}, {4, 0}, {4, 2}, {0, 2}};
  Point2f out[4];
  PaddedMatrix3 T, Tinv;
  vizar::normalizePoints(pts, 4, out, &T, &Tinv);
  double meanDist = 0.0, mx = 0.0, my = 0.0;
  for (const Point2f& p : out) {
    mx += p.x;
    my += p.y;
    meanDist += std::hypot(p.x, p.y) / 4.0;
  }
  EXPECT_NEAR(mx, 0.0, 1e-6);
  EXPECT_NEAR(my, 0.0, 1e-6);
  EXPECT_NEAR(meanDist, std::sqrt(2.0), 1e-6);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(T.at(0, 0) * pts[i].x + T.at(0, 2), out[i].x);
    EXPECT_FLOAT_EQ(Tinv.at(0, 0) * out[i].x + Tinv.at(0, 2), pts[i].x);
    EXPECT_NEAR(Tinv.at(1, 1) * out[i].y + Tinv.at(1, 2), pts[i].y, 1e-6);
  }
}

}  // namespace
