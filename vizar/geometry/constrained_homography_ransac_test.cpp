/*
 * Runs the four-pair RANSAC homography search on synthetic pairs made from known homographies, and
 * checks which views it accepts, what it writes on failure and how it reuses its workspace. Most
 * tests build pairs, then go through runConstrained, which fills the outputs with marker values
 * first so that an untouched output can be told from a written one. Tests that run the search on
 * random data seed the generator beforehand to stay repeatable. The synthesizer keeps its sample
 * index array between calls, so the workspace tests depend on the order of their runs. The last
 * test checks the geometric predicates directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/random_geometry.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/planar_view_synthesizer.h"

namespace vizar {
namespace {

using testing_support::randomUniform;

// The recognition context's constants.
constexpr int32_t kIterations = 100;
// A squared distance: 4 stands for a radius of 2 px.
constexpr float kInlierDistSq = 4.0f;
// Bounds on the mapped area relative to the model's: 64 is a scale of 8 along both axes, and
// 0.015625 is 1/64, a scale of 1/8.
constexpr float kMaxArea = 64.0f;
constexpr float kMinArea = 0.015625f;
constexpr int32_t kModelW = 320, kModelH = 240, kFrameW = 640, kFrameH = 480;

// Keeps all four model corners inside the frame: (320, 240) maps to (444, 262) / 1.176, about
// (377.6, 222.8).
const Homography kModelToFrame = {{0.9f, 0.15f, 120, -0.1f, 0.85f, 90, 0.0004f, 0.0002f, 1}};

// Everything one search returns, held by value so that it outlives the call and can be compared
// with the marker values.
struct RansacRun {
  bool ok;
  Homography H;
  std::vector<Point2f> projections;
  int32_t count;
  float ratio;
  std::vector<int32_t> mask;
};

// The pair count comes from src alone, so dst and scores must be at least as long, and groups too
// unless it is null. The markers are -1 in the mask, count and ratio and 99 in the homography;
// none of them is a result the tests expect from a successful search.
RansacRun runConstrained(PlanarViewSynthesizer* synth, const std::vector<Point2f>& src,
                   const std::vector<Point2f>& dst, const std::vector<float>& scores,
                   const int32_t* groups, int32_t iterations = kIterations) {
  RansacRun r;
  const int32_t n = static_cast<int32_t>(src.size());
  r.projections.resize(n);
  r.mask.assign(n, -1);
  for (float& v : r.H.h) v = 99.0f;
  r.count = -1;
  r.ratio = -1.0f;
  r.ok = synth->estimateHomographyRansac(src.data(), dst.data(), scores.data(), n, &r.H,
                                         r.projections.data(), &r.count, &r.ratio, r.mask.data(),
                                         iterations, kModelW, kModelH, kFrameW, kFrameH, 0, 1,
                                         groups, kInlierDistSq, kMaxArea, kMinArea);
  return r;
}

// 200 pairs, 40 % outliers. The result is the best four-pair hypothesis
// without a refit, so with noisy inliers its corners are only as good as the
// inlier radius (2 px); with exact inliers they are exact to rounding.
void expectModelFound(uint32_t seed, float noise, float cornerTolerance) {
  platform::crtSrand(seed);
  const int n = 200;
  std::vector<Point2f> src(n), dst(n);
  std::vector<float> scores(n);
  std::vector<int32_t> groups(n);
  std::vector<bool> truth(n);
  for (int i = 0; i < n; ++i) {
    src[i] = {randomUniform(0, kModelW), randomUniform(0, kModelH)};
    truth[i] = i % 5 >= 2;  // 60 % inliers
    if (truth[i]) {
      applyHomography(&src[i], 1, &kModelToFrame, &dst[i]);
      dst[i].x += randomUniform(-noise, noise);
      dst[i].y += randomUniform(-noise, noise);
    } else {
      dst[i] = {randomUniform(0, kFrameW), randomUniform(0, kFrameH)};
    }
    // Scores lean towards the true pairs, as descriptor distances do.
    scores[i] = randomUniform(0, 1) + (truth[i] ? 0.3f : 0.0f);
    groups[i] = i / 2;  // pairs of matches share a model keypoint
  }
  PlanarViewSynthesizer synth;
  const RansacRun r = runConstrained(&synth, src, dst, scores, groups.data());
  ASSERT_TRUE(r.ok);
  int found = 0, trueCount = 0;
  for (int i = 0; i < n; ++i) {
    trueCount += truth[i];
    found += truth[i] && r.mask[i] == 1;
  }
  // With 120 true pairs at least 114 must be marked. Outliers that happen to land within the
  // radius are not counted in found, so they cannot hide missed inliers.
  EXPECT_GE(found, 0.95 * trueCount);
  EXPECT_EQ(r.ratio, float(r.count) / float(n));
  const Point2f corners[4] = {{0, 0}, {0, kModelH}, {kModelW, kModelH}, {kModelW, 0}};
  Point2f got[4], want[4];
  applyHomography(corners, 4, &r.H, got);
  applyHomography(corners, 4, &kModelToFrame, want);
  for (int k = 0; k < 4; ++k)
    EXPECT_LT(std::hypot(got[k].x - want[k].x, got[k].y - want[k].y), cornerTolerance);
  Point2f p;
  applyHomography(&src[7], 1, &r.H, &p);
  // The projections must belong to the returned homography and not to some other hypothesis tried
  // on the way; both sides use the same mapping, hence the exact comparison.
  EXPECT_EQ(r.projections[7].x, p.x);

  // The plain variant finds it too, and a NaN score does not upset the order.
  scores[3] = NAN;
  std::vector<Point2f> proj(n);
  std::vector<int32_t> mask(n);
  Homography H;
  int32_t count = 0;
  float ratio = 0.0f;
  ASSERT_TRUE(synth.estimateHomographyRansacBasic(src.data(), dst.data(), scores.data(), n, &H,
                                                  proj.data(), &count, &ratio, mask.data(),
                                                  kIterations, kInlierDistSq));
  // Unlike found above, count may include outliers that fall within the radius by chance.
  EXPECT_GE(count, 0.95 * trueCount);
}

// Noise of 0.5 px per axis moves a point by at most about 0.71 px, well inside the 2 px radius, so
// true pairs stay inliers of the true model. Several seeds keep the result from resting on one
// lucky draw.
TEST(ConstrainedRansac, FindsTheModelAmongFortyPercentOutliers) {
  for (uint32_t seed : {121u, 5u, 77u, 300u}) {
    SCOPED_TRACE(seed);
    expectModelFound(seed, 0.0f, 1.0f);
    expectModelFound(seed, 0.5f, 4.0f);
  }
}

// Four exact pairs of the given model-to-frame homography.
void fourPairs(const Homography& H, std::vector<Point2f>* src, std::vector<Point2f>* dst) {
  *src = {{10, 10}, {300, 20}, {290, 230}, {20, 220}};
  // applyHomography writes through a raw pointer, so the room for four points must exist before
  // the call.
  dst->resize(4);
  applyHomography(src->data(), 4, &H, dst->data());
}

// With only four pairs, every full sample is the same four points and the hypothesis is the row's
// homography up to rounding. The outcome therefore depends on the plausibility checks and not on
// the draw.
TEST(ConstrainedRansac, RejectionTable) {
  struct Row {
    const char* name;
    Homography H;
    bool accepted;
  };
  // Mirroring gives a determinant of -1. The side ratio row enlarges the area only 4 times, inside
  // the bounds, but stretches one axis 4 times as much as the other. In the horizon row the
  // divisor 1 - 0.004x reaches zero at x = 250, within the model's width of 320.
  const Row rows[] = {
      {"plausible view", kModelToFrame, true},
      {"mirrored", {{-1, 0, 400, 0, 1, 10, 0, 0, 1}}, false},
      // The DLT of four pairs is exact only to rounding, so the bounds are
      // probed just outside and just inside (64.5 x, 63.5 x, 1/64.5, 1/63.5).
      {"area above 64x", {{8.0312f, 0, 0, 0, 8.0312f, 0, 0, 0, 1}}, false},
      {"area below 64x", {{7.9687f, 0, 0, 0, 7.9687f, 0, 0, 0, 1}}, true},
      {"area below 1/64x", {{0.12451f, 0, 0, 0, 0.12451f, 0, 0, 0, 1}}, false},
      {"area above 1/64x", {{0.12549f, 0, 0, 0, 0.12549f, 0, 0, 0, 1}}, true},
      {"side ratio", {{4, 0, 0, 0, 1, 0, 0, 0, 1}}, false},
      {"crosses the horizon", {{1, 0, 0, 0, 1, 0, -0.004f, 0, 1}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::crtSrand(122);
    std::vector<Point2f> src, dst;
    fourPairs(row.H, &src, &dst);
    const std::vector<float> scores = {1, 2, 3, 4};
    const int32_t groups[4] = {0, 1, 2, 3};
    PlanarViewSynthesizer synth;
    const RansacRun r = runConstrained(&synth, src, dst, scores, groups);
    EXPECT_EQ(r.ok, row.accepted);
    if (row.accepted) {
      EXPECT_EQ(r.count, 4);
      EXPECT_EQ(r.ratio, 1.0f);
    } else {
      // A refused search still clears count and ratio, replacing their -1 markers.
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(r.ratio, 0.0f);
      EXPECT_EQ(r.mask[0], -1);  // the mask is untouched
    }
  }
}

TEST(ConstrainedRansac, RejectsAViewWhoseCentreLeavesTheQuad) {
  // The model rectangle onto a bowtie: orientation, area (exactly the
  // rectangle's) and side ratios (4/5 against 4/3) all pass; only the centre
  // test can refuse it.
  const Point2f rect[4] = {{0, 0}, {0, kModelH}, {kModelW, kModelH}, {kModelW, 0}};
  // Swaps the images of (0, 0) and (320, 0) and keeps the other two corners. The rectangle's
  // diagonals then map to the parallel lines x = 320 and x = 0, so the centre, where they cross,
  // goes to infinity, or very far away after rounding.
  const Point2f bowtie[4] = {{kModelW, 0}, {0, kModelH}, {kModelW, kModelH}, {0, 0}};
  Homography H;
  ASSERT_TRUE(homographyFromFourPoints(rect, bowtie, 4, &H));
  // Confirms the premise before the search runs: this homography passes the orientation test and
  // fails the centre test.
  ASSERT_TRUE(PlanarViewSynthesizer::hasNonNegativeDeterminant(&H));
  Point2f centre;
  const Point2f mid = {kModelW / 2.0f, kModelH / 2.0f};
  applyHomography(&mid, 1, &H, &centre);
  EXPECT_FALSE(pointInQuad(&centre, &bowtie[0], &bowtie[1], &bowtie[2], &bowtie[3]));
  platform::crtSrand(124);
  std::vector<Point2f> src, dst;
  fourPairs(H, &src, &dst);
  const std::vector<float> scores = {1, 2, 3, 4};
  PlanarViewSynthesizer synth;
  const RansacRun r = runConstrained(&synth, src, dst, scores, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.count, 0);
}

TEST(ConstrainedRansac, AreasOfLargeRectanglesDoNotOverflow) {
  // 50000 x 50000 does not fit 32 bits; a wrapped (negative) area would
  // refuse this plain translation.
  const int32_t side = 50000;
  const Point2f src[4] = {{1000, 1000}, {49000, 2000}, {48000, 49000}, {2000, 48000}};
  Point2f dst[4];
  // A shift by (10, -20) leaves the area ratio at 1, so only the area arithmetic could make the
  // bounds fail.
  for (int i = 0; i < 4; ++i) dst[i] = {src[i].x + 10, src[i].y - 20};
  const float scores[4] = {1, 2, 3, 4};
  Homography H;
  Point2f projections[4];
  int32_t count = 0, mask[4];
  float ratio = 0.0f;
  platform::crtSrand(125);
  PlanarViewSynthesizer synth;
  EXPECT_TRUE(synth.estimateHomographyRansac(src, dst, scores, 4, &H, projections, &count, &ratio,
                                             mask, 10, side, side, side, side, 0, 1, nullptr,
                                             kInlierDistSq, kMaxArea, kMinArea));
  // Unnormalised four-point fits at these coordinates are coarse in single
  // precision; what matters is that a hypothesis passes the area test at all.
  EXPECT_GE(count, 1);
}

TEST(ConstrainedRansac, RefusesSharedGroupsFewPairsAndNoIterations) {
  std::vector<Point2f> src, dst;
  fourPairs(kModelToFrame, &src, &dst);
  const std::vector<float> scores = {1, 2, 3, 4};
  PlanarViewSynthesizer synth;
  // All four pairs share one group, so no sample of four distinct groups exists.
  const int32_t same[4] = {7, 7, 7, 7};
  RansacRun r = runConstrained(&synth, src, dst, scores, same);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.count, 0);

  r = runConstrained(&synth, src, dst, scores, nullptr, 0);
  EXPECT_FALSE(r.ok);
  // Without iterations the homography keeps its marker, while count is still cleared.
  EXPECT_EQ(r.H.h[0], 99.0f);  // untouched
  EXPECT_EQ(r.count, 0);

  // A homography has eight degrees of freedom and each pair fixes two, so three pairs cannot
  // determine one.
  std::vector<Point2f> three(src.begin(), src.begin() + 3), threeDst(dst.begin(), dst.begin() + 3);
  const std::vector<float> threeScores = {1, 2, 3};
  r = runConstrained(&synth, three, threeDst, threeScores, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.ratio, 0.0f);
  EXPECT_EQ(r.H.h[0], 99.0f);
}

TEST(ConstrainedRansac, WorkspaceGrowsOnlyForLargerCounts) {
  platform::crtSrand(123);
  PlanarViewSynthesizer synth;
  // Construction allocates no index array; the first search does.
  EXPECT_EQ(synth.dlt->indexCapacity, 0);
  std::vector<Point2f> src(50), dst(50);
  std::vector<float> scores(50);
  for (int i = 0; i < 50; ++i) {
    src[i] = {randomUniform(0, kModelW), randomUniform(0, kModelH)};
    scores[i] = float(i);
  }
  applyHomography(src.data(), 50, &kModelToFrame, dst.data());
  ASSERT_TRUE(runConstrained(&synth, src, dst, scores, nullptr).ok);
  EXPECT_EQ(synth.dlt->indexCapacity, 50);
  std::vector<Point2f> s4(src.begin(), src.begin() + 10), d4(dst.begin(), dst.begin() + 10);
  const std::vector<float> sc4(scores.begin(), scores.begin() + 10);
  // Comparing the address, and not just the capacity, shows that the search on 10 pairs reuses the
  // array made for 50 instead of allocating another.
  const int32_t* before = synth.dlt->sampleOrder;
  ASSERT_TRUE(runConstrained(&synth, s4, d4, sc4, nullptr).ok);
  EXPECT_EQ(synth.dlt->sampleOrder, before);
  EXPECT_EQ(synth.dlt->indexCapacity, 50);
}

TEST(ConstrainedRansac, NanScoresSortLastAndFailedIndexArraysKeepNoCapacity) {
  platform::crtSrand(126);
  const int n = 300;
  std::vector<Point2f> src(n), dst(n);
  std::vector<float> scores(n);
  for (int i = 0; i < n; ++i) {
    src[i] = {randomUniform(0, kModelW), randomUniform(0, kModelH)};
    // Comparisons with NaN are false both ways, so a plain comparison of scores would not be a
    // valid sort order. Even indices get the 150 finite scores.
    scores[i] = i % 2 ? NAN : randomUniform(0, 1);  // half the keys unordered
  }
  applyHomography(src.data(), n, &kModelToFrame, dst.data());
  PlanarViewSynthesizer synth;
  {
    // The counter lives only inside these braces, so the failed search is followed by a normal one
    // on the same synthesizer, which must recover.
    testing_support::CountingAllocator counter;
    counter.failFrom(0);
    const RansacRun r = runConstrained(&synth, src, dst, scores, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(synth.dlt->indexCapacity, 0);
    EXPECT_EQ(synth.dlt->sampleOrder, nullptr);
  }
  const RansacRun r = runConstrained(&synth, src, dst, scores, nullptr);
  ASSERT_TRUE(r.ok);
  // sampleOrder holds indices into scores, not scores, which is why the checks below look each
  // value up.
  EXPECT_EQ(synth.dlt->indexCapacity, n);
  // The finite scores come first, in descending order.
  for (int i = 0; i + 1 < n / 2; ++i)
    EXPECT_GE(scores[synth.dlt->sampleOrder[i]], scores[synth.dlt->sampleOrder[i + 1]]);
  for (int i = n / 2; i < n; ++i) EXPECT_TRUE(std::isnan(scores[synth.dlt->sampleOrder[i]]));
}

TEST(RansacPredicates, QuadRectAndValues) {
  const Point2f q0 = {0, 0}, q1 = {0, 10}, q2 = {10, 10}, q3 = {10, 0};
  // A point on an edge counts as inside, and so does one with a NaN coordinate: pointInQuad alone
  // does not refuse an undefined point.
  const Point2f inside = {5, 5}, edge = {0, 5}, outside = {11, 5}, nan = {NAN, 5};
  EXPECT_TRUE(pointInQuad(&inside, &q0, &q1, &q2, &q3));
  EXPECT_TRUE(pointInQuad(&edge, &q0, &q1, &q2, &q3));
  EXPECT_FALSE(pointInQuad(&outside, &q0, &q1, &q2, &q3));
  EXPECT_TRUE(pointInQuad(&nan, &q0, &q1, &q2, &q3));
  const Homography mirror = {{-1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const Homography I = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  EXPECT_FALSE(PlanarViewSynthesizer::hasNonNegativeDeterminant(&mirror));
  EXPECT_TRUE(PlanarViewSynthesizer::hasNonNegativeDeterminant(&I));
  // The right border belongs to the rectangle: for a width of 10, x = 10.0 is inside and 10.5 is
  // not.
  EXPECT_TRUE(PlanarViewSynthesizer::isInsideRect(10, 5, 10.0f, 0.0f));
  EXPECT_FALSE(PlanarViewSynthesizer::isInsideRect(10, 5, 10.5f, 0.0f));
  const int32_t values[3] = {4, 8, 15};
  EXPECT_TRUE(PlanarViewSynthesizer::containsValue(8, values, 3));
  // The count limits the search: 15 sits at index 2, beyond the first two values, and a count of 0
  // finds nothing.
  EXPECT_FALSE(PlanarViewSynthesizer::containsValue(15, values, 2));
  EXPECT_FALSE(PlanarViewSynthesizer::containsValue(4, values, 0));
}

}  // namespace
}  // namespace vizar
