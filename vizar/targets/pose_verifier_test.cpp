#include "vizar/targets/pose_verifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/tracking_scene.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/planar_pose_epnp.h"
#include "vizar/geometry/pose_refine.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/testing/tracking_target.h"

namespace vizar {
namespace {

using testing_support::TrackingRig;
using testing_support::TruePose;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PlausibleQuadrilateral, AreaAndSideRatioLimits) {
  // A W x H = 200 x 100 region; rectangles of w x h pixels.
  const float W = 200, H = 100;
  auto rect = [](float w, float h, Point2f p[4]) {
    p[0] = {0, 0};
    p[1] = {w, 0};
    p[2] = {w, h};
    p[3] = {0, h};
  };
  struct Row {
    float w, h;
    bool ok;
  };
  const Row rows[] = {
      {200, 100, true},   {63.3f, 31.7f, true}, {63.0f, 31.5f, false},  // 0.1 x the area
      {632, 316, true},   {634, 317, false},                          // 10 x
      {100, 150, true},   {100, 151, false},                          // ratio 1.5 = 3 x 0.5
      {300, 50, true},    {303.1f, 49.5f, false},                     // ratio 0.165 = 0.33 x 0.5
  };
  for (const Row& r : rows) {
    Point2f p[4];
    rect(r.w, r.h, p);
    EXPECT_EQ(isPlausibleTargetQuadrilateral(p, W, H), r.ok) << r.w << " x " << r.h;
  }
  // Nearly collinear corners make Heron's area NaN or zero; NaN corners too.
  const Point2f flat[4] = {{0, 0}, {100, 1e-6f}, {200, 0}, {100, -1e-6f}};
  EXPECT_FALSE(isPlausibleTargetQuadrilateral(flat, W, H));
  Point2f p[4];
  rect(200, 100, p);
  p[2].x = kNaN;
  EXPECT_FALSE(isPlausibleTargetQuadrilateral(p, W, H));
  rect(200, 100, p);
  p[1].y = INFINITY;
  EXPECT_FALSE(isPlausibleTargetQuadrilateral(p, W, H));
}

TEST(PlausibleQuadrilateral, CornersBehindTheCameraHaveNoPosition) {
  // Camera axes equal to the target's, camera centre at (0, 0, -d): the
  // target plane z = 0 lies at depth d. R's columns are the camera axes.
  const CameraIntrinsics K = testing_support::makeIntrinsics(800.0f, 320.0f, 240.0f);
  PaddedMatrix3 R{};
  R.at(0, 0) = R.at(1, 1) = R.at(2, 2) = 1.0f;
  Point2f p[4];
  const float front[3] = {0.0f, 0.0f, -2.0f};
  ASSERT_TRUE(projectTargetCorners(&K, &R, front, 200, 100, p));
  EXPECT_FLOAT_EQ(p[1].x - p[0].x, 400.0f);  // 800 x 1 / 2
  EXPECT_TRUE(isPlausibleTargetQuadrilateral(p, 200, 100));
  // Turned 80 degrees about y with the centre close: the right edge is behind.
  const float c = std::cos(80.0f * 3.14159265f / 180.0f), s = std::sin(80.0f * 3.14159265f / 180.0f);
  R.at(0, 0) = c;
  R.at(2, 0) = -s;
  R.at(0, 2) = s;
  R.at(2, 2) = c;
  const float near[3] = {-0.1f, 0.0f, -0.05f};
  for (Point2f& q : p) q = {1e9f, 1e9f};
  EXPECT_FALSE(projectTargetCorners(&K, &R, near, 200, 100, p));
}

TEST(PoseVerifier, DltWorkHoldsFourPairs) {
  PoseVerifier v;
  EXPECT_GE(sizeof v.dltWork / sizeof v.dltWork[0], homographyDltWorkFloats(4));
}

// An image target built from the rig's picture and found in rendered views.
struct VerifierScene : ::testing::Test {
  explicit VerifierScene(const testing_support::TrackingCamera& camera =
                             testing_support::smallTrackingCamera(),
                         const testing_support::TrackingTargetOptions& options = {})
      : rig(options, camera) {}
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(builder.build(&target, rig.picture.data(), rig.options.width, rig.options.height,
                              0, 0, rig.options.width, rig.options.height, 1.0f));
  }
  // Finds the target in the current frame; the homography maps picture pixels.
  bool find(float H9[9]) {
    const int32_t w = rig.camera.width, h = rig.camera.height;
    if (detectImageTargetKeypoints(rig.frame.data(), w, h, &descriptor, &scratch, &frameKeys) < 0)
      frameKeys.count = 0;
    float H[3][4], t[3];
    if (!matchCandidateModels(&target, &frameKeys, &rig.camera.K, rig.frame.data(), w, h, H, t,
                              &orientation, &verifier))
      return false;
    // Model image pixels are picture pixels times modelWidth / pictureWidth.
    const float s = static_cast<float>(target.modelImage->width) / rig.options.width;
    for (int r = 0; r < 3; ++r) {
      H9[3 * r] = H[r][0] * s;
      H9[3 * r + 1] = H[r][1] * s;
      H9[3 * r + 2] = H[r][2];
    }
    std::copy(t, t + 3, position);
    return true;
  }
  // Shows each pose, finds the target and compares it with the truth.
  void expectFound(const std::vector<TruePose>& poses, uint32_t seed, double maxCentreError) {
    for (const TruePose& pose : poses) {
      platform::crtSrand(seed);
      ASSERT_TRUE(rig.show(pose));
      float H[9];
      ASSERT_TRUE(find(H));
      double truth[9];
      rig.trueHomography9(pose, truth);
      EXPECT_LT(testing_support::cornerRms(H, truth, rig.options.width, rig.options.height), 2.0);
      EXPECT_LT(testing_support::centreErrorRelative(position, pose), maxCentreError);
    }
  }
  TrackingRig rig;
  ImageTargetBuilder builder;
  ImageTargetModel target;
  GradientHistogramDescriptor descriptor;
  GridKeypointScratch scratch;
  ImageKeypointSet frameKeys;
  PoseVerifier verifier;
  SmallFloatVector orientation;
  float position[3] = {};
};

