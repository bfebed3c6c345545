/*
 * Draws synthetic faces into a grey frame and checks what the library reports about them against
 * the geometry, code and attributes they were drawn with. A shared fixture supplies the frame, one
 * model chunk for each role and a work area sized by the library; each test renders into the
 * frame, then passes pixel positions to the library as fractions of the image. The later stages
 * get a box computed from the drawing, so a detection error cannot spoil their results. Library
 * controls are process-wide state, which is why they are reset before and after each test.
 */
#include "platform/mienbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "platform/face_layout.h"
#include "platform/face_renderer.h"
#include "testing/deadline.h"

namespace platform {
namespace {

// A chunk as libmien carries them: header, then the stand-in's parameters.
std::vector<uint8_t> makeChunk(const char* tag, uint32_t role, uint32_t eighths, uint32_t extra) {
  // Layout: bytes 0..3 tag, 4..7 total size, 8..15 type, 16..31 left zero, and the 32 parameter
  // bytes from 32 on. The tag needs at least four characters, since four are copied whatever its
  // length. The fields are copied in bytewise because a byte vector holds no typed objects.
  std::vector<uint8_t> chunk(256, 0);
  std::memcpy(chunk.data(), tag, 4);
  uint32_t size = static_cast<uint32_t>(chunk.size());
  std::memcpy(chunk.data() + 4, &size, 4);
  std::memcpy(chunk.data() + 8, "PD33    ", 8);
  MienbaseChunkParams params{MIENBASE_CHUNK_MAGIC, role, eighths, extra, 0, {}};
  std::memcpy(chunk.data() + MIENBASE_CHUNK_HEADER_SIZE, &params, sizeof(params));
  return chunk;
}

// The pitch exceeds the width by 32 bytes, so code that steps rows by the width lands on wrong
// pixels and fails here.
constexpr int32_t kWidth = 640, kHeight = 480, kPitch = 672;

class MienbaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mienbaseStandInReset();
    frame_.assign(static_cast<size_t>(kPitch) * kHeight, 0);
    fillFrame(frame_.data(), kWidth, kHeight, kPitch, 50);
    // The chunks are member initialisers, so they exist before SetUp runs and can size the work
    // area. An error result of -1 would become a huge size_t and make assign throw.
    work_.assign(static_cast<size_t>(mienbaseGetDetectWorkSize(kWidth, kHeight, kPitch, face_.data())), 0);
    ASSERT_EQ(mienbaseGetDefaultDetectParams(&params_), 0);
  }
  void TearDown() override { mienbaseStandInReset(); }

  int32_t detect(MienbaseFaceDetection* out, int32_t max, int32_t* count) {
    return mienbaseDetectFaces(frame_.data(), kWidth, kHeight, kPitch, face_.data(), &params_, out,
                               max, count, work_.data(), static_cast<int32_t>(work_.size()));
  }

  // Turns centre and size in pixels into a top left corner and size in fractions. A face centred
  // at 300, 220 and 110 x 140 pixels gives x = 245 / 640 = 0.383, y = 150 / 480 = 0.3125, width
  // 0.172 and height 0.292. Pose and score stay zero.
  MienbaseFaceDetection boxOf(const RenderedFace& f) const {
    MienbaseFaceDetection d{};
    d.x = (f.centerX - f.width / 2) / kWidth;
    d.y = (f.centerY - f.height / 2) / kHeight;
    d.width = f.width / kWidth;
    d.height = f.height / kHeight;
    return d;
  }

  // The two numbers set the work size: 40 eighths are 5 bytes per pixel, plus 4096 bytes.
  std::vector<uint8_t> face_ = makeChunk("FACE", MIENBASE_ROLE_DETECT, 40, 4096);
  std::vector<uint8_t> part_ = makeChunk("PART", MIENBASE_ROLE_LANDMARKS, 1, 8192);
  // Carries the same tag as the landmark chunk, so only the role tells the two apart.
  std::vector<uint8_t> check_ = makeChunk("PART", MIENBASE_ROLE_VERIFY, 0, 0);
  std::vector<uint8_t> feat_ = makeChunk("FEAT", MIENBASE_ROLE_FEATURE, 0, 16384);
  std::vector<uint8_t> attr_ = makeChunk("ATTR", MIENBASE_ROLE_ATTRIBUTES, 2, 2048);
  std::vector<uint8_t> shape_ = makeChunk("SHPM", MIENBASE_ROLE_SHAPE, 8, 1024);
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> work_;
  MienbaseDetectParams params_{};
};

