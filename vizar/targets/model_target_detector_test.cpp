#include "vizar/targets/model_target_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/pose_scene.h"
#include "testing/recognition_scene.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/vector_distance.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/testing/rendered_recognition.h"
#include "vizar/targets/testing/trained_target.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

constexpr int kW = 64, kH = 48;  // model image
constexpr int kFrameW = 640, kFrameH = 480;
constexpr int kS = 7;  // one fern of seven tests: class c answers code c

// Neighbours of the 3 x 3 patch each test compares with the centre (4).
constexpr uint32_t kNeighbours[kS] = {0, 1, 2, 3, 5, 6, 7};

// A model whose classifier is planted: keypoint k sits on a 10 x 10 grid of
// the model image and its class answers the one fern's code k.
void plantModel(TargetModel& m, int K) {
  m.release();
  m.header = hookNew<ModelHeader>();
  ModelHeader::init(*m.header);
  ModelHeader& h = *m.header;
  h.keypointCount_ = K;
  h.fernCount_ = 1;
  h.testsPerFern_ = kS;
  h.patchRadius_ = 1;
  h.modelWidth_ = kW;
  h.modelHeight_ = kH;
  h.detModelWidth_ = kW;
  h.detModelHeight_ = kH;
  h.physicalWidth_ = 1.0f;
  h.trackingPositionCount_ = 30;
  h.gridLevelCount_ = 3;
  m.keypoints = allocZeroedArray<ModelKeypoint>(K);
  for (int k = 0; k < K; ++k)
    m.keypoints[k] = {3.0f + 6.2f * (k % 10), 2.0f + 4.6f * (k / 10), 10.0f, 0.0f, k};
  m.comparisonFirst = allocZeroedArray<uint32_t>(kS);
  m.comparisonSecond = allocZeroedArray<uint32_t>(kS);
  for (int t = 0; t < kS; ++t) {
    m.comparisonFirst[t] = 4;
    m.comparisonSecond[t] = kNeighbours[t];
  }
  const int records = 1 << kS;
  m.histograms = allocZeroedArray<SparseHistogram*>(records);
  uint8_t* block = allocZeroedArray<uint8_t>(2 * records + 2 * K);
  uint8_t* at = block;
  for (int c = 0; c < records; ++c) {
    auto* r = reinterpret_cast<SparseHistogram*>(at);
    m.histograms[c] = r;
    r->num = c < K ? 1 : 0;
    if (c < K) r->entries()[0] = {static_cast<uint8_t>(c), 20};
    at += 2 + 2 * r->num;
  }
  const auto picture = testing_support::makeTexturedPicture(kW, kH, 3);
  m.modelImage = allocZeroedArray<uint8_t>(kW * kH);
  std::memcpy(m.modelImage, picture.data(), kW * kH);
  m.pyramid = hookNew<ModelPyramid>();
  m.pyramid->build(m.modelImage, kW, kH, 4);
  m.trackingPositions = allocZeroedArray<int32_t>(60);
  for (int p = 0; p < 30; ++p) {
    m.trackingPositions[2 * p] = 8 + 8 * (p % 6);
    m.trackingPositions[2 * p + 1] = 6 + 7 * (p / 6);
  }
  m.gridLevelCounts = allocZeroedArray<uint32_t>(3);
  m.gridLevelCounts[0] = m.gridLevelCounts[1] = m.gridLevelCounts[2] = 10;
}