TEST_F(VerifierScene, FindsTheTargetWithinTwoPixels) {
  expectFound({testing_support::lookAtPose(2.5, 0.0, 0.0),
               testing_support::lookAtPose(2.5, 25.0, 60.0),
               testing_support::lookAtPose(3.0, 35.0, 150.0, 0.1, -0.05)},
              3, 0.05);
}

// The library's default camera: 1280 x 800 frames. The descriptors have one
// scale, so the target must appear at most about its region's size: here at
// 0.7 to 0.85 of it, found at the second keypoint scale or the first.
struct FullFrameScene : VerifierScene {
  FullFrameScene() : VerifierScene(testing_support::defaultTrackingCamera()) {}
};

TEST_F(FullFrameScene, FindsTheTargetWithinTwoPixels) {
  expectFound({testing_support::lookAtPose(3.7, 15.0, 30.0),
               testing_support::lookAtPose(4.0, 0.0, 0.0, 0.2, 0.1)},
              5, 0.05);
}

// Four region widths away the target is about 200 pixels wide, and one
// tracking pass's 25 points fix its tilt only to a few degrees: the camera
// centre may be several percent off while the target's place in camera
// coordinates is not. That is the measurements' limit, not the pose's: the
// true pose fits the pass's inliers no better than the answer does. A pose
// in wrong units, under another camera or at an undone keypoint scale would
// leave the truth fitting far better, and the place off by a factor.
TEST_F(FullFrameScene, PoseFitsItsTrackedPointsAsWellAsTheTruth) {
  const TruePose poses[] = {testing_support::lookAtPose(3.7, 15.0, 30.0),
                            testing_support::lookAtPose(4.0, 0.0, 0.0),
                            testing_support::lookAtPose(4.0, 0.0, 0.0, 0.2, 0.1),
                            testing_support::lookAtPose(4.2, 10.0, 120.0)};
  for (const TruePose& pose : poses) {
    for (const uint32_t seed : {3u, 5u, 9u}) {
      SCOPED_TRACE(::testing::Message() << "C " << pose.C[0] << " " << pose.C[1] << " "
                                        << pose.C[2] << ", seed " << seed);
      ASSERT_TRUE(rig.show(pose, 1.0, seed));
      platform::crtSrand(seed);
      float H[9];
      ASSERT_TRUE(find(H));
      uint32_t k = 0;
      for (uint32_t i = 0; i < verifier.result.pointFlags.count; ++i) k += verifier.result.pointFlags[i];
      ASSERT_GE(k, 8u);
      RowMatrix X, x;
      X.setView(verifier.patches.inlierObjectPoints.rowPtrs,
                verifier.patches.inlierObjectPoints.block(), k, 3);
      x.setView(verifier.patches.acceptedFramePoints.rowPtrs,
                verifier.patches.acceptedFramePoints.block(), k, 2);
      PaddedMatrix3 R{}, Rtrue{};
      quaternionToRotation(&R, &orientation);
      double Rd[9];
      testing_support::quaternionMatrix(pose.q, Rd);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Rtrue.at(r, c) = static_cast<float>(Rd[3 * r + c]);
      float t[3], tTrue[3];
      for (int r = 0; r < 3; ++r) {
        t[r] = -(R.at(r, 0) * position[0] + R.at(r, 1) * position[1] + R.at(r, 2) * position[2]);
        tTrue[r] = static_cast<float>(-(Rd[3 * r] * pose.C[0] + Rd[3 * r + 1] * pose.C[1] +
                                        Rd[3 * r + 2] * pose.C[2]));
      }
      const float fitted = meanReprojectionError(&X, &x, &rig.camera.K, &R, t);
      const float truth = meanReprojectionError(&X, &x, &rig.camera.K, &Rtrue, tTrue);
      EXPECT_LT(truth, 1.0f);
      EXPECT_LE(fitted, truth + 0.05f);
      EXPECT_LT(testing_support::targetPlaceErrorRelative(position, orientation.data, pose), 0.005);
    }
  }
}