TEST_F(MienbaseTest, FindsRandomFacesWhereTheyWereDrawn) {
  // The fixed seed makes every run draw the same faces, provided the order of the random calls
  // below stays the same.
  crtSrand(7);
  for (int32_t seed = 0; seed < 40; ++seed) {
    fillFrame(frame_.data(), kWidth, kHeight, kPitch, static_cast<uint8_t>(20 + crtRand() % 60));
    // Up to three faces in separate columns, so they never touch.
    std::vector<RenderedFace> faces;
    int32_t n = 1 + crtRand() % 3;
    // Columns are 210 pixels apart with a shift of -10..9, so centres are at least 191 apart while
    // two half widths add up to at most 139. The outermost edges stay within 30..609, inside the
    // image.
    for (int32_t k = 0; k < n; ++k) {
      RenderedFace f;
      f.width = 60.0f + crtRand() % 80;
      f.height = f.width * (1.2f + (crtRand() % 30) / 100.0f);
      f.centerX = 110.0f + 210.0f * k + (crtRand() % 20) - 10.0f;
      // The top edge is at least 5 pixels down and the bottom edge stays above row 475. The
      // greatest height is about 207, so the divisor remains positive.
      f.centerY = f.height / 2 + 5.0f + crtRand() % static_cast<int32_t>(kHeight - f.height - 10);
      f.code = static_cast<uint16_t>(crtRand());
      faces.push_back(f);
      renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
    }
    MienbaseFaceDetection out[8];
    // Starts at an impossible count, so a call that succeeds without writing it is noticed.
    int32_t count = -1;
    ASSERT_EQ(detect(out, 8, &count), 0);
    ASSERT_EQ(count, n) << "seed " << seed;
    // Boxes may come in any order, so each drawn face searches them all. With equal counts and
    // faces this far apart, one box cannot match two faces.
    for (const RenderedFace& f : faces) {
      bool matched = false;
      for (int32_t i = 0; i < count; ++i) {
        float cx = (out[i].x + out[i].width / 2) * kWidth, cy = (out[i].y + out[i].height / 2) * kHeight;
        if (std::fabs(cx - f.centerX) < 1.5f && std::fabs(cy - f.centerY) < 1.5f &&
            std::fabs(out[i].width * kWidth - f.width) < 2.0f) {
          matched = true;
        }
      }
      EXPECT_TRUE(matched) << "seed " << seed << " face at " << f.centerX << "," << f.centerY;
    }
  }
}