// The camera 2.5 widths in front of the target, looking along +z.
struct Scene {
  Scene() {
    const float k[12] = {800, 0, 320, 0, 0, 800, 240, 0, 0, 0, 1, 0};
    std::memcpy(K.K.m, k, sizeof k);
    EXPECT_TRUE(pyramid.allocate(kFrameW, kFrameH, 1));
    clear();
  }
  void clear() {
    std::memset(pyramid.levels[0]->data, 128, kFrameW * kFrameH);
    keypoints.clear();
  }
  // Where target point X appears.
  static Point2f project(const float X[3]) {
    return {800.0f * X[0] / 2.5f + 320.0f, 800.0f * X[1] / 2.5f + 240.0f};
  }
  // Paints the pattern of code c around (x, y) and adds the keypoint.
  void plant(const ModelTargetDetector& d, int cls) {
    const Point2f p = project(d.keypointObjectPoints.row(cls));
    const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
    uint8_t* img = pyramid.levels[0]->data;
    for (int t = 0; t < kS; ++t) {
      const bool bit = (cls >> (kS - 1 - t)) & 1;
      const int o = static_cast<int>(kNeighbours[t]);
      img[(y + o / 3 - 1) * kFrameW + x + o % 3 - 1] = bit ? 150 : 50;
    }
    img[y * kFrameW + x] = 100;
    img[(y + 1) * kFrameW + x + 1] = 100;
    keypoints.push_back({static_cast<float>(x), static_cast<float>(y), 0.0f, 0.0f, -1});
  }
  bool estimate(ModelTargetDetector& d, float corners[8]) {
    float t[3];
    PaddedMatrix3 R;
    return d.estimateInitialPose(&K, t, &R, corners, &pyramid, keypoints.data(),
                                 static_cast<int32_t>(keypoints.size()), 9.0f, 50.0f, 3);
  }
  CameraIntrinsics K;
  FramePyramid pyramid;
  std::vector<BlobKeypoint> keypoints;
};

TEST(ModelTargetDetector, BindsTargetPointsInPhysicalUnits) {
  TargetModel m;
  plantModel(m, 100);
  m.header->physicalWidth_ = 0.2f;
  m.keypoints[7].scl = 1.0f;
  ModelTargetDetector d;
  ASSERT_TRUE(d.bindModel(5, &m));
  EXPECT_EQ(d.model, &m);
  EXPECT_EQ(d.modelIndex, 5u);
  EXPECT_EQ(d.keypointCount, 100u);
  // Width 0.2, height 0.2 x 48 / 64 = 0.15, origin at the centre, y up.
  EXPECT_FLOAT_EQ(d.cornerObjectPoints[0][0], -0.1f);
  EXPECT_FLOAT_EQ(d.cornerObjectPoints[0][1], 0.075f);
  EXPECT_FLOAT_EQ(d.cornerObjectPoints[2][0], 0.1f);
  EXPECT_FLOAT_EQ(d.cornerObjectPoints[2][1], -0.075f);
  EXPECT_FLOAT_EQ(d.keypointObjectPoints.at(0, 0), 0.2f * 3.0f / 64.0f - 0.1f);
  EXPECT_FLOAT_EQ(d.keypointObjectPoints.at(0, 1), 0.075f - 0.15f * 2.0f / 48.0f);
  // A level-1 keypoint counts twice its coordinates.
  const ModelKeypoint& k7 = m.keypoints[7];
  EXPECT_FLOAT_EQ(d.keypointObjectPoints.at(7, 0), 0.2f * (2.0f * k7.u / 64.0f) - 0.1f);
  EXPECT_EQ(d.keypointObjectPoints.at(7, 2), 0.0f);
  EXPECT_EQ(d.verificationBuffer, nullptr);
}

