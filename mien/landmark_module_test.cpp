/*
 * Checks updateTrackLandmarks and the start of its module against one rendered face. The fixture
 * draws the face and builds a module set; a test then puts the face in a track slot with
 * trackFace, runs the update for that slot and reads set_.landmarks. The return value and the
 * flags say different things: -1 means that no region candidate was usable or the module was not
 * started, while 0 may still come with found or verified false, or with duplicate set. The
 * mienbaseStandIn hooks change what the face library answers and outlive a fixture object, so they
 * are reset before and after each test.
 */
#include "mien/landmark_module.h"

#include <gtest/gtest.h>

#include "mien/testing/face_scene.h"

namespace mien {
namespace {

using mien_testing::boxOf;
using mien_testing::faceAt;
using mien_testing::FaceFrame;
using mien_testing::ModuleSet;

class LandmarkModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mienbaseStandInReset();
    frame_.draw(face_);
  }
  void TearDown() override { mienbaseStandInReset(); }

  FaceFrame frame_;
  platform::RenderedFace face_ = faceAt(120, 120);
  // Members are built in declaration order, so this stays below frame_, which its constructor
  // takes.
  ModuleSet set_{frame_, 4, mien_testing::defaultConfig()};
};

TEST_F(LandmarkModuleTest, FindsAndVerifiesARenderedFace) {
  ASSERT_TRUE(set_.ok);
  ASSERT_TRUE(mien_testing::trackFace(&set_, frame_, face_, 0, 1));
  // Boxes are fractions of the frame, hence the division. The drift of 3 pixels exceeds the 1
  // pixel tolerance below, so returning the tracked box unchanged would fail.
  set_.tracks[0].box.x += 3.0f / frame_.width;  // the tracked box drifted a little
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), 0);
  EXPECT_FALSE(set_.landmarks.duplicate);
  EXPECT_TRUE(set_.landmarks.found);
  EXPECT_TRUE(set_.landmarks.verified);
  FaceDetection truth = boxOf(face_, frame_);
  EXPECT_NEAR(set_.landmarks.chosen.x * frame_.width, truth.x * frame_.width, 1.0f);
  EXPECT_NEAR(set_.landmarks.chosen.width * frame_.width, truth.width * frame_.width, 1.0f);
  FacePoint truthPoints[4];
  mien_testing::truePoints(truthPoints);
  for (int32_t k = 0; k < 4; ++k) {
    // Points are fractions of the face box, not pixels, so 0.02 is 2 % of its side.
    EXPECT_NEAR(set_.landmarks.points[k].x, truthPoints[k].x, 0.02f) << k;
    EXPECT_NEAR(set_.landmarks.points[k].y, truthPoints[k].y, 0.02f) << k;
  }
  float x = 0, y = 0;
  landmarkEyeMidpoint(set_.landmarks, &x, &y);
  EXPECT_NEAR(x, face_.centerX, 1.5f);
  EXPECT_NEAR(y, face_.centerY - 0.15f * face_.height, 1.5f);
}

TEST_F(LandmarkModuleTest, ChoosesTheFirstCandidateOverlappingByMoreThanSixTenths) {
  ASSERT_TRUE(mien_testing::trackFace(&set_, frame_, face_, 0, 1));
  FaceDetection truth = boxOf(face_, frame_);
  FaceDetection candidates[4] = {truth, truth, truth, truth};
  candidates[0].x += truth.width * 0.5f;  // half over: 0.5
  candidates[1].y += truth.height * 0.45f;  // 0.55
  // Equal boxes 0.3 of a width apart share 0.7 of one box. Divided by their union this would be
  // 0.7 / 1.3 = 0.54 and fail the limit, so the measure is not intersection over union.
  candidates[2].x += truth.width * 0.3f;  // 0.7
  // candidates[3] is the box itself, but comes later.
  mienbaseStandInSetRegionCandidates(candidates, 4);
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), 0);
  // The first match wins, not the best: candidates[3] overlaps fully but loses.
  EXPECT_EQ(set_.landmarks.chosen.x, candidates[2].x);

  mienbaseStandInSetRegionCandidates(candidates, 2);
  // Only the overlaps 0.5 and 0.55 are left, and neither passes.
  EXPECT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), -1);
  mienbaseStandInSetRegionCandidates(candidates, 0);
  EXPECT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), -1);
  // A count above the capacity is read as the capacity.
  mienbaseStandInSetRegionCandidates(candidates, 4);
  mienbaseStandInSetReportedCount(MIENBASE_CALL_DETECT_IN_REGION, 1000);
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), 0);
  EXPECT_EQ(set_.landmarks.chosen.x, candidates[2].x);
}

