/*
 * Runs the RANSAC and least-median estimators on synthetic pairs made from a known homography,
 * then checks inlier ratios, corner errors and what is left in the output arguments. Pairs are
 * made first, sometimes damaged with NaN or a large shift, and then passed to an estimator whose
 * result is compared with the truth or with a plain recount. Tests whose result depends on the
 * draws seed the platform generator before making pairs, so the order of those calls belongs to
 * the setup. Failure cases preset outputs to sentinels to tell written from untouched.
 */
#include "vizar/geometry/homography_ransac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/homography_pairs.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/homography_refit.h"

namespace {

using testing_support::cornerError;
using testing_support::makePairs;
using testing_support::PointPairs;
using vizar::Homography;
using vizar::Point2f;

const Homography kTrue = testing_support::kFrameHomography;

// Share of pairs not flagged as outliers: 30 flags among 100 pairs give 0.7. The flag list must
// not be empty, since 0/0 would make the result NaN.
float trueInlierRatio(const PointPairs& p) {
  return 1.0f - static_cast<float>(std::count(p.outlier.begin(), p.outlier.end(), true)) /
                    static_cast<float>(p.outlier.size());
}

TEST(HomographyRansac, FourExactPairsAreAllInliers) {
  platform::crtSrand(31);
  const PointPairs p = makePairs(4, kTrue, 0.0f, 0.0f);
  const float threshold = 1.0f;
  // With n = 4 the progressive pool is capped at 4 from the start, so both modes draw all four
  // pairs in every iteration and differ just in their order.
  for (uint8_t progressive : {0, 1}) {
    SCOPED_TRACE(int(progressive));
    const float score[4] = {1, 2, 3, 4};
    Homography H = {};
    Point2f projected[4];
    float ratio = -1.0f;
    ASSERT_TRUE(vizar::estimateHomographyRansac(p.src.data(), p.dst.data(), score, &threshold, 4,
                                                &H, projected, &ratio, progressive));
    EXPECT_EQ(ratio, 1.0f);
    // The transform runs on raw pixels in float: a few hundredths of a pixel.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(projected[i].x, p.dst[i].x, 0.05f);
    EXPECT_LT(cornerError(H, kTrue), 2.0);
  }
}

TEST(HomographyRansac, ThirtyPercentOutliersGiveTheTrueRatio) {
  platform::crtSrand(37);
  const PointPairs p = makePairs(100, kTrue, 0.3f, 1.0f);
  // The threshold is a squared distance: 25 accepts residuals under 5 px, well above the 1 px
  // noise.
  const float threshold = 25.0f;
  std::vector<Point2f> projected(100);
  Homography H = {};
  float ratio = 0.0f;
  ASSERT_TRUE(vizar::estimateHomographyRansac(p.src.data(), p.dst.data(), nullptr, &threshold, 100,
                                              &H, projected.data(), &ratio, 0));
  // A draw is free of outliers with probability near 0.7^4 = 0.24, so about 24 of the 100
  // iterations see a clean sample. The tolerance allows five pairs either way.
  EXPECT_NEAR(ratio, trueInlierRatio(p), 0.05f);
  EXPECT_LT(cornerError(H, kTrue), 5.0);

  // The refit of the RANSAC result on its best pairs comes closer still.
  Homography refit;
  // Keeping 60 % stays below the roughly 70 % of true inliers, which leaves room to trim all the
  // outliers.
  const float keep = 0.6f;
  vizar::refitHomographyTrimmed(p.src.data(), p.dst.data(), 100, &H, &keep, &refit);
  EXPECT_LT(cornerError(refit, kTrue), std::max(1.0, cornerError(H, kTrue)));
}

TEST(HomographyRansac, LaneCountsEqualThePlainCount) {
  // Points go four at a time through vector lanes, the rest one by one: the
  // kept count must be the plain count of the kept matrix, with NaN pairs out.
  platform::crtSrand(71);
  // The sizes cover an empty tail (4, 8) and tails of one (5, 13), two (30) and three (7, 11)
  // points.
  for (int n : {4, 5, 7, 8, 11, 13, 30}) {
    SCOPED_TRACE(n);
    PointPairs p = makePairs(n, kTrue, 0.3f, 2.0f);
    // Pair 5 falls in the scalar tail for n = 7 and in the second group of four lanes from n = 8
    // on, so both NaN checks are exercised.
    if (n > 6) p.dst[5].y = std::numeric_limits<float>::quiet_NaN();
    const float threshold = 9.0f;
    std::vector<Point2f> projected(n), plain(n);
    Homography H = {};
    float ratio = 0.0f;
    if (!vizar::estimateHomographyRansac(p.src.data(), p.dst.data(), nullptr, &threshold, n, &H,
                                         projected.data(), &ratio, 0))
      continue;
    vizar::applyHomography(p.src.data(), n, &H, plain.data());
    // The estimator maps the sources again with the kept matrix before returning; a projection
    // left over from a later, rejected hypothesis would differ here.
    EXPECT_EQ(std::memcmp(projected.data(), plain.data(), n * sizeof(Point2f)), 0);
    int count = 0;
    for (int i = 0; i < n; ++i) {
      const float dx = p.dst[i].x - plain[i].x, dy = p.dst[i].y - plain[i].y;
      count += !std::isnan(dx) && !std::isnan(dy) && dx * dx + dy * dy < threshold;
    }
    // Exact equality holds because both sides divide the same integers; one borderline pair judged
    // differently in a lane would break it.
    EXPECT_EQ(ratio, float(count) / float(n));
  }
}

TEST(HomographyRansac, ProgressiveSamplingStartsFromTheBestScores) {
  platform::crtSrand(41);
  // Half of the pairs are outliers, but the inliers carry the higher scores.
  PointPairs p = makePairs(40, kTrue, 0.0f, 0.5f);
  testing_support::appendPairs(&p, 40, kTrue, 1.0f, 0.0f);
  std::vector<float> score(80);
  // Inliers score 10 to 49 and outliers at most 0.39, so the inliers take the first 40 ranks. The
  // pool grows from 4 by one per iteration, so the first 37 iterations draw from inliers alone.
  for (int i = 0; i < 80; ++i) score[i] = i < 40 ? 10.0f + i : float(i - 40) / 100.0f;
  score[70] = std::numeric_limits<float>::quiet_NaN();  // sorted last, never read past the array
  const float threshold = 25.0f;
  std::vector<Point2f> projected(80);
  Homography H = {};
  float ratio = 0.0f;
  ASSERT_TRUE(vizar::estimateHomographyRansac(p.src.data(), p.dst.data(), score.data(), &threshold,
                                              80, &H, projected.data(), &ratio, 1));
  // One pair is 1/80 = 0.0125, so the count may be off by one pair but not by two.
  EXPECT_NEAR(ratio, 0.5f, 0.02f);
}

TEST(HomographyRansac, FailuresLeaveARatioOfZero) {
  platform::crtSrand(43);
  const PointPairs p = makePairs(10, kTrue, 0.0f, 0.0f);
  std::vector<Point2f> projected(10);
  const float zero = 0.0f, nan = std::numeric_limits<float>::quiet_NaN(), ok = 4.0f;
  struct Case {
    const char* name;
    int32_t n;
    const float* threshold;
  };
  // Residuals must be strictly below the threshold, so 0 rejects even exact fits, and comparisons
  // with NaN are false. Three pairs return before any draw.
  const Case cases[] = {{"threshold 0", 10, &zero}, {"NaN threshold", 10, &nan}, {"three pairs", 3, &ok}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Homography H = {};
    // A preset of 5 shows that the ratio is cleared even on the early return.
    float ratio = 5.0f;
    EXPECT_FALSE(vizar::estimateHomographyRansac(p.src.data(), p.dst.data(), nullptr, c.threshold,
                                                 c.n, &H, projected.data(), &ratio, 0));
    EXPECT_EQ(ratio, 0.0f);
  }
}

TEST(HomographyRansac, FailedFitsDoNotScoreTheCallersMatrix) {
  // With a NaN among four pairs every fit fails; the caller's H maps the
  // other three exactly and must not be counted as a hypothesis.
  platform::crtSrand(67);
  PointPairs p = makePairs(4, kTrue, 0.0f, 0.0f);
  p.src[3].x = std::numeric_limits<float>::quiet_NaN();
  // If it were scored, this matrix would give 3 of 4 pairs, a ratio of 0.75.
  Homography H = kTrue;
  Point2f projected[4];
  const float threshold = 25.0f;
  float ratio = 1.0f;
  EXPECT_FALSE(vizar::estimateHomographyRansac(p.src.data(), p.dst.data(), nullptr, &threshold, 4,
                                               &H, projected, &ratio, 0));
  EXPECT_EQ(ratio, 0.0f);
  EXPECT_EQ(std::memcmp(&H, &kTrue, sizeof H), 0);
}

TEST(HomographyLmeds, FindsTheInliersAndTheHomography) {
  platform::crtSrand(47);
  const PointPairs p = makePairs(60, kTrue, 0.3f, 0.3f);
  Homography H = {};
  std::vector<Point2f> inSrc(60), inDst(60);
  int32_t count = -1;
  const float ratio =
      vizar::estimateHomographyLmeds(p.src.data(), p.dst.data(), 60, &H, inSrc.data(), inDst.data(), &count);
  EXPECT_NEAR(ratio, trueInlierRatio(p), 0.05f);
  EXPECT_EQ(ratio, count / 60.0f);
  // A negative last entry makes the estimator negate all nine, which leaves the mapping unchanged.
  EXPECT_GE(H.h[8], 0.0f);
  EXPECT_LT(cornerError(H, kTrue), 5.0);
  // Inliers keep their input order.
  size_t at = 0;
  // The cursor moves forward only, so an inlier copied out of input order would run it to the end
  // and fail the assertion.
  for (int32_t k = 0; k < count; ++k) {
    while (at < p.src.size() && std::memcmp(&p.src[at], &inSrc[k], sizeof(Point2f)) != 0) ++at;
    ASSERT_LT(at, p.src.size()) << k;
  }
}

TEST(HomographyLmeds, SmallSamplesUseABoundedNoiseFactor) {
  // 1 + 5 / (9 - 8) = 6 and 1 + 5 / (13 - 8) = 2. At 8 the formula divides by zero and at 7 it
  // gives -4, hence the fixed 1 there.
  EXPECT_EQ(vizar::lmedsNoiseFactor(9), 6.0f);
  EXPECT_EQ(vizar::lmedsNoiseFactor(13), 2.0f);
  for (int32_t n : {4, 5, 7, 8}) EXPECT_EQ(vizar::lmedsNoiseFactor(n), 1.0f) << n;

  // With eight pairs a gross outlier stays out (an unbounded factor would let
  // every pair with a finite error in), and so it does with nine.
  platform::crtSrand(53);
  for (int32_t n : {8, 9}) {
    SCOPED_TRACE(n);
    PointPairs p = makePairs(n, kTrue, 0.0f, 0.5f);
    p.dst[2].x += 300.0f;
    Homography H = {};
    std::vector<Point2f> inSrc(n), inDst(n);
    int32_t count = 0;
    vizar::estimateHomographyLmeds(p.src.data(), p.dst.data(), n, &H, inSrc.data(), inDst.data(), &count);
    // The threshold is about 13.7 times the median error for n = 8 and 495 times for n = 9, so
    // with a nonzero median at least the lower half passes. The shifted pair's error is near 300^2
    // = 90000 under a good fit.
    EXPECT_GE(count, n / 2);
    EXPECT_LT(count, n);
    for (int32_t k = 0; k < count; ++k) EXPECT_NE(inDst[k].x, p.dst[2].x) << k;
  }
}

TEST(HomographyLmeds, ExactMajorityGivesAZeroThreshold) {
  // More than half the pairs fit exactly: the best median is 0, so is the
  // threshold, and no pair passes the strict test.
  platform::crtSrand(59);
  const Homography shift = {{1, 0, 5, 0, 1, -3, 0, 0, 1}};
  PointPairs p;
  // No three of these points are collinear, so any four of them determine a homography.
  const Point2f grid[5] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {50, 20}};
  for (const Point2f& g : grid) {
    p.src.push_back(g);
    p.dst.push_back(testing_support::mapThrough(shift, g));
  }
  Homography H = {};
  Point2f inSrc[5], inDst[5];
  int32_t count = -1;
  EXPECT_EQ(vizar::estimateHomographyLmeds(p.src.data(), p.dst.data(), 5, &H, inSrc, inDst, &count), 0.0f);
  EXPECT_EQ(count, 0);
  // H was still written, which separates this zero ratio from the one for no usable hypothesis.
  EXPECT_NEAR(H.h[2], 5.0f, 1e-3f);

