/*
 * Runs the shape module on rendered faces, with the other modules started beside it by ModuleSet.
 * trackFace leaves a fitted track; the tests then redraw the frame, call evaluateShape and look at
 * what became of the track. They cover a moving face, a vanished one and the copying of a frame
 * whose pitch is wider than the picture.
 */
#include "mien/shape_module.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mien/testing/face_scene.h"

namespace mien {
namespace {

using mien_testing::faceAt;
using mien_testing::FaceFrame;
using mien_testing::ModuleSet;

class ShapeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { mienbaseStandInReset(); }
  void TearDown() override { mienbaseStandInReset(); }
};

TEST_F(ShapeModuleTest, FollowsAFaceMovingThreePixelsAFrame) {
  for (int32_t direction = 0; direction < 4; ++direction) {
    FaceFrame frame;
    platform::RenderedFace face = faceAt(160, 120);
    frame.draw(face);
    ModuleSet set(frame, 2, mien_testing::defaultConfig());
    ASSERT_TRUE(set.ok);
    ASSERT_TRUE(mien_testing::trackFace(&set, frame, face, 1, 7));
    // The first evaluation needs the starting picture as its previous frame; without this call it
    // would get zeros.
    shapeFrameEnd(&set.shape, frame.pixels.data());
    // Twelve steps of at most 3 pixels make 36, so the 80 x 104 face stays inside the 320 x 240
    // frame.
    const float dx[4] = {3, -3, 0, 2}, dy[4] = {0, 0, 3, -2};
    FaceTrack& t = set.tracks[1];
    for (int32_t f = 0; f < 12; ++f) {
      face.centerX += dx[direction];
      face.centerY += dy[direction];
      frame.clear();
      frame.draw(face);
      ASSERT_EQ(evaluateShape(&set.shape, frame.pixels.data(), &t), 0) << direction << " " << f;
      shapeFrameEnd(&set.shape, frame.pixels.data());
      EXPECT_NEAR((t.box.x + t.box.width / 2) * frame.width, face.centerX, 2.0f) << f;
      EXPECT_NEAR((t.box.y + t.box.height / 2) * frame.height, face.centerY, 2.0f) << f;
      EXPECT_NEAR(t.shape.word[148] * frame.width, face.centerX, 2.0f) << f;
      EXPECT_EQ(t.missCount, 0);
    }
  }
}

TEST_F(ShapeModuleTest, AFailedEvaluationLeavesTheTrack) {
  FaceFrame frame;
  platform::RenderedFace face = faceAt(160, 120);
  frame.draw(face);
  ModuleSet set(frame, 2, mien_testing::defaultConfig());
  ASSERT_TRUE(mien_testing::trackFace(&set, frame, face, 0, 1));
  FaceTrack& t = set.tracks[0];
  // Not zero, so that a reset of missCount on failure would show in the comparison.
  t.missCount = 3;
  FaceTrack before = t;
  frame.clear();  // the face is gone
  EXPECT_NE(evaluateShape(&set.shape, frame.pixels.data(), &t), 0);
  EXPECT_EQ(std::memcmp(&t, &before, sizeof(t)), 0);
}

TEST_F(ShapeModuleTest, FrameEndCopiesHeightTimesPitchBytes) {
  // With pitch 128 against width 100, the comparison also covers the 28 bytes of a row that lie
  // past the picture.
  FaceFrame frame(100, 60, 128);
  for (size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<uint8_t>(i * 7);
  ModuleSet set(frame, 1, mien_testing::defaultConfig());
  ASSERT_TRUE(set.ok);
  // ModuleSet fills its block with 0xEE, so zeros here come from startShape.
  for (int64_t i = 0; i < 60 * 128; ++i) ASSERT_EQ(set.shape.previousFrame[i], 0) << i;  // zeroed at start
  shapeFrameEnd(&set.shape, frame.pixels.data());
  EXPECT_EQ(std::memcmp(set.shape.previousFrame, frame.pixels.data(), 60 * 128), 0);
  EXPECT_EQ(shapePrivateSize(100, 60, 128), 60 * 128);
  EXPECT_EQ(shapePrivateSize(100, 61, 129), roundUp8(61 * 129));
}

}  // namespace
}  // namespace mien