TEST_F(LandmarkModuleTest, SecondTrackOnOneFaceIsADuplicate) {
  ASSERT_TRUE(mien_testing::trackFace(&set_, frame_, face_, 0, 1));
  ASSERT_TRUE(mien_testing::trackFace(&set_, frame_, face_, 2, 2));
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 2), 0);
  EXPECT_TRUE(set_.landmarks.duplicate);
  // A duplicate is a normal outcome with status 0, but its points do not count as found.
  EXPECT_FALSE(set_.landmarks.found);
  // A lost second track does not make the first one a duplicate.
  set_.tracks[2].state = kTrackLost;
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), 0);
  EXPECT_FALSE(set_.landmarks.duplicate);
}

TEST_F(LandmarkModuleTest, MissingPointsAndRejectedGeometry) {
  ASSERT_TRUE(mien_testing::trackFace(&set_, frame_, face_, 0, 1));
  // One point short of four clears found, yet the update still returns 0.
  mienbaseStandInSetReportedCount(MIENBASE_CALL_LANDMARKS, 3);
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), 0);
  EXPECT_FALSE(set_.landmarks.found);
  EXPECT_FALSE(set_.landmarks.verified);
  // -1 lifts the override, so all points come back and only the verdict is under test.
  mienbaseStandInSetReportedCount(MIENBASE_CALL_LANDMARKS, -1);
  mienbaseStandInForceVerdict(0);
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), 0);
  EXPECT_TRUE(set_.landmarks.found);
  EXPECT_FALSE(set_.landmarks.verified);
  mienbaseStandInForceVerdict(-1);
  // A verification call that fails counts like a rejected face, whereas a failed region detection
  // further down fails the whole update.
  mienbaseStandInFailAfter(MIENBASE_CALL_VERIFY, 0);
  ASSERT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), 0);
  EXPECT_TRUE(set_.landmarks.found);
  EXPECT_FALSE(set_.landmarks.verified);
  mienbaseStandInFailAfter(MIENBASE_CALL_DETECT_IN_REGION, 0);
  EXPECT_EQ(updateTrackLandmarks(&set_.landmarks, frame_.pixels.data(), set_.tracks.data(), 0), -1);
}

TEST_F(LandmarkModuleTest, StartNeedsALandmarkDictionary) {
  LandmarkModule module;
  resetLandmarks(&module);
  MienConfig c = mien_testing::defaultConfig();
  // Dictionaries run from 0 to 5, so 6 is the first value refused; the size function reports this
  // as 0.
  c.landmarkDictionary = 6;
  EXPECT_EQ(landmarkSharedSize(320, 240, 336, c), 0);
  EXPECT_EQ(startLandmarks(&module, set_.block.data(), 320, 240, 336, 4, c), -1);
  c.landmarkDictionary = 0;
  EXPECT_EQ(startLandmarks(&module, set_.block.data(), 320, 240, 336, 4, c), 0);
  // A started module refuses a second start, even with the same arguments.
  EXPECT_EQ(startLandmarks(&module, set_.block.data(), 320, 240, 336, 4, c), -1);
  LandmarkModule idle;
  resetLandmarks(&idle);
  EXPECT_EQ(updateTrackLandmarks(&idle, frame_.pixels.data(), set_.tracks.data(), 0), -1);
}

}  // namespace
}  // namespace mien