TEST(ModelTargetDetector, RefusesModelsItCannotUse) {
  struct Row {
    const char* what;
    void (*spoil)(TargetModel&);
  };
  const Row rows[] = {
      {"physical width 0", [](TargetModel& m) { m.header->physicalWidth_ = 0.0f; }},
      {"negative width", [](TargetModel& m) { m.header->physicalWidth_ = -1.0f; }},
      {"NaN width", [](TargetModel& m) { m.header->physicalWidth_ = NAN; }},
      {"infinite width", [](TargetModel& m) { m.header->physicalWidth_ = INFINITY; }},
      {"model width 0", [](TargetModel& m) { m.header->modelWidth_ = 0; }},
      {"model height 0", [](TargetModel& m) { m.header->modelHeight_ = 0; }},
      {"detection width 0", [](TargetModel& m) { m.header->detModelWidth_ = 0; }},
      {"detection height 0", [](TargetModel& m) { m.header->detModelHeight_ = 0; }},
      {"257 classes", [](TargetModel& m) { m.header->keypointCount_ = 257; }},
      {"65 ferns", [](TargetModel& m) { m.header->fernCount_ = 65; }},
      {"keypoint level 4", [](TargetModel& m) { m.keypoints[3].scl = 4.0f; }},
      {"keypoint level 0.5", [](TargetModel& m) { m.keypoints[3].scl = 0.5f; }},
      {"no grid levels", [](TargetModel& m) { m.header->gridLevelCount_ = 0; }},
      {"region as wide as the model",
       [](TargetModel& m) {
         m.header->verificationEnabled_ = 1;
         const int32_t r[4] = {0, 2, kW, 20};
         std::memcpy(m.header->verificationRegion_, r, sizeof r);
       }},
      {"region as high as the model",
       [](TargetModel& m) {
         m.header->verificationEnabled_ = 1;
         const int32_t r[4] = {2, 0, 20, kH};
         std::memcpy(m.header->verificationRegion_, r, sizeof r);
       }},
      {"empty region",
       [](TargetModel& m) {
         m.header->verificationEnabled_ = 1;
         const int32_t r[4] = {20, 2, 20, 10};
         std::memcpy(m.header->verificationRegion_, r, sizeof r);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TargetModel m;
    plantModel(m, 100);
    ModelTargetDetector d;
    ASSERT_TRUE(d.bindModel(0, &m));
    row.spoil(m);
    EXPECT_FALSE(d.bindModel(0, &m));
    EXPECT_EQ(d.model, nullptr) << "left unbound";
    Scene scene;
    float corners[8];
    EXPECT_FALSE(scene.estimate(d, corners));
  }
  ModelTargetDetector d;
  EXPECT_FALSE(d.bindModel(0, nullptr));
}

TEST(ModelTargetDetector, NeedsFourMatchesBeforeAnyRandomDraw) {
  TargetModel m;
  plantModel(m, 100);
  ModelTargetDetector d;
  ASSERT_TRUE(d.bindModel(0, &m));
  Scene scene;
  for (int c : {3, 41, 77}) scene.plant(d, c);
  float corners[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  platform::crtSrand(12);
  const int32_t first = platform::crtRand();
  platform::crtSrand(12);
  EXPECT_FALSE(scene.estimate(d, corners));
  EXPECT_EQ(platform::crtRand(), first) << "no RANSAC draw";
  EXPECT_EQ(corners[0], 1.0f);
  for (int i = 0; i < 3; ++i) EXPECT_GE(scene.keypoints[i].fernClass, 0) << "all three classified";
}

TEST(ModelTargetDetector, NeedsATenthOfTheKeypointsAsInliers) {
  TargetModel m;
  plantModel(m, 100);
  ModelTargetDetector d;
  ASSERT_TRUE(d.bindModel(0, &m));
  Scene scene;
  // Spread over the target, no three in a line.
  const int classes[10] = {0, 13, 26, 39, 42, 55, 68, 71, 84, 97};
  for (int c = 0; c < 9; ++c) scene.plant(d, classes[c]);
  float corners[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  float t[3] = {5, 5, 5};
  PaddedMatrix3 R;
  platform::crtSrand(3);
  EXPECT_FALSE(d.estimateInitialPose(&scene.K, t, &R, corners, &scene.pyramid,
                                     scene.keypoints.data(), 9, 9.0f, 50.0f, 3));
  for (float c : corners) EXPECT_EQ(c, 0.0f);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[2], 0.0f);

  // The same nine are enough for a model of 90 keypoints.
  {
    TargetModel m90;
    plantModel(m90, 90);
    ModelTargetDetector d90;
    ASSERT_TRUE(d90.bindModel(0, &m90));
    platform::crtSrand(3);
    EXPECT_TRUE(d90.estimateInitialPose(&scene.K, t, &R, corners, &scene.pyramid,
                                        scene.keypoints.data(), 9, 9.0f, 50.0f, 3));
  }

  scene.plant(d, classes[9]);  // the tenth
  platform::crtSrand(3);
  ASSERT_TRUE(d.estimateInitialPose(&scene.K, t, &R, corners, &scene.pyramid,
                                    scene.keypoints.data(), 10, 9.0f, 50.0f, 3));
  // The corners of the 1 x 0.75 target seen from 2.5 widths.
  const float expected[8] = {160, 360, 480, 360, 480, 120, 160, 120};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(corners[i], expected[i], 2.0f) << i;
  EXPECT_NEAR(t[2], -2.5f, 0.05f);

  // Later frames allocate nothing.
  CountingAllocator alloc;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(d.estimateInitialPose(&scene.K, t, &R, corners, &scene.pyramid,
                                      scene.keypoints.data(), 10, 9.0f, 50.0f, 3));
  }
  EXPECT_EQ(alloc.allocations(), 0);

  // A corner behind the camera has no position: refused, no report.
  d.cornerObjectPoints[2][2] = -5.0f;
  EXPECT_FALSE(d.estimateInitialPose(&scene.K, t, &R, corners, &scene.pyramid,
                                     scene.keypoints.data(), 10, 9.0f, 50.0f, 3));
  for (float c : corners) EXPECT_EQ(c, 0.0f);
  // Nor does one whose position overflows (a physical width near FLT_MAX).
  d.cornerObjectPoints[2][2] = 0.0f;
  d.cornerObjectPoints[1][0] = 3e38f;
  d.cornerObjectPoints[1][1] = 3e38f;
  EXPECT_FALSE(d.estimateInitialPose(&scene.K, t, &R, corners, &scene.pyramid,
                                     scene.keypoints.data(), 10, 9.0f, 50.0f, 3));
  for (float c : corners) EXPECT_EQ(c, 0.0f);
}

TEST(ModelTargetDetector, APoseOnlyItsOwnSampleSupportsIsRefused) {
  // Thirty keypoints ask a tenth, three inliers; but three points fit some
  // pose whatever they are, so it takes a fourth inlier to show one.
  TargetModel m;
  plantModel(m, 30);
  ModelTargetDetector d;
  ASSERT_TRUE(d.bindModel(0, &m));
  Scene scene;
  for (int c : {0, 13, 22, 27}) scene.plant(d, c);
  float* moved = d.keypointObjectPoints.row(27);
  moved[0] += 1.5f;  // hundreds of pixels from where the others' pose puts it
  moved[1] -= 1.0f;
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    float corners[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    platform::crtSrand(seed);
    EXPECT_FALSE(scene.estimate(d, corners)) << seed;
  }
}

PaddedMatrix3 identityH() {
  PaddedMatrix3 H = {};
  H.at(0, 0) = H.at(1, 1) = H.at(2, 2) = 1.0f;
  return H;
}

TEST(ModelTargetDetector, VerifiesTheRegionThroughTheHomography) {
  TargetModel m;
  plantModel(m, 100);
  ModelTargetDetector d;
  ASSERT_TRUE(d.bindModel(0, &m));
  std::vector<uint8_t> frame(kW * kH);
  for (int i = 0; i < kW * kH; ++i) frame[i] = static_cast<uint8_t>(255 - m.modelImage[i]);
  const PaddedMatrix3 H = identityH();
  // Verification off: true, score 1.
  EXPECT_TRUE(d.verify(frame.data(), kW, kH, &H));
  EXPECT_EQ(d.verificationScore, 1.0f);

  // On, with the default threshold -1: the inverted picture scores -1 and passes.
  m.header->verificationEnabled_ = 1;
  const int32_t odd[4] = {11, 9, 16, 14};
  std::memcpy(m.header->verificationRegion_, odd, sizeof odd);
  ASSERT_TRUE(d.bindModel(0, &m));
  ASSERT_NE(d.verificationBuffer, nullptr);
  EXPECT_TRUE(d.verify(frame.data(), kW, kH, &H));
  EXPECT_NEAR(d.verificationScore, -1.0f, 1e-6f);
  m.header->verificationThreshold_ = 0.5f;
  EXPECT_FALSE(d.verify(frame.data(), kW, kH, &H));
  EXPECT_TRUE(d.verify(m.modelImage, kW, kH, &H));
  EXPECT_NEAR(d.verificationScore, 1.0f, 1e-6f);

  // A region reaching the model's right edge cannot be compared: false, and
  // the previous score does not stand in.
  const int32_t edge[4] = {5, 5, kW, 20};
  std::memcpy(m.header->verificationRegion_, edge, sizeof edge);
  ASSERT_TRUE(d.bindModel(0, &m));
  d.verificationScore = 0.9f;
  EXPECT_FALSE(d.verify(m.modelImage, kW, kH, &H));
  EXPECT_EQ(d.verificationScore, 0.9f);
}

TEST(ModelTargetDetector, RegionNccRefusesRegionsOutsideTheModel) {
  const auto model = testing_support::makeTexturedPicture(kW, kH, 8);
  const float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct Row {
    int32_t x0, y0, x1, y1;
    bool ok;
  };
  const Row rows[] = {
      {0, 0, kW - 1, kH - 1, true}, {10, 10, 21, 21, true},  {0, 0, kW, 10, false},
      {0, 0, 10, kH, false},        {-1, 0, 10, 10, false},  {0, -1, 10, 10, false},
      {10, 10, 10, 20, false},      {10, 20, 20, 10, false}, {INT32_MIN, 0, 10, 10, false},
      {0, 0, INT32_MAX, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.x0 << ", " << row.y0 << ", " << row.x1 << ", " << row.y1);
    float score = 7.0f;
    EXPECT_EQ(regionNcc(model.data(), kW, kH, model.data(), kW, kH, row.x0, row.y0, row.x1, row.y1,
                        H, &score, nullptr),
              row.ok);
    if (row.ok) {
      EXPECT_NEAR(score, 1.0f, 1e-5f) << "the model seen through the identity";
    } else {
      EXPECT_EQ(score, 7.0f);
    }
  }
  // An even side samples the frame one pixel right of (and below) the
  // region's own start.
  {
    float score = 0.0f;
    ASSERT_TRUE(
        regionNcc(model.data(), kW, kH, model.data(), kW, kH, 10, 10, 20, 20, H, &score, nullptr));
    std::vector<uint8_t> a(100), b(100);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        a[y * 10 + x] = model[(10 + y) * kW + 10 + x];
        b[y * 10 + x] = model[(11 + y) * kW + 11 + x];
      }
    }
    EXPECT_EQ(score, nccU8(a.data(), b.data(), 100));
  }
  // A frame seen through a shift by (3, 2): the region moves with it.
  std::vector<uint8_t> frame(200 * 150, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) frame[(y + 2) * 200 + x + 3] = model[y * kW + x];
  const float shift[9] = {1, 0, 3, 0, 1, 2, 0, 0, 1};
  float score = 0.0f;
  std::vector<uint8_t> buffer(2 * 15 * 11);
  ASSERT_TRUE(regionNcc(model.data(), kW, kH, frame.data(), 200, 150, 20, 10, 35, 21, shift, &score,
                        buffer.data()));
  EXPECT_NEAR(score, 1.0f, 1e-5f);
  EXPECT_FALSE(
      regionNcc(model.data(), kW, kH, nullptr, 200, 150, 20, 10, 35, 21, shift, &score, nullptr));
}