// A verification after the first on the same target and frame size, found
// or not, allocates nothing: the tracking pass's pose solvers work on stack
// and tracker buffers, the pose sampler's table past 256 matches is the
// verifier's.
void expectRepeatAllocatesNothing(VerifierScene& scene, const TruePose& pose,
                                  uint32_t minMatches) {
  ASSERT_TRUE(scene.rig.show(pose));
  float H[9];
  platform::crtSrand(4);
  ASSERT_TRUE(scene.find(H));
  EXPECT_GE(scene.verifier.matches.count, minMatches);
  {
    testing_support::CountingAllocator allocator;
    platform::crtSrand(4);
    EXPECT_TRUE(scene.find(H));
    EXPECT_EQ(allocator.allocations(), 0);
  }
  ASSERT_TRUE(scene.rig.showBlank());
  EXPECT_FALSE(scene.find(H));
  testing_support::CountingAllocator allocator;
  EXPECT_FALSE(scene.find(H));
  EXPECT_EQ(allocator.allocations(), 0);
}

TEST_F(VerifierScene, ASecondJobOnTheSameTargetAllocatesNothing) {
  expectRepeatAllocatesNothing(*this, testing_support::lookAtPose(2.5, 20.0, 30.0), 100);
}

TEST_F(FullFrameScene, ASecondJobOnTheSameTargetAllocatesNothing) {
  expectRepeatAllocatesNothing(*this, testing_support::lookAtPose(3.7, 15.0, 30.0), 100);
}

