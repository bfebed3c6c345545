/*
 * Checks the homography refit at three levels: the trimmed refit, the single Levenberg-Marquardt
 * fit and the bare least-squares solver. Most tests seed the generator, make point pairs from a
 * known homography and start from a disturbed one. Results are judged by corner error, by a
 * residual worked out by hand, or byte for byte against another call that must do the same
 * arithmetic. The last test repeats two refits on separate threads and compares them with results
 * computed beforehand on one.
 */
#include "vizar/geometry/homography_refit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "testing/homography_pairs.h"

namespace {

using testing_support::cornerError;
using testing_support::makePairs;
using testing_support::PointPairs;
using vizar::Homography;
using vizar::Point2f;

const Homography kTrue = testing_support::kFrameHomography;

// Divides in double and rounds once to float. The unfitted cases compare all nine floats with
// memcmp, so another rounding here would fail them. H.h[8] must not be zero.
Homography scaledToUnit(const Homography& H) {
  Homography out;
  for (int j = 0; j < 8; ++j) out.h[j] = static_cast<float>(double(H.h[j]) / double(H.h[8]));
  out.h[8] = 1.0f;
  return out;
}

TEST(HomographyRefit, TrimmedRefitImprovesAPerturbedHomography) {
  platform::crtSrand(21);
  // 64 pairs with a quarter of outliers, then 36 gross outliers that the
  // refit must never look at: only the first 64 pairs are sorted.
  PointPairs p = makePairs(64, kTrue, 0.25f, 0.3f);
  testing_support::appendPairs(&p, 36, kTrue, 1.0f, 0.0f);
  for (size_t i = 64; i < p.dst.size(); ++i) p.dst[i] = {p.src[i].x, p.src[i].y + 100.0f};
  const Homography start = testing_support::perturbedFrameHomography();
  // Half of the 64 sorted pairs keeps 32, fewer than the roughly 48 inliers, so a correct ordering
  // leaves room to drop the outliers.
  const float half = 0.5f;
  Homography H;
  vizar::refitHomographyTrimmed(p.src.data(), p.dst.data(), 100, &start, &half, &H);
  EXPECT_EQ(H.h[8], 1.0f);
  // Guards the bound below: a start already close to kTrue would let a refit that does nothing
  // pass.
  EXPECT_GT(cornerError(start, kTrue), 5.0);
  EXPECT_LT(cornerError(H, kTrue), 1.0);
}

TEST(HomographyRefit, OutOfRangeRatiosAndCountsStayInsideTheArrays) {
  platform::crtSrand(23);
  const PointPairs p = makePairs(80, kTrue, 0.0f, 0.2f);
  const Homography start = testing_support::perturbedFrameHomography();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int32_t n;
    float ratio;
    bool refits;  // false: H comes back scaled to h8 = 1, unfitted
  };
  // With 80 pairs given, 64 are sorted. A ratio of 7 clamps to 1 and keeps all 64, while 0.04
  // keeps (int)2.56 = 2, below the four that a fit needs.
  const Case cases[] = {
      {"ratio above one", 80, 7.0f, true},    {"ratio one", 80, 1.0f, true},
      {"NaN ratio", 80, nan, false},          {"negative ratio", 80, -3.0f, false},
      {"negative n", -5, 1.0f, false},        {"too few pairs kept", 80, 0.04f, false},
  };
  Homography atOne;
  const float one = 1.0f;
  vizar::refitHomographyTrimmed(p.src.data(), p.dst.data(), 80, &start, &one, &atOne);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Homography H;
    vizar::refitHomographyTrimmed(p.src.data(), p.dst.data(), c.n, &start, &c.ratio, &H);
    if (c.refits) {
      EXPECT_EQ(std::memcmp(&H, &atOne, sizeof H), 0);
    } else {
      const Homography unit = scaledToUnit(start);
      EXPECT_EQ(std::memcmp(&H, &unit, sizeof H), 0);
    }
  }
}

