/*
 * Checks the sampled pose estimate and its scorer on synthetic scenes whose true camera is known.
 * Most estimator cases seed the shared generator, build a scene, sometimes disturb its pixels, and
 * go through one helper that converts it and collects the outputs. Others call the estimator
 * directly to control matrix sizes, allocation or the position table. The scorer is tested on
 * hand-computed values and then bit for bit against a reference loop. Seeding comes before scene
 * construction, because scene and samples draw from the same generator.
 */
#include "vizar/geometry/pose_ransac.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/pose_reference.h"
#include "testing/pose_scene.h"

namespace vizar {
namespace {

using testing_support::PoseScene;

// The starting values are ones a call would not produce by chance, so a test can tell an output
// left alone from one set to zero.
struct RansacResult {
  bool ok = false;
  float t[3] = {9, 9, 9};
  PaddedMatrix3 R{};
  int32_t inliers = -7;
  std::vector<uint8_t> mask;
};

// Runs the estimator with three guided levels, a 50 px radius and no caller's position table. The
// threshold is in pixels, not squared. Without withMask the mask keeps its fill of 7.
RansacResult run(const PoseScene& s, int32_t iterations, float threshold, bool guided,
                 bool progressive, bool withMask, int32_t scoreCount = 0) {
  RowMatrix X, x;
  EXPECT_TRUE(testing_support::toMatrices(s, &X, &x));
  RansacResult r;
  r.mask.assign(s.X.size(), 7);
  const float radius = 50.0f;
  r.ok = estimatePoseRansacP3P(&X, &x, &s.K, iterations, &threshold, 3, &radius, r.t, &r.R,
                               &r.inliers, withMask ? r.mask.data() : nullptr, progressive,
                               guided, scoreCount);
  return r;
}

// Compares exactly, which suits a matrix that was assigned and not computed; the padding is not
// looked at.
bool isIdentity(const PaddedMatrix3& R) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (R.at(i, j) != (i == j ? 1.0f : 0.0f)) return false;
  return true;
}

TEST(EstimatePoseRansacP3P, FewerThanFourPairsFailWithZeroPose) {
  platform::crtSrand(2);
  const PoseScene s = testing_support::randomScene(3, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  // The zero pose must come from the call itself, as t starts at 9 in the result.
  const RansacResult r = run(s, 10, 9.0f, true, true, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.t[0], 0.0f);
  EXPECT_EQ(r.t[1], 0.0f);
  EXPECT_EQ(r.t[2], 0.0f);
  EXPECT_TRUE(isIdentity(r.R));
  EXPECT_EQ(r.inliers, -7);
  EXPECT_EQ(r.mask[0], 7);
}

TEST(EstimatePoseRansacP3P, MismatchedMatricesFail) {
  platform::crtSrand(2);
  const PoseScene s = testing_support::randomScene(8, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  RowMatrix X, x;
  ASSERT_TRUE(testing_support::toMatrices(s, &X, &x));
  // x keeps its 8 rows, so the call is refused for the mismatch and not for having fewer than four
  // points.
  ASSERT_TRUE(X.resize(6, 3));
  float t[3];
  PaddedMatrix3 R;
  int32_t inliers = -7;
  const float thr = 9.0f, radius = 50.0f;
  EXPECT_FALSE(estimatePoseRansacP3P(&X, &x, &s.K, 10, &thr, 3, &radius, t, &R, &inliers, nullptr,
                                     true, false, 0));
  EXPECT_EQ(inliers, -7);
}

// Four well-spread points at known pixels and depths.
PoseScene fourPointScene(double maxAngle) {
  PoseScene s;
  s.K = testing_support::makeIntrinsics(800.0f, 320.0f, 240.0f);
  s.R = testing_support::randomRotation(maxAngle);
  s.C[0] = 1.0f;
  s.C[1] = -2.0f;
  s.C[2] = 0.5f;
  const float pixels[4][2] = {{100, 100}, {540, 120}, {120, 380}, {500, 400}};
  const float depths[4] = {6.0f, 7.0f, 8.0f, 6.5f};
  for (int i = 0; i < 4; ++i) s.addPointAtPixel(pixels[i][0], pixels[i][1], depths[i]);
  return s;
}

TEST(EstimatePoseRansacP3P, FourExactPairsAreAllInliers) {
  platform::crtSrand(6);
  const PoseScene s = fourPointScene(3.0);
  // With n = 4 the pool is 4 from the start, so no indices are drawn and all three iterations
  // solve the same sample 0 to 3.
  const RansacResult r = run(s, 3, 2.0f, false, true, true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.inliers, 4);
  for (uint8_t m : r.mask) EXPECT_EQ(m, 1);
  EXPECT_LT(testing_support::distance3(r.t, s.C), 1e-3f);
  EXPECT_LT(testing_support::rotationDifference(r.R, s.R), 1e-3f);
}

// 200 correspondences, 30 % outliers, 0.5 px noise, as the image-target
// verification runs it: iterations = n, threshold 9, three levels, radius 50.
TEST(EstimatePoseRansacP3P, RecoversPoseAmongOutliers) {
  // Both samplers must meet the same bounds, each over five scenes that continue one random
  // sequence.
  for (bool guided : {true, false}) {
    SCOPED_TRACE(guided ? "guided" : "uniform");
    platform::crtSrand(guided ? 31 : 32);
    for (int scene = 0; scene < 5; ++scene) {
      PoseScene s = testing_support::randomScene(200, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
      const std::vector<unsigned char> truth =
          testing_support::corruptPixels(&s, 0.5f, 0.3f, 640.0f, 480.0f);
      const RansacResult r = run(s, 200, 9.0f, guided, true, true);
      ASSERT_TRUE(r.ok);
      int trueInliers = 0, found = 0;
      for (size_t i = 0; i < truth.size(); ++i) {
        trueInliers += truth[i];
        // Counts true inliers that the mask also marks; an outlier that happens to fit is not held
        // against the result.
        found += truth[i] && r.mask[i];
      }
      // Integer arithmetic: 140 true inliers require at least 126 found.
      EXPECT_GE(found, trueInliers * 9 / 10) << "scene " << scene;
      float centroid[3] = {0, 0, 0};
      for (const Point3f& p : s.X) {
        centroid[0] += p.x / 200.0f;
        centroid[1] += p.y / 200.0f;
        centroid[2] += p.z / 200.0f;
      }
      // The centre may be off by 1 % of the distance to the point centroid, for example 0.08 at a
      // distance of 8.
      EXPECT_LT(testing_support::distance3(r.t, s.C),
                0.01f * testing_support::distance3(centroid, s.C))
          << "scene " << scene;
    }
  }
}

// Four exact points that only cluster at twice the radius, and a fifth far
// away whose pixel is 17 px off: with the guided sample found at factor 2
// the squared threshold is 4 x 81 > 289, so the fifth point becomes an inlier.
TEST(EstimatePoseRansacP3P, GuidedFactorScalesTheThreshold) {
  platform::crtSrand(14);
  PoseScene s;
  s.K = testing_support::makeIntrinsics(800.0f, 320.0f, 240.0f);
  s.R = testing_support::randomRotation(0.5);
  // The pairs lie about 55 to 94 px apart, beyond the 50 px radius but within 100, so factor 1
  // cannot gather four of them and factor 2 can. The fifth pixel is over 300 px from the nearest,
  // out of reach even at factor 3.
  const float pixels[4][2] = {{300, 200}, {370, 210}, {310, 275}, {365, 268}};
  const float depths[4] = {6.0f, 7.0f, 8.0f, 6.5f};
  for (int i = 0; i < 4; ++i) s.addPointAtPixel(pixels[i][0], pixels[i][1], depths[i]);
  s.addPointAtPixel(600.0f, 440.0f, 7.0f);
  // Moving the pixel after the point was placed gives a squared error of 17 x 17 = 289, well above
  // the unscaled 81.
  s.x[4].x += 17.0f;
  const RansacResult guided = run(s, 5, 9.0f, true, false, true);
  ASSERT_TRUE(guided.ok);
  EXPECT_EQ(guided.inliers, 5);
  EXPECT_EQ(guided.mask[4], 1);
  // The pose is the exact one of the four cluster points, under which the
  // fifth is 17 px off: only the scaled threshold admits it.
  EXPECT_LT(testing_support::distance3(guided.t, s.C), 1e-2f);
}

TEST(EstimatePoseRansacP3P, ScoresOnTheFirstPairsAndMasksAll) {
  platform::crtSrand(15);
  PoseScene s = testing_support::randomScene(50, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  // A point behind the camera, whatever its pixel, is masked out.
  Point3f behind;
  float* b = &behind.x;
  // Column 2 of R is the viewing axis, so stepping back 5 units along it from the centre gives a
  // depth of -5.
  for (int i = 0; i < 3; ++i) b[i] = s.C[i] - 5.0f * s.R.at(i, 2);
  s.X[20] = behind;
  const RansacResult noMask = run(s, 30, 2.0f, false, true, false, 10);
  ASSERT_TRUE(noMask.ok);
  // Only the first 10 points are scored, and point 20 is not among them, so an exact pose reaches
  // the full 10.
  EXPECT_EQ(noMask.inliers, 10);
  const RansacResult withMask = run(s, 30, 2.0f, false, true, true, 10);
  ASSERT_TRUE(withMask.ok);
  // The mask pass covers all 50 points, and only the one behind the camera drops out.
  EXPECT_EQ(withMask.inliers, 49);
  EXPECT_EQ(withMask.mask[20], 0);
}

// Guided pools grow past 256 positions.
TEST(EstimatePoseRansacP3P, GuidedSamplingOverLargePools) {
  platform::crtSrand(16);
  PoseScene s = testing_support::randomScene(400, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  testing_support::corruptPixels(&s, 0.5f, 0.3f, 640.0f, 480.0f);
  // The pool starts at 15 and first exceeds 256 at iteration 242, so 400 iterations spend many
  // samples beyond the stack table's size.
  const RansacResult r = run(s, 400, 9.0f, true, true, true);
  ASSERT_TRUE(r.ok);
  EXPECT_GT(r.inliers, 250);
  // Without memory for the position table the guided pool stays at 256.
  testing_support::CountingAllocator alloc;
  RowMatrix X, x;
  ASSERT_TRUE(testing_support::toMatrices(s, &X, &x));
  // Set after the matrices are built, so that the refusal meets the position table.
  alloc.failFrom(0);
  float t[3];
  PaddedMatrix3 R;
  int32_t inliers = 0;
  const float thr = 9.0f, radius = 50.0f;
  EXPECT_TRUE(estimatePoseRansacP3P(&X, &x, &s.K, 400, &thr, 3, &radius, t, &R, &inliers, nullptr,
                                    true, true, 0));
  // Only the sampling pool is held at 256; scoring still covers all 400 points.
  EXPECT_GT(inliers, 150);
}

// A caller's position table serves pools past 256 without the hooks, with
// the very result of the table the call would allocate.
TEST(EstimatePoseRansacP3P, CallersPositionTableAllocatesNothingSameResult) {
  for (const uint32_t seed : {16u, 17u, 18u}) {
    SCOPED_TRACE(seed);
    platform::crtSrand(seed);
    PoseScene s = testing_support::randomScene(400, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
    testing_support::corruptPixels(&s, 0.5f, 0.3f, 640.0f, 480.0f);
    RowMatrix X, x;
    ASSERT_TRUE(testing_support::toMatrices(s, &X, &x));
    const float thr = 9.0f, radius = 50.0f;
    float t[2][3];
    PaddedMatrix3 R[2];
    int32_t inliers[2] = {0, 0};
    std::vector<uint8_t> mask[2] = {std::vector<uint8_t>(400), std::vector<uint8_t>(400)};
    // The non-zero fill shows that the result does not depend on what the caller's table held
    // before.
    std::vector<uint32_t> table(400, 0xdeadbeefu);
    for (int own = 0; own < 2; ++own) {
      testing_support::CountingAllocator alloc;
      // Reseeding before each of the two runs gives both the same draws; otherwise the poses could
      // differ for reasons unrelated to the table.
      platform::crtSrand(seed);
      ASSERT_TRUE(estimatePoseRansacP3P(&X, &x, &s.K, 300, &thr, 3, &radius, t[own], &R[own],
                                        &inliers[own], mask[own].data(), true, true, 0,
                                        own ? table.data() : nullptr));
      // The single allocation is the position table, needed since n = 400 is above 256; the
      // matrices were made before this allocator existed.
      EXPECT_EQ(alloc.allocations(), own ? 0 : 1);
      EXPECT_EQ(alloc.liveBlocks(), 0);
    }
    EXPECT_GT(inliers[0], 250);
    EXPECT_EQ(inliers[0], inliers[1]);
    EXPECT_EQ(std::memcmp(t[0], t[1], sizeof(t[0])), 0);
    // Compares the whole object including padding, so the matrices must agree in every byte and
    // not just in value.
    EXPECT_EQ(std::memcmp(&R[0], &R[1], sizeof(R[0])), 0);
    EXPECT_EQ(mask[0], mask[1]);
  }
}

TEST(ScorePoseHypothesis, CountsStrictlyWithinTheThreshold) {
  const CameraIntrinsics K = testing_support::makeIntrinsics(100.0f, 0.0f, 0.0f);
  PaddedMatrix3 R{};
  R.at(0, 0) = R.at(1, 1) = R.at(2, 2) = 1.0f;
  const float t[3] = {0, 0, 0};
  // These points lie on the optical axis and the principal point is 0, so those in front project
  // to pixel (0, 0) and the error is the squared length of the pixel: 3, 4 gives 25 and 2, 0 gives
  // 4.
  const Point3f X[4] = {{0, 0, 1}, {0, 0, 2}, {0, 0, -1}, {0, 0, 1}};
  const Point2f x[4] = {{3, 4}, {0, 0}, {0, 0}, {2, 0}};
  const float thr = 25.0f;
  int32_t count = -1;
  float sum = -1.0f;
  uint8_t mask[4] = {9, 9, 9, 9};
  scorePoseHypothesis(4, x, X, &K, t, &R, &thr, &count, &sum, mask);
  EXPECT_EQ(count, 2);
  // Sums the inliers only, 0 + 4; the excluded 25 must not leak in.
  EXPECT_EQ(sum, 4.0f);
  EXPECT_EQ(mask[0], 0);  // error exactly 25 is not inside
  EXPECT_EQ(mask[1], 1);
  EXPECT_EQ(mask[2], 0);  // behind the camera
  EXPECT_EQ(mask[3], 1);
  // No points and no optional outputs: the count must still be overwritten with 0.
  scorePoseHypothesis(0, x, X, &K, t, &R, &thr, &count, nullptr, nullptr);
  EXPECT_EQ(count, 0);
}

// The four-wide scorer against the plain loop over every length up to 67,
// on exact-size buffers with a guard page behind them, with points behind the
// camera, NaN pixels and errors exactly at the threshold.
TEST(ScorePoseHypothesis, FastPathMatchesThePlainLoopBitForBit) {
  platform::crtSrand(43);
  const PoseScene base = testing_support::randomScene(67, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
  PoseScene s = base;
  testing_support::corruptPixels(&s, 2.0f, 0.3f, 640.0f, 480.0f);
  // Every seventh point goes 3 units behind the camera, which puts rejected depths into different
  // lanes of the blocks.
  for (int i = 0; i < 67; i += 7) {
    float* p = &s.X[i].x;
    for (int k = 0; k < 3; ++k) p[k] = s.C[k] - 3.0f * s.R.at(k, 2);
  }
  s.x[5].x = std::numeric_limits<float>::quiet_NaN();
  const float thrSq = 16.0f;
  // Running all lengths covers each remainder: 67 is 16 blocks of four plus 3 scalar points, while
  // lengths below 4 use the scalar loop alone.
  for (int32_t n = 0; n <= 67; ++n) {
    testing_support::GuardBuffer X(n * sizeof(Point3f)), x(n * sizeof(Point2f));
    testing_support::GuardBuffer maskA(n), maskB(n);
    if (n > 0) {
      std::memcpy(X.data(), s.X.data(), X.size());
      std::memcpy(x.data(), s.x.data(), x.size());
    }
    // The two sides start from different values, so an output that either scorer fails to write
    // shows up as a mismatch.
    int32_t countA = -1, countB = -2;
    float sumA = -1.0f, sumB = -2.0f;
    scorePoseHypothesis(n, x.as<Point2f>(), X.as<Point3f>(), &s.K, s.C, &s.R, &thrSq, &countA,
                        &sumA, maskA.data());
    reference::scorePoseHypothesis(n, x.as<Point2f>(), X.as<Point3f>(), &s.K, s.C, &s.R, &thrSq,
                                   &countB, &sumB, maskB.data());
    ASSERT_EQ(countA, countB) << n;
    // Compares bits because == would accept 0 and -0 as equal.
    ASSERT_EQ(std::memcmp(&sumA, &sumB, sizeof sumA), 0) << n;
    if (n > 0) {
      ASSERT_EQ(std::memcmp(maskA.data(), maskB.data(), n), 0) << n;
    }
  }
}

}  // namespace
}  // namespace vizar
