// libmien through its shared library: the header from C, and one round of
// init, track, detect and term on rendered faces.
#include "mien/mien.h"

#include <gtest/gtest.h>

#include <vector>

#include "mien/testing/tracker_scene.h"

extern "C" int mienHeaderCheckFromC(void);

namespace {

using mien_testing::faceAt;
using mien_testing::TrackerScene;

TEST(MienApiTest, TheHeaderCompilesAsC) { EXPECT_EQ(mienHeaderCheckFromC(), 32); }

TEST(MienApiTest, InitTrackDetectTermRound) {
  mienbaseStandInReset();
  TrackerScene s(320, 240, 4);
  ASSERT_EQ(s.init(), 0);
  platform::RenderedFace face = faceAt(120, 120, 0x2468);
  std::vector<uint8_t> area = mien_testing::userAreaOfCode(0x2468);
  ASSERT_EQ(mienRegisterUser(3, area.data(), 16640, s.ctx()), 0);
  EXPECT_EQ(mienDetect(s.mutex(), s.ctx()), 0);  // nothing handed over yet
  for (int32_t f = 0; f < 10; ++f) {
    face.centerX += 2;
    ASSERT_EQ(s.step({face}), 0);
  }
  FaceResult r = s.result(1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.userId, 3);
  EXPECT_NEAR(r.centerX, face.centerX, 2.0f);
  EXPECT_EQ(mienGetUserFaceId(3, s.ctx()), 1);
  PxMutex other;
  EXPECT_EQ(mienDetect(&other, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienDetect(s.mutex(), s.ctx()), MIEN_ERROR_NO_NEW_FRAME);  // detected after the last frame
  ASSERT_EQ(mienTerm(s.ctx()), 0);
  EXPECT_EQ(mienDetect(s.mutex(), s.ctx()), MIEN_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mienTrack(s.frame.pixels.data(), s.ctx()), MIEN_ERROR_NOT_INITIALIZED);
}

}  // namespace