// The builder keeps 256 keypoints a scale, so rendered views give at most 256
// matches; a target registered from a file may hold more, and past 256 the
// pose sampler's table outgrows its stack form. Here the full-scale set also
// takes the 0.7 set's keypoints (positions are region pixels in both), and
// the frame keypoints are the target's own where the true pose shows them:
// one match each.
TEST_F(VerifierScene, ManyMatchesRepeatedAllocateNothing) {
  const TruePose pose = testing_support::lookAtPose(2.5, 20.0, 30.0);
  ASSERT_TRUE(rig.show(pose));
  double truth[9];
  rig.trueHomography9(pose, truth);
  ImageKeypointSet& full = target.keypointSets[0];
  std::vector<ImageKeypoint> both(full.begin(), full.end());
  both.insert(both.end(), target.keypointSets[1].begin(), target.keypointSets[1].end());
  ASSERT_GT(both.size(), 300u);
  ASSERT_TRUE(full.resize(static_cast<uint32_t>(both.size())));
  std::copy(both.begin(), both.end(), full.begin());
  ASSERT_TRUE(frameKeys.resize(full.count));
  for (uint32_t i = 0; i < full.count; ++i) {
    const double x = full[i].x, y = full[i].y;
    const double z = truth[6] * x + truth[7] * y + truth[8];
    frameKeys[i] = full[i];
    frameKeys[i].x = static_cast<float>((truth[0] * x + truth[1] * y + truth[2]) / z);
    frameKeys[i].y = static_cast<float>((truth[3] * x + truth[4] * y + truth[5]) / z);
  }
  const int32_t w = rig.camera.width, h = rig.camera.height;
  float H[3][4], t[3];
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    testing_support::CountingAllocator allocator;
    platform::crtSrand(6);
    ASSERT_TRUE(matchCandidateModels(&target, &frameKeys, &rig.camera.K, rig.frame.data(), w, h,
                                     H, t, &orientation, &verifier));
    EXPECT_GT(verifier.matches.count, 256u);
    if (job == 1) {
      EXPECT_EQ(allocator.allocations(), 0);
    }
  }
}

// The seed homography maps the model image's corners onto the projected
// target's; corners that pass the shape test are finite and spread, so the
// four-point fit fails only for a degenerate model image: one that records
// no size (its pyramid intact, so every step before the fit passes). The
// verification then ends before the tracking pass, never seeding it with a
// homography that was not computed.
TEST_F(VerifierScene, AFailedSeedHomographyEndsTheVerification) {
  ASSERT_TRUE(rig.show(testing_support::lookAtPose(2.5, 20.0, 30.0)));
  const int32_t w = rig.camera.width, h = rig.camera.height;
  ASSERT_GE(detectImageTargetKeypoints(rig.frame.data(), w, h, &descriptor, &scratch, &frameKeys),
            12);
  ASSERT_GE(matchDescriptorSets(&target.keypointSets[0], &frameKeys, &verifier.matches, false),
            kMinScaleMatches);
  buildCorrespondences(&target.keypointSets[0], &frameKeys, &verifier);
  float H[3][4], t[3];
  platform::crtSrand(4);
  ASSERT_TRUE(verifyImageTargetPose(&target, rig.frame.data(), w, h, H, t, &orientation,
                                    &rig.camera.K, &verifier));
  EXPECT_EQ(verifier.seed.tracking, 1u);

  Image& model = *target.modelImage;
  const uint32_t modelWidth = model.width, modelHeight = model.height;
  model.width = 0;
  model.height = 0;
  for (auto& row : H) std::fill(row, row + 4, 7.0f);
  platform::crtSrand(4);
  EXPECT_FALSE(verifyImageTargetPose(&target, rig.frame.data(), w, h, H, t, &orientation,
                                     &rig.camera.K, &verifier));
  model.width = modelWidth;
  model.height = modelHeight;
  EXPECT_EQ(verifier.seed.tracking, 0u);  // cleared, never marked for the pass
  for (const auto& row : H)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(row[c], 7.0f);
}