// Training on blob keypoints of a picture, then rendered 1280 x 800 frames,
// each given an initial pose and a tracking pass, against the true pose in
// double precision. The initial corners need only lie within the 9-pixel
// RANSAC threshold plus a margin (camera centre within 10 % of the
// distance); the tracked ones within 3 px (3 %). After the first frame
// neither step allocates.
TEST(ModelTargetDetector, FindsAndTracksATrainedTargetInRenderedFrames) {
  testing_support::TrainedTarget target;
  ASSERT_TRUE(testing_support::buildTrainedTarget({}, &target));
  ASSERT_EQ(target.model.header->keypointCount_, 100);
  const testing_support::RecognitionTally tally =
      testing_support::recogniseRenderedViews(target.model, target.picture, 320, 240);
  ASSERT_EQ(tally.bound, 1);
  EXPECT_GE(tally.located, 16);
  EXPECT_GE(tally.tracked, 18) << tally.misses;
  EXPECT_EQ(tally.laterAllocations, 0);
}

// Corners that the tracker cannot follow fail the tracking pass of a frame
// whose initial pose was good, and leave the outputs alone; corners no
// homography fits never reach the tracker.
TEST(ModelTargetDetector, TrackFailsForCornersTheTrackerCannotFollow) {
  testing_support::TrainedTarget target;
  ASSERT_TRUE(testing_support::buildTrainedTarget({}, &target));
  ModelTargetDetector d;
  ASSERT_TRUE(d.bindModel(0, &target.model));
  const int fw = 1280, fh = 800;
  const vizar::CameraIntrinsics K = testing_support::makeIntrinsics(1000.0f, 640.0f, 400.0f);
  const double C[3] = {0.4, -0.3, 2.2};
  const auto frame = testing_support::renderTargetFrame({}, C, 1000.0, fw, fh);
  const auto blank = std::vector<uint8_t>(static_cast<size_t>(fw) * fh, 90);
  FramePyramid pyramid;
  ASSERT_TRUE(pyramid.build(frame.data(), fw, fh, 3, 7));
  BlobKeypointDetector blobs;
  std::vector<BlobKeypoint> keypoints(1000);
  int n = 0;
  for (int i = 0; i < 4; ++i) n = blobs.detect(&pyramid, keypoints.data(), 1000);
  float t[3], corners[8];
  PaddedMatrix3 R;
  platform::crtSrand(1);
  ASSERT_TRUE(d.estimateInitialPose(&K, t, &R, corners, &pyramid, keypoints.data(), n, 9.0f, 50.0f,
                                    3));
  Image** levels = nullptr;
  Image** blankLevels = nullptr;
  ASSERT_TRUE(buildPyramidLevels(&levels, frame.data(), fw, fh, 4));
  ASSERT_TRUE(buildPyramidLevels(&blankLevels, blank.data(), fw, fh, 4));

  float position[3] = {7.0f, 7.0f, 7.0f};
  SmallFloatVector q(2.0f, 2.0f, 2.0f, 2.0f);
  PaddedMatrix3 H{};
  H.at(0, 0) = 5.0f;
  ASSERT_TRUE(d.track(&K, corners, levels, 4, position, &q, &H));
  EXPECT_EQ(d.resultState->missCount, 0u);

  float shifted[8], zero[8] = {}, notFinite[8];
  for (int i = 0; i < 8; ++i) {
    shifted[i] = corners[i] + (i % 2 ? -260.0f : 330.0f);
    notFinite[i] = i == 5 ? NAN : corners[i];
  }
  struct Row {
    const char* name;
    const float* corners;
    Image** levels;
    bool reachesTracker;
  };
  for (const Row& row : {Row{"shifted corners", shifted, levels, true},
                         Row{"blank frame", corners, blankLevels, true},
                         Row{"all corners at the origin", zero, levels, true},
                         Row{"a NaN corner", notFinite, levels, false}}) {
    SCOPED_TRACE(row.name);
    float p[3] = {7.0f, 7.0f, 7.0f};
    SmallFloatVector o(2.0f, 2.0f, 2.0f, 2.0f);
    PaddedMatrix3 G{};
    G.at(0, 0) = 5.0f;
    // The previous call tracked: a call that runs the tracker fails it once.
    ASSERT_TRUE(d.track(&K, corners, levels, 4, position, &q, &H));
    EXPECT_FALSE(d.track(&K, row.corners, row.levels, 4, p, &o, &G));
    EXPECT_EQ(d.resultState->missCount, row.reachesTracker ? 1u : 0u);
    EXPECT_EQ(p[0], 7.0f);
    EXPECT_EQ(o[3], 2.0f);
    EXPECT_EQ(G.at(0, 0), 5.0f);
    EXPECT_EQ(G.at(2, 2), 0.0f);
  }
  // Nothing bound, nothing tracked.
  ModelTargetDetector unbound;
  EXPECT_FALSE(unbound.track(&K, corners, levels, 4, position, &q, &H));
  freePyramidLevels(&levels, 4);
  freePyramidLevels(&blankLevels, 4);
}

TEST(ModelTargetDetector, FailedAllocationsLeaveItUnbound) {
  TargetModel m;
  plantModel(m, 100);
  m.header->verificationEnabled_ = 1;
  const int32_t region[4] = {11, 9, 16, 14};
  std::memcpy(m.header->verificationRegion_, region, sizeof region);
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& alloc) {
    ModelTargetDetector d;
    const bool bound = d.bindModel(1, &m);
    // Only the verification buffer may be missing from a bound detector.
    if (alloc.failures() == 0) {
      EXPECT_TRUE(bound);
    }
    if (bound) {
      EXPECT_EQ(d.model, &m);
    } else {
      EXPECT_EQ(d.model, nullptr);
    }
  });
}

}  // namespace
}  // namespace vizar