TEST_F(MienbaseTest, IgnoresBrightShapesWithoutEyes) {
  for (int32_t y = 100; y < 200; ++y) std::memset(&frame_[y * kPitch + 50], 220, 80);  // a block
  RenderedFace blank;
  blank.centerX = 400;
  blank.centerY = 240;
  renderFace(frame_.data(), kWidth, kHeight, kPitch, blank);
  // Paint the eyes over: an ellipse without eyes is no face.
  for (int32_t y = 190; y < 230; ++y) {
    // Only dark pixels are raised, leaving the bright part of the ellipse as drawn.
    for (int32_t x = 360; x < 440; ++x) {
      if (frame_[y * kPitch + x] < 100) frame_[y * kPitch + x] = 200;
    }
  }
  MienbaseFaceDetection out[4];
  int32_t count = -1;
  ASSERT_EQ(detect(out, 4, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(MienbaseTest, LandmarksLieOnTheDrawnPartsAndVerify) {
  RenderedFace f;
  f.centerX = 300;
  f.centerY = 220;
  f.width = 110;
  f.height = 140;
  renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
  MienbaseFaceDetection box = boxOf(f);
  std::vector<uint8_t> work(static_cast<size_t>(mienbaseGetLandmarkWorkSize(kWidth, kHeight, kPitch, part_.data())));
  MienbasePoint points[4];
  int32_t count = 0;
  ASSERT_EQ(mienbaseEstimateLandmarks(frame_.data(), kWidth, kHeight, kPitch, part_.data(), 1, 1,
                                      &box, points, 4, &count, work.data(),
                                      static_cast<int32_t>(work.size())),
            0);
  ASSERT_EQ(count, 4);
  // Fractions of the face box, not of the image: the left eye at 0.30 of a 110 pixel box starting
  // at 245 lies at pixel 278. The tolerance of 0.02 is then about 2 pixels.
  const float truth[4][2] = {{0.30f, 0.35f}, {0.70f, 0.35f}, {0.50f, 0.48f}, {0.50f, 0.84f}};
  for (int32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(points[k].id, k + 1);
    EXPECT_NEAR(points[k].x, truth[k][0], 0.02f) << k;
    EXPECT_NEAR(points[k].y, truth[k][1], 0.02f) << k;
  }
  // Neither valid verdict, so the check below also proves that the call wrote it.
  uint8_t verdict = 9;
  ASSERT_EQ(mienbaseVerifyLandmarks(&box, points, 4, check_.data(), &verdict), 0);
  EXPECT_EQ(verdict, 1);
  // Only the x values change places; the ids keep their order, so point 1, the left eye, now lies
  // right of point 2.
  std::swap(points[0].x, points[1].x);  // eyes crossed
  ASSERT_EQ(mienbaseVerifyLandmarks(&box, points, 4, check_.data(), &verdict), 0);
  EXPECT_EQ(verdict, 0);
  // The verification chunk is not the estimation chunk.
  EXPECT_EQ(mienbaseVerifyLandmarks(&box, points, 4, part_.data(), &verdict), -1);
}

TEST_F(MienbaseTest, CodeBitsScoreSixAndAQuarterPointsEach) {
  RenderedFace f;
  f.centerX = 320;
  f.centerY = 240;
  f.code = 0xA5C3;
  std::vector<uint8_t> work(16384);
  MienbaseFaceDetection box = boxOf(f);
  // Points are given at their drawn places, so the feature test does not depend on landmark
  // estimation.
  MienbasePoint points[4] = {{1, 0.3f, 0.35f, 100}, {2, 0.7f, 0.35f, 100}, {3, 0.5f, 0.48f, 100}, {4, 0.5f, 0.84f, 100}};
  // Redraws the whole frame for each code, since cells of the previous face would otherwise
  // remain. It captures the face and box by reference; the box stays valid because only the code
  // changes. ASSERT_EQ needs a lambda that returns void.
  auto featureOf = [&](uint16_t code, MienbaseSample1024* sample) {
    fillFrame(frame_.data(), kWidth, kHeight, kPitch, 50);
    f.code = code;
    renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
    ASSERT_EQ(mienbaseExtractFeature(frame_.data(), kWidth, kHeight, kPitch, feat_.data(), &box,
                                     points, 4, nullptr, 0, sample->feature, work.data(), 16384),
              0);
  };
  MienbaseSample1024 base{};
  featureOf(0xA5C3, &base);
  // Checks the first byte of each 64-byte run. The low digit 3 is binary 0011, so bytes 0 and 64
  // are 0xFF while 128 and 192 are 0.
  for (int32_t bit = 0; bit < 16; ++bit) {
    EXPECT_EQ(base.feature[64 * bit], ((0xA5C3 >> bit) & 1) ? 0xFF : 0x00) << bit;
  }
  // Each code bit changes 64 bytes, or 512 feature bits. For k = 3 that is 1536 bits: 100 - 25 x
  // 1536 / 2048 = 81.25. Multiples of 6.25 are exact in a float, so plain equality works, down to
  // 0 at k = 16.
  for (int32_t k = 0; k <= 16; ++k) {
    MienbaseSample1024 other{};
    featureOf(flipCodeBits(0xA5C3, k), &other);
    float score = -1.0f;
    int32_t index = -1;
    ASSERT_EQ(mienbaseMatchFeature1024(base.feature, &other, 1, feat_.data(), &score, &index, 0), 0);
    EXPECT_EQ(score, 100.0f - 6.25f * k) << k;
    EXPECT_EQ(index, 0);
  }
}

TEST_F(MienbaseTest, ReadsBackTheDrawnAttributes) {
  RenderedFace f;
  f.centerX = 200;
  f.centerY = 200;
  for (int32_t k = 0; k < 8; ++k) f.attributes[k] = 0.13f * k;
  renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
  MienbaseFaceDetection box = boxOf(f);
  MienbasePoint points[4]{};
  MienbaseAttributePair pairs[8];
  int32_t count = 0;
  // Too small on purpose: 640 x 480 x 2 / 8 + 2048 asks for 78848 bytes.
  std::vector<uint8_t> work(8192);
  ASSERT_EQ(mienbaseEstimateAttributes(frame_.data(), kWidth, kHeight, kPitch, attr_.data(), &box,
                                       points, 4, pairs, 8, &count, work.data(), 8192),
            -1);  // the work area is below the attribute formula at 640 x 480
  work.resize(static_cast<size_t>(mienbaseGetAttributeWorkSize(kWidth, kHeight, kPitch, attr_.data())));
  ASSERT_EQ(mienbaseEstimateAttributes(frame_.data(), kWidth, kHeight, kPitch, attr_.data(), &box,
                                       points, 4, pairs, 8, &count, work.data(),
                                       static_cast<int32_t>(work.size())),
            0);
  ASSERT_EQ(count, 8);
  for (int32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(pairs[k].id, k + 1);
    // The tolerance is far below one hundredth, so the value must come back as the very hundredth
    // drawn: k = 7 expects 0.91.
    EXPECT_NEAR(pairs[k].value, std::round(13.0f * k) / 100.0f, 1e-6f) << k;
  }
}

TEST_F(MienbaseTest, ShapeFollowsAMovingFaceAndFailsOnceItLeaves) {
  RenderedFace f;
  f.centerX = 300;
  f.centerY = 240;
  renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
  MienbaseFaceDetection box = boxOf(f);
  MienbasePoint points[4] = {{1, 0.3f, 0.35f, 100}, {2, 0.7f, 0.35f, 100}, {3, 0.5f, 0.48f, 100}, {4, 0.5f, 0.84f, 100}};
  std::vector<uint8_t> work(static_cast<size_t>(
      mienbaseGetShapeWorkSize(kWidth, kHeight, kPitch, shape_.data(), kWidth, kHeight, 1)));
  int32_t workSize = static_cast<int32_t>(work.size());
  // Carries the tracking from call to call: the fit fills it, then each evaluation reads and
  // updates it, so the fit has to come first.
  MienbaseShapeState state{};
  ASSERT_EQ(mienbaseFitShape(frame_.data(), kWidth, kHeight, kPitch, shape_.data(), &state, 52.0f,
                             &box, points, 4, work.data(), workSize),
            0);
  EXPECT_FLOAT_EQ(state.word[148] * kWidth, 300.0f);
  std::vector<uint8_t> previous = frame_;
  int32_t frame = 0;
  bool failed = false;
  // The cap only guards against a tracker that never fails: at 3 pixels a frame the face would
  // have left the 640 pixel image long before 200 frames.
  for (; frame < 200 && !failed; ++frame) {
    f.centerX += 3.0f;
    fillFrame(frame_.data(), kWidth, kHeight, kPitch, 50);
    renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
    int32_t status = mienbaseEvaluateShape(frame_.data(), previous.data(), kWidth, kHeight, kPitch,
                                           shape_.data(), 52.0f, &state, work.data(), workSize);
    if (status != 0) {
      failed = true;
      break;
    }
    if (f.centerX + f.width / 2 <= kWidth) {  // exact while the whole face is in view
      EXPECT_NEAR(state.word[148] * kWidth, f.centerX, 1.0f) << frame;
      EXPECT_NEAR(state.word[149] * kHeight, f.centerY, 1.0f) << frame;
      // Word 140 is the x of the first point, the left eye. It is drawn at 0.30 of the box and the
      // centre is at 0.50, hence 0.2 widths to the left.
      EXPECT_NEAR(state.word[140] * kWidth, f.centerX - 0.2f * f.width, 1.0f) << frame;
    }
    // Must follow the evaluation, which needs the frame from before the move.
    previous = frame_;
  }
  ASSERT_TRUE(failed);
  // It failed while part of the face was still in the image, not before.
  EXPECT_GT(f.centerX + f.width / 2, kWidth);
  // The left edge is still inside, so the failure came before the face had vanished completely.
  EXPECT_LT(f.centerX - f.width / 2, kWidth);
}

TEST_F(MienbaseTest, RefusesBadArguments) {
  MienbaseFaceDetection out[4];
  int32_t count = 0;
  EXPECT_EQ(mienbaseDetectFaces(frame_.data(), kWidth, kHeight, kPitch, part_.data(), &params_, out,
                                4, &count, work_.data(), static_cast<int32_t>(work_.size())),
            -1);  // a landmark chunk is no detection dictionary
  // One byte below the required size must already be refused.
  EXPECT_EQ(mienbaseDetectFaces(frame_.data(), kWidth, kHeight, kPitch, face_.data(), &params_, out,
                                4, &count, work_.data(), static_cast<int32_t>(work_.size()) - 1),
            -1);
  EXPECT_EQ(mienbaseDetectFaces(frame_.data(), 0, kHeight, kPitch, face_.data(), &params_, out, 4,
                                &count, work_.data(), static_cast<int32_t>(work_.size())),
            -1);
  // Ordered comparisons with NaN are false, so a check written as "x < 0 or x > 1" would let this
  // box through.
  MienbaseFaceDetection nan{};
  nan.x = std::numeric_limits<float>::quiet_NaN();
  nan.width = nan.height = 0.1f;
  EXPECT_EQ(mienbaseDetectFacesInRegion(frame_.data(), kWidth, kHeight, kPitch, face_.data(), 2,
                                        0.841f, 2.0f, 0.0f, 0.3f, 2, &nan, 1, out, 4, &count,
                                        work_.data(), static_cast<int32_t>(work_.size())),
            -1);
  // Finite, yet far beyond the range of int32_t; converting it to a pixel position would be
  // undefined, so it has to be refused first.
  MienbaseFaceDetection far{1e30f, 0.1f, 0.2f, 0.2f, {}, 0};
  MienbasePoint points[4];
  std::vector<uint8_t> work(1 << 20);
  EXPECT_EQ(mienbaseEstimateLandmarks(frame_.data(), kWidth, kHeight, kPitch, part_.data(), 1, 1, &far,
                                      points, 4, &count, work.data(), 1 << 20),
            -1);
  EXPECT_EQ(mienbaseGetDetectWorkSize(kWidth, kHeight, kWidth - 1, face_.data()), -1);
  // 2^30 pixels at 5 bytes each exceed what an int32_t can return, so the size must come back as
  // -1 and not wrapped.
  EXPECT_EQ(mienbaseGetDetectWorkSize(1 << 15, 1 << 15, 1 << 15, face_.data()), -1);
}

TEST_F(MienbaseTest, WorkSizesAreFormulasOfTheImageAndTheChunk) {
  EXPECT_EQ(mienbaseGetDetectWorkSize(640, 480, 640, face_.data()), 640 * 480 * 5 + 4096);
  EXPECT_EQ(mienbaseGetLandmarkWorkSize(640, 480, 640, part_.data()), 640 * 480 / 8 + 8192);
  EXPECT_EQ(mienbaseGetShapeWorkSize(640, 480, 640, shape_.data(), 640, 480, 1), 640 * 480 + 1024);
  // Zero eighths per pixel leave only the fixed part, whatever the image size.
  EXPECT_EQ(mienbaseGetFeatureWorkSize(640, 480, 640, feat_.data()), 16384);
  EXPECT_EQ(mienbaseGetAttributeWorkSize(640, 480, 640, face_.data()), -1);
}

TEST_F(MienbaseTest, ControlsFailReportAndForce) {
  RenderedFace f;
  f.centerX = 200;
  f.centerY = 200;
  renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
  MienbaseFaceDetection out[4];
  int32_t count = 0;
  // Two calls succeed, then failures continue until the plan is cancelled. The counter includes
  // the failed calls: four under the plan and one after it make 5.
  mienbaseStandInFailAfter(MIENBASE_CALL_DETECT, 2);
  EXPECT_EQ(detect(out, 4, &count), 0);
  EXPECT_EQ(detect(out, 4, &count), 0);
  EXPECT_EQ(detect(out, 4, &count), -1);
  EXPECT_EQ(detect(out, 4, &count), -1);
  mienbaseStandInFailAfter(MIENBASE_CALL_DETECT, -1);
  EXPECT_EQ(detect(out, 4, &count), 0);
  EXPECT_EQ(mienbaseStandInCallCount(MIENBASE_CALL_DETECT), 5u);

  // The reported count can exceed the four boxes the array holds, so it must not be used to index
  // the array here.
  mienbaseStandInSetReportedCount(MIENBASE_CALL_DETECT, 1000);
  EXPECT_EQ(detect(out, 4, &count), 0);
  EXPECT_EQ(count, 1000);
  MienbaseFaceDetection bad{};
  bad.width = std::numeric_limits<float>::infinity();
  mienbaseStandInSetDetectionBox(0, bad);
  EXPECT_EQ(detect(out, 4, &count), 0);
  EXPECT_TRUE(std::isinf(out[0].width));

  // These points would pass on their own, and the verdict starts at 1, so a 0 can only come from
  // the control.
  mienbaseStandInForceVerdict(0);
  MienbasePoint points[4] = {{1, 0.3f, 0.35f, 100}, {2, 0.7f, 0.35f, 100}, {3, 0.5f, 0.48f, 100}, {4, 0.5f, 0.84f, 100}};
  uint8_t verdict = 1;
  MienbaseFaceDetection box = boxOf(f);
  ASSERT_EQ(mienbaseVerifyLandmarks(&box, points, 4, check_.data(), &verdict), 0);
  EXPECT_EQ(verdict, 0);

  // Two all-zero features are identical and would score 100 without the control. NaN never equals
  // itself, hence isnan.
  mienbaseStandInForceScore(1, std::numeric_limits<float>::quiet_NaN());
  MienbaseSample1024 a{}, b{};
  float score = 0;
  int32_t index = 0;
  ASSERT_EQ(mienbaseMatchFeature1024(a.feature, &b, 1, feat_.data(), &score, &index, 0), 0);
  EXPECT_TRUE(std::isnan(score));
}

TEST_F(MienbaseTest, LatchHoldsDetectionsUntilReleased) {
  testing_support::Deadline deadline(std::chrono::seconds(20), "latch");
  // The latch has to be held before the thread starts, or the detection could run through before
  // it closes.
  mienbaseStandInHoldDetections(1);
  std::atomic<bool> done{false};
  // The detector uses the fixture's frame and work area, so the main thread leaves both alone
  // until the join.
  std::thread detector([&] {
    MienbaseFaceDetection out[4];
    int32_t count = 0;
    EXPECT_EQ(detect(out, 4, &count), 0);
    done = true;
  });
  ASSERT_TRUE(testing_support::eventually([] { return mienbaseStandInDetectionsWaiting() == 1; }));
  // The detection is already known to be waiting; the pause gives one that slipped through time to
  // set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  mienbaseStandInHoldDetections(0);
  detector.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(mienbaseStandInDetectionsWaiting(), 0);
}

}  // namespace
}  // namespace platform