// A target of four sets of 100 keypoints with random descriptors (far
// apart: nothing matches but a copy) at random region positions.
void randomKeypointSets(ImageTargetModel& target, uint32_t seed) {
  platform::crtSrand(seed);
  for (ImageKeypointSet& set : target.keypointSets) {
    ASSERT_TRUE(set.resize(100));
    for (ImageKeypoint& k : set) {
      k.x = static_cast<float>(platform::crtRand() % 3200) / 10.0f;
      k.y = static_cast<float>(platform::crtRand() % 2400) / 10.0f;
      for (float& v : k.descriptor) v = static_cast<float>(platform::crtRand() % 1000) / 1000.0f;
    }
  }
}

// Frame keypoints that are the first `count` keypoints of a set, moved by a
// known homography (scale 1.2, 10 degrees, a shift); the last `outliers` of
// them are moved 40 to 80 pixels further, in 35 different ways (no 13 of
// them fit one homography).
void moveKeypoints(const ImageKeypointSet& set, uint32_t count, uint32_t outliers,
                   ImageKeypointSet& frame) {
  const double c = 1.2 * std::cos(0.1745), s = 1.2 * std::sin(0.1745);
  ASSERT_TRUE(frame.resize(count));
  for (uint32_t i = 0; i < count; ++i) {
    frame[i] = set[i];
    frame[i].x = static_cast<float>(c * set[i].x - s * set[i].y + 30.0);
    frame[i].y = static_cast<float>(s * set[i].x + c * set[i].y + 12.0);
    if (i >= count - outliers) {
      frame[i].x += 40.0f + 10.0f * static_cast<float>(i % 5);
      frame[i].y -= 40.0f + 5.0f * static_cast<float>(i % 7);
    }
  }
}

TEST(PoseVerifier, HomographyCheckNeedsThirteenMatchesAndThirteenInliers) {
  ImageTargetModel target;
  randomKeypointSets(target, 21);
  PoseVerifier verifier;
  const struct {
    uint32_t count, outliers;
    bool found;
  } rows[] = {{12, 0, false}, {13, 0, true}, {13, 1, false}, {14, 1, true},
              {100, 40, true}, {100, 88, false}, {0, 0, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.count << " matches, " << row.outliers << " outliers");
    ImageKeypointSet frame;
    moveKeypoints(target.keypointSets[1], row.count, row.outliers, frame);
    platform::crtSrand(3);
    EXPECT_EQ(tryCandidateModel(&target, 1, &frame, &verifier), row.found);
    if (row.count < 13) continue;
    EXPECT_EQ(verifier.matches.count, row.count);
    ASSERT_EQ(verifier.ransacProjection.count, 2 * row.count);
    if (!row.found) continue;
    // The kept homography's projections put exactly the moved copies within
    // 5 pixels of their frame positions.
    const float* projected = verifier.ransacProjection.data;
    uint32_t close = 0;
    for (uint32_t k = 0; k < row.count; ++k)
      close += std::hypot(projected[2 * k] - verifier.framePoints.at(k, 0),
                          projected[2 * k + 1] - verifier.framePoints.at(k, 1)) < 5.0f;
    EXPECT_EQ(close, row.count - row.outliers);
  }
  // Copies of one set match nothing at the others.
  ImageKeypointSet frame;
  moveKeypoints(target.keypointSets[1], 60, 0, frame);
  for (const int32_t scale : {0, 2, 3}) EXPECT_FALSE(tryCandidateModel(&target, scale, &frame, &verifier));
  EXPECT_FALSE(tryCandidateModel(&target, 4, &frame, &verifier));
  EXPECT_FALSE(tryCandidateModel(&target, -1, &frame, &verifier));
  EXPECT_FALSE(tryCandidateModel(nullptr, 1, &frame, &verifier));
  EXPECT_FALSE(tryCandidateModel(&target, 1, nullptr, &verifier));
  EXPECT_FALSE(tryCandidateModel(&target, 1, &frame, nullptr));
}