  count = 7;
  EXPECT_EQ(vizar::estimateHomographyLmeds(p.src.data(), p.dst.data(), 3, &H, inSrc, inDst, &count), 0.0f);
  EXPECT_EQ(count, 7);  // nothing written
}

TEST(HomographyLmeds, NoInvertibleSampleLeavesHUntouched) {
  // All pairs coincide, so whichever four are drawn, the sample is degenerate; no seed is needed.
  std::vector<Point2f> src(6, Point2f{1, 1}), dst(6, Point2f{2, 2}), inSrc(6), inDst(6);
  Homography H = {{9, 9, 9, 9, 9, 9, 9, 9, 9}};
  int32_t count = -1;
  EXPECT_EQ(vizar::estimateHomographyLmeds(src.data(), dst.data(), 6, &H, inSrc.data(), inDst.data(), &count), 0.0f);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(H.h[0], 9.0f);
}

TEST(SampleFourIndices, DistinctInRangeOrNothing) {
  platform::crtSrand(61);
  int32_t out[4] = {-1, -1, -1, -1};
  vizar::sampleFourIndices(10, 13, out);
  for (int32_t v : out) EXPECT_EQ(v, -1);
  for (int trial = 0; trial < 50; ++trial) {
    // The range holds exactly four values, so a distinct draw must be a permutation of them;
    // sorting removes the draw order.
    vizar::sampleFourIndices(10, 14, out);
    std::vector<int32_t> sorted(out, out + 4);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int32_t>{10, 11, 12, 13}));
    vizar::sampleFourIndices(-5, 100, out);
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(out[k], -5);
      EXPECT_LT(out[k], 100);
      for (int j = 0; j < k; ++j) EXPECT_NE(out[j], out[k]);
    }
  }
}

}  // namespace