TEST(HomographyRefit, LmFitReportsTheSignedMeanRobustResidual) {
  // One pair cannot be fitted: the parameters stay and the residuals of the
  // start are reported, ln(1 + 4 d^2) with the sign of d.
  const Homography scaledIdentity = {{2, 0, 0, 0, 2, 0, 0, 0, 2}};
  const Point2f src[1] = {{0.0f, 0.0f}};
  const Point2f below[1] = {{-0.5f, -0.5f}};  // d = +0.5 in both coordinates
  const Point2f above[1] = {{0.5f, 0.5f}};
  Homography H;
  // The common factor 2 cancels, so the origin maps to itself. Then 1 + 4 * 0.25 = 2 in both
  // coordinates, and their mean is ln 2 as well.
  EXPECT_FLOAT_EQ(vizar::fitHomographyLm(src, below, 1, &scaledIdentity, &H), std::log(2.0f));
  EXPECT_FLOAT_EQ(vizar::fitHomographyLm(src, above, 1, &scaledIdentity, &H), -std::log(2.0f));
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(H.h, identity, sizeof identity), 0);
  // No pairs means no residuals, so the mean is NaN rather than zero.
  EXPECT_TRUE(std::isnan(vizar::fitHomographyLm(src, above, 0, &scaledIdentity, &H)));
}

// Rosenbrock's valley as two residuals: minimum 0 at (1, 1).
void rosenbrock(int* m, int* /*n*/, double* x, double* fvec, int* /*iflag*/) {
  // The solver test also passes m = 0, where fvec has no room for two values.
  if (*m < 2) return;
  fvec[0] = 10.0 * (x[1] - x[0] * x[0]);
  fvec[1] = 1.0 - x[0];
}

TEST(HomographyRefit, LeastSquaresFitWithOwnOrCallerArrays) {
  vizar::LeastSquaresFit fit;
  double a[2] = {-1.2, 1.0}, b[2] = {-1.2, 1.0};
  double meanA = 1.0, meanB = 1.0;
  // 3 * 2 + 2 * 2 + 5 * 2 = 20 doubles, known at compile time.
  double work[vizar::leastSquaresWorkDoubles(2, 2)];
  int32_t iwork[2];
  EXPECT_EQ(fit.solve(a, rosenbrock, 2, 2, &meanA, nullptr, nullptr), 0);
  EXPECT_EQ(fit.solve(b, rosenbrock, 2, 2, &meanB, work, iwork), 0);
  EXPECT_NEAR(a[0], 1.0, 1e-6);
  EXPECT_NEAR(a[1], 1.0, 1e-6);
  // Exact equality is intended: where the work arrays come from must not change one bit of the
  // result.
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_NEAR(meanA, 0.0, 1e-6);
  double c[2] = {3.0, 4.0};
  double mean = 0.0;
  // Zero residuals count as a valid call that returns 0 and keeps x, unlike the negative sizes
  // below.
  EXPECT_EQ(fit.solve(c, rosenbrock, 2, 0, &mean, nullptr, nullptr), 0);
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_EQ(c[0], 3.0);
  EXPECT_EQ(fit.solve(c, rosenbrock, -1, 2, &mean, nullptr, nullptr), -1);
  EXPECT_EQ(fit.solve(c, rosenbrock, 2, -2, &mean, nullptr, nullptr), -1);
}

TEST(HomographyRefit, ConcurrentRefitsGiveTheSerialResults) {
  platform::crtSrand(29);
  const PointPairs p = makePairs(64, kTrue, 0.2f, 0.3f);
  // The second problem differs in size, homography and outlier share, so fit data leaking between
  // the threads would show in the results.
  const PointPairs q = makePairs(40, scaledToUnit({{0.9f, -0.1f, 30, 0.08f, 1.05f, -12, -6e-5f, 8e-5f, 1}}),
                                 0.1f, 0.5f);
  const Homography startP = testing_support::perturbedFrameHomography();
  const Homography startQ = {{0.9f, -0.1f, 33, 0.08f, 1.05f, -10, -6e-5f, 8e-5f, 1}};
  const float ratio = 0.7f;
  Homography serialP, serialQ;
  vizar::refitHomographyTrimmed(p.src.data(), p.dst.data(), 64, &startP, &ratio, &serialP);
  vizar::refitHomographyTrimmed(q.src.data(), q.dst.data(), 40, &startQ, &ratio, &serialQ);
  bool sameP = true, sameQ = true;
  // Each thread writes only its own flag, and the flags are read after both joins, so they need no
  // lock.
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) {
      Homography H;
      vizar::refitHomographyTrimmed(p.src.data(), p.dst.data(), 64, &startP, &ratio, &H);
      sameP = sameP && std::memcmp(&H, &serialP, sizeof H) == 0;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) {
      Homography H;
      vizar::refitHomographyTrimmed(q.src.data(), q.dst.data(), 40, &startQ, &ratio, &H);
      sameQ = sameQ && std::memcmp(&H, &serialQ, sizeof H) == 0;
    }
  });
  a.join();
  b.join();
  EXPECT_TRUE(sameP);
  EXPECT_TRUE(sameQ);
}

}  // namespace