TEST(PoseVerifier, HomographyCheckFailsCleanlyWithoutMemory) {
  ImageTargetModel target;
  randomKeypointSets(target, 23);
  ImageKeypointSet frame;
  moveKeypoints(target.keypointSets[0], 40, 5, frame);
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& allocator) {
    PoseVerifier verifier;
    // A verifier short of its own records is not what is tested here.
    if (allocator.failures() > 0) return;
    platform::crtSrand(3);
    const bool found = tryCandidateModel(&target, 0, &frame, &verifier);
    EXPECT_EQ(found, allocator.failures() == 0);
  });
}

// All four scales are tried, the smallest too (the pose search leaves it
// out).
TEST(PoseVerifier, HomographyChecksTryEveryScaleInTurn) {
  ImageTargetModel target;
  randomKeypointSets(target, 22);
  PoseVerifier verifier;
  for (const int32_t scale : {0, 1, 2, 3}) {
    SCOPED_TRACE(scale);
    ImageKeypointSet frame;
    moveKeypoints(target.keypointSets[scale], 20, 0, frame);
    platform::crtSrand(3);
    EXPECT_TRUE(tryCandidateModels(&target, &frame, &verifier));
    // The copies were matched at their own scale.
    EXPECT_EQ(verifier.matches.count, 20u);
  }
  ImageKeypointSet none;
  EXPECT_FALSE(tryCandidateModels(&target, &none, &verifier));
}

TEST(PoseVerifier, TwelveMatchesSkipAScale) {
  // A full-scale set of distinct descriptors; the frame holds copies of the
  // first twelve, then thirteen.
  ImageTargetModel target;
  ASSERT_TRUE(target.keypointSets[0].resize(40));
  platform::crtSrand(12);
  for (ImageKeypoint& k : target.keypointSets[0])
    for (float& v : k.descriptor) v = static_cast<float>(platform::crtRand() % 1000) / 1000.0f;
  SmallFloatVector orientation;
  const CameraIntrinsics K = testing_support::makeIntrinsics(800.0f, 320.0f, 240.0f);
  const std::vector<uint8_t> blank(640 * 480, 90);
  for (const uint32_t copies : {12u, 13u}) {
    ImageKeypointSet frame;
    ASSERT_TRUE(frame.resize(copies));
    for (uint32_t i = 0; i < copies; ++i) frame[i] = target.keypointSets[0][i];
    PoseVerifier v;
    float H[3][4], t[3];
    EXPECT_FALSE(matchCandidateModels(&target, &frame, &K, blank.data(), 640, 480, H, t,
                                      &orientation, &v));
    // Only a tried scale sorts its matches into correspondences.
    EXPECT_EQ(v.framePoints.rows, copies == 13 ? 13u : 0u) << copies;
  }
}

TEST(PoseVerifier, RefusesMissingInputs) {
  PoseVerifier v;
  ImageTargetModel empty;
  SmallFloatVector orientation;
  float H[3][4], t[3];
  const CameraIntrinsics K = testing_support::makeIntrinsics(800.0f, 320.0f, 240.0f);
  const std::vector<uint8_t> frame(640 * 480, 90);
  EXPECT_FALSE(verifyImageTargetPose(&empty, frame.data(), 640, 480, H, t, &orientation, &K, &v));
  EXPECT_FALSE(verifyImageTargetPose(nullptr, frame.data(), 640, 480, H, t, &orientation, &K, &v));
  ImageKeypointSet none;
  EXPECT_FALSE(matchCandidateModels(&empty, &none, &K, frame.data(), 640, 480, H, t, &orientation, &v));
  EXPECT_FALSE(matchCandidateModels(&empty, nullptr, &K, frame.data(), 640, 480, H, t, &orientation, &v));
}

}  // namespace
}  // namespace vizar
