#include "vizar/features/recognition_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "testing/output_capture.h"
#include "testing/recognition_scene.h"
#include "testing/synthetic_image.h"
#include "testing/test_database.h"
#include "vizar/features/descriptor_extractor.h"
#include "vizar/features/recognition_database.h"

namespace vizar {
namespace {

using testing_support::Pixels;
using testing_support::Warp;
using testing_support::makeFrame;
using testing_support::makeWarp;

constexpr int32_t kModelW = 320, kModelH = 240;
constexpr int32_t kFrameW = 1280, kFrameH = 800;
constexpr uint32_t kSeed = 3;

testing_support::TestDatabaseOptions modelOptions(int32_t models, int32_t w, int32_t h) {
  return testing_support::sceneDatabaseOptions(models, w, h, kSeed);
}

bool loadDatabase(const std::vector<uint8_t>& bytes, RecognitionDatabase* db) {
  testing_support::MemorySource source(bytes);
  StreamReader reader = source.reader();
  return readRecognitionDatabase(&reader, db);
}

class RecognitionContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bytes_ = new std::vector<uint8_t>(testing_support::writeTestDatabase(modelOptions(2, kModelW, kModelH)));
    // The builder draws model i from seed kSeed * 7919 + i.
    model_ = new Pixels(testing_support::makeTexturedPicture(kModelW, kModelH, kSeed * 7919u));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete model_;
  }
  void SetUp() override {
    ASSERT_FALSE(bytes_->empty());
    ASSERT_TRUE(loadDatabase(*bytes_, &db));
    ASSERT_TRUE(context.init());
  }

  static std::vector<uint8_t>* bytes_;
  static Pixels* model_;
  RecognitionDatabase db;
  RecognitionContext context;
};
std::vector<uint8_t>* RecognitionContextTest::bytes_ = nullptr;
Pixels* RecognitionContextTest::model_ = nullptr;

TEST(RecognitionContextLifecycle, RefusesWhatTheOrderDoesNotAllow) {
  RecognitionContext zeroed;
  EXPECT_TRUE(zeroed.release());
  EXPECT_FALSE(zeroed.setRegion(0, 0, 10, 10));
  EXPECT_FALSE(zeroed.detachDatabase());
  int32_t models = -1;
  EXPECT_FALSE(zeroed.modelCount(&models));

  RecognitionContext context;
  ASSERT_TRUE(context.init());
  RecognitionFrameBuffers* buffers = context.frameBuffers;
  EXPECT_FALSE(context.init());
  EXPECT_EQ(context.frameBuffers, buffers);
  EXPECT_EQ(context.params->maxCandidates, 10);
  EXPECT_EQ(buffers->keypointCapacity, 4096);
  EXPECT_EQ(buffers->matchCapacity, 1024);
  EXPECT_EQ(buffers->codeCapacity, 8192);
  EXPECT_EQ(buffers->wordsPerCode, 8);

  const Pixels frame(160 * 120, 128);
  EXPECT_FALSE(context.processFrame(frame.data(), 160, 120));  // no database

  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(2, 160, 120)), &db));
  EXPECT_FALSE(context.attachDatabase(nullptr));
  ASSERT_TRUE(context.attachDatabase(&db));
  EXPECT_FALSE(context.attachDatabase(&db));
  EXPECT_FALSE(context.init());
  ASSERT_TRUE(context.modelCount(&models));
  EXPECT_EQ(models, 2);
  EXPECT_FALSE(context.processFrame(nullptr, 160, 120));
  // A flat frame has no features: both entries come back, without corners.
  ASSERT_TRUE(context.processFrame(frame.data(), 160, 120));
  ASSERT_EQ(context.resultCapacity, 2);
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(context.results[j].entryId, 5000u + static_cast<uint64_t>(context.results[j].key));
    for (float c : context.results[j].corners) EXPECT_EQ(c, 0.0f);
  }
  EXPECT_TRUE(context.detachDatabase());
  EXPECT_FALSE(context.detachDatabase());
  EXPECT_TRUE(context.release());
  EXPECT_EQ(context.frameBuffers, nullptr);
  EXPECT_TRUE(context.release());
  EXPECT_TRUE(context.init());  // release makes init possible again
}

TEST_F(RecognitionContextTest, FindsAWarpedModelWithItsCorners) {
  const Warp warp = makeWarp(1.5, 20.0, 620.0, 410.0, kModelW, kModelH);
  const Pixels frame = makeFrame(*model_, kModelW, kModelH, warp, kFrameW, kFrameH);
  // Entries in another order than their keys: the reported identifier must
  // still be the key's own.
  std::swap(db.entryTable->entries[0], db.entryTable->entries[1]);
  ASSERT_TRUE(db.entryTable->buildGroups());
  ASSERT_TRUE(context.attachDatabase(&db));
  // The verifier keeps the best four-point hypothesis without a refit, so
  // the corner error depends on the draws: every seed finds the model, and
  // its corners stay within a few pixels (most seeds within 6).
  const double corners[4][2] = {{0, 0}, {0, kModelH}, {kModelW, kModelH}, {kModelW, 0}};
  int close = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    platform::crtSrand(seed);
    ASSERT_TRUE(context.processFrame(frame.data(), kFrameW, kFrameH));
    const RecognitionResult& best = context.results[0];
    EXPECT_EQ(best.key, 0) << seed;
    EXPECT_EQ(best.entryId, 5000u) << seed;
    EXPECT_GE(best.score, 10.0f) << seed;
    double worst = 0.0;
    for (int k = 0; k < 4; ++k) {
      double u, v;
      warp.map(corners[k][0], corners[k][1], &u, &v);
      worst = std::max({worst, std::fabs(best.corners[2 * k] - u), std::fabs(best.corners[2 * k + 1] - v)});
    }
    EXPECT_LE(worst, 10.0) << seed;
    close += worst <= 6.0;
  }
  EXPECT_GE(close, 5);
  const RecognitionResult& best = context.results[0];
  const RecognitionResult& other = context.results[1];
  EXPECT_EQ(other.key, 1);
  EXPECT_EQ(other.entryId, 5001u);
  EXPECT_LT(other.score, best.score);
  EXPECT_LT(other.score, 10.0f);
  // No copy for the whole frame as a region.
  ASSERT_TRUE(context.setRegion(0, 0, kFrameW, kFrameH));
  ASSERT_TRUE(context.processFrame(frame.data(), kFrameW, kFrameH));
  EXPECT_EQ(context.frameBuffers->image, frame.data());
}

TEST_F(RecognitionContextTest, RegionCornersAreInFrameCoordinates) {
  constexpr int32_t kInnerW = 900, kInnerH = 600, kX = 100, kY = 50;
  const Pixels inner = makeFrame(*model_, kModelW, kModelH, makeWarp(1.5, 20.0, 450.0, 300.0, kModelW, kModelH), kInnerW, kInnerH);
  // The same picture at (100, 50) of a larger frame.
  Pixels outer = testing_support::makeNoise(kFrameW, kFrameH, 1, 9);
  for (int32_t y = 0; y < kInnerH; ++y) {
    std::copy_n(&inner[static_cast<size_t>(y) * kInnerW], kInnerW, &outer[static_cast<size_t>(y + kY) * kFrameW + kX]);
  }
  ASSERT_TRUE(context.attachDatabase(&db));
  platform::crtSrand(11);
  ASSERT_TRUE(context.processFrame(inner.data(), kInnerW, kInnerH));
  const RecognitionResult plain = context.results[0];
  ASSERT_GE(plain.score, 10.0f);

  ASSERT_TRUE(context.setRegion(kX, kY, kInnerW, kInnerH));
  platform::crtSrand(11);
  ASSERT_TRUE(context.processFrame(outer.data(), kFrameW, kFrameH));
  EXPECT_EQ(context.frameBuffers->image, context.frameBuffers->cropBuffer);
  const RecognitionResult& shifted = context.results[0];
  EXPECT_EQ(shifted.key, plain.key);
  EXPECT_EQ(shifted.score, plain.score);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(shifted.corners[2 * k], plain.corners[2 * k] + kX);
    EXPECT_EQ(shifted.corners[2 * k + 1], plain.corners[2 * k + 1] + kY);
  }

  // Regions that leave the frame by one pixel, are empty or too large fail.
  const int32_t bad[][4] = {{kFrameW - kInnerW + 1, 0, kInnerW, kInnerH}, {-1, 0, kInnerW, kInnerH},
                            {0, kFrameH - kInnerH + 1, kInnerW, kInnerH}, {0, 0, 0, 10},
                            {0, 0, kFrameW, kFrameH + 1},                 {0, 0, 70000, 70000}};
  for (const auto& r : bad) {
    ASSERT_TRUE(context.setRegion(r[0], r[1], r[2], r[3]));
    EXPECT_FALSE(context.processFrame(outer.data(), kFrameW, kFrameH)) << r[0] << "," << r[1];
  }
}

// A camera f = 1000 px from the frame centre, `distance` model pixels from
// the model's centre, tilted by `tiltDegrees` about the model-plane axis at
// `axisDegrees`: the model-to-frame homography of a picture seen obliquely.
Warp tiltedView(double tiltDegrees, double axisDegrees, double distance) {
  const double t = tiltDegrees * M_PI / 180.0, a = axisDegrees * M_PI / 180.0;
  const double ax = std::cos(a), ay = std::sin(a), c = std::cos(t), s = std::sin(t), k = 1 - c;
  // Rotation about (ax, ay, 0), then the plane point (x - w/2, y - h/2, 0)
  // moved `distance` along the optical axis.
  const double R[9] = {c + ax * ax * k, ax * ay * k, ay * s, ax * ay * k, c + ay * ay * k, -ax * s,
                       -ay * s,         ax * s,      c};
  const double u0 = kModelW / 2.0, v0 = kModelH / 2.0;
  const double M[9] = {R[0], R[1], -R[0] * u0 - R[1] * v0,           R[3], R[4], -R[3] * u0 - R[4] * v0,
                       R[6], R[7], -R[6] * u0 - R[7] * v0 + distance};
  const double f = 1000.0, cx = kFrameW / 2.0, cy = kFrameH / 2.0;
  Warp out;
  for (int col = 0; col < 3; ++col) {
    out.h[col] = f * M[col] + cx * M[6 + col];
    out.h[3 + col] = f * M[3 + col] + cy * M[6 + col];
    out.h[6 + col] = M[6 + col];
  }
  const double n = out.h[8];
  for (double& v : out.h) v /= n;
  return out;
}

// The exact homography taking the model rectangle's corners (0, 0), (0, h),
// (w, h), (w, 0) onto four reported corners, in double.
Warp warpFromCorners(const float corners[8]) {
  const double src[8] = {0, 0, 0, kModelH, kModelW, kModelH, kModelW, 0};
  double A[8][9];
  for (int i = 0; i < 4; ++i) {
    const double x = src[2 * i], y = src[2 * i + 1], u = corners[2 * i], v = corners[2 * i + 1];
    const double r0[9] = {x, y, 1, 0, 0, 0, -x * u, -y * u, u};
    const double r1[9] = {0, 0, 0, x, y, 1, -x * v, -y * v, v};
    std::copy(r0, r0 + 9, A[2 * i]);
    std::copy(r1, r1 + 9, A[2 * i + 1]);
  }
  for (int col = 0; col < 8; ++col) {  // Gauss-Jordan with partial pivoting
    int pivot = col;
    for (int r = col + 1; r < 8; ++r) {
      if (std::fabs(A[r][col]) > std::fabs(A[pivot][col])) pivot = r;
    }
    std::swap(A[col], A[pivot]);
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double q = A[r][col] / A[col][col];
      for (int j = col; j < 9; ++j) A[r][j] -= q * A[col][j];
    }
  }
  Warp out;
  for (int i = 0; i < 8; ++i) out.h[i] = A[i][8] / A[i][i];
  out.h[8] = 1.0;
  return out;
}

// A picture seen at a steep angle keeps few matches, and the verifier keeps
// the best four-pair hypothesis without a refit: a found result then rests
// on real correspondences, but four noisy pairs close together can place
// the corners far off (the keypoints sit on their pyramid level's grid, up
// to 1.5 px from the true spot). Whatever the draws, a found result must
// have at least ten inliers that are real correspondences, and its corners
// must belong to the homography those inliers fit: no threshold in other
// units, no mapping the wrong way, no level or region mixed in.
TEST(RecognitionContextSteepViews, FoundResultsRestOnRealCorrespondences) {
  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(1, kModelW, kModelH)), &db));
  const Pixels model = testing_support::makeTexturedPicture(kModelW, kModelH, kSeed * 7919u);
  RecognitionContext context;
  ASSERT_TRUE(context.init());
  ASSERT_TRUE(context.attachDatabase(&db));
  const double corners[4][2] = {{0, 0}, {0, kModelH}, {kModelW, kModelH}, {kModelW, 0}};
  // Measured: face-on 33-46 inliers, corners 2-8 px off; at 25 degrees
  // 39-44 inliers, 3-7 px; at 45 degrees 11-32 inliers, all real, with
  // corners 6-100 px off (seed 2: 11 inliers, 100 px).
  struct Row {
    double tilt;
    int minFound;        // of 10 seeds
    double cornerBound;  // for every found seed; 0: not checked
  };
  for (const Row& row : {Row{0.0, 10, 10.0}, Row{25.0, 10, 0.0}, Row{45.0, 5, 0.0}}) {
    const Warp truth = tiltedView(row.tilt, 30.0, 600.0);
    const Pixels frame = makeFrame(model, kModelW, kModelH, truth, kFrameW, kFrameH);
    int found = 0;
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      platform::crtSrand(seed);
      ASSERT_TRUE(context.processFrame(frame.data(), kFrameW, kFrameH));
      const RecognitionResult& r = context.results[0];
      if (!(r.score >= 10.0f)) continue;
      ++found;
      // One model: the pair arrays still hold its pairs and inlier flags.
      const RecognitionFrameBuffers& fb = *context.frameBuffers;
      const Warp reported = warpFromCorners(r.corners);
      int inliers = 0, real = 0;
      double worstFit = 0;
      for (int32_t i = 0; i < context.params->maxMatchesPerModel; ++i) {
        if (!fb.inlierMask[i]) continue;
        ++inliers;
        const Point2f& s = fb.sourcePoints[i];
        const Point2f& d = fb.destinationPoints[i];
        double u, v;
        truth.map(s.x, s.y, &u, &v);
        real += std::hypot(u - d.x, v - d.y) < 3.0;
        reported.map(s.x, s.y, &u, &v);
        worstFit = std::max(worstFit, std::hypot(u - d.x, v - d.y));
      }
      double worst = 0;
      for (int k = 0; k < 4; ++k) {
        double u, v;
        truth.map(corners[k][0], corners[k][1], &u, &v);
        worst = std::max(worst, std::hypot(r.corners[2 * k] - u, r.corners[2 * k + 1] - v));
      }
      EXPECT_EQ(static_cast<float>(inliers), r.score) << "tilt " << row.tilt << ", seed " << seed;
      EXPECT_GE(real, 10) << "tilt " << row.tilt << ", seed " << seed;
      EXPECT_LT(worstFit, 2.05) << "tilt " << row.tilt << ", seed " << seed;
      if (row.cornerBound > 0) {
        EXPECT_LE(worst, row.cornerBound) << "tilt " << row.tilt << ", seed " << seed;
      }
    }
    EXPECT_GE(found, row.minFound) << "tilt " << row.tilt;
  }
}

// Groups of 5, 6 and 3 keys ranked in that order against a budget of 10:
// the first and the third fit, and exactly their keys are verified.
TEST(RecognitionContextBudget, VerifiesExactlyTheKeysOfTheGroupsThatFit) {
  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(14, 160, 120)), &db));
  DatabaseEntryTable& table = *db.entryTable;
  for (int32_t i = 0; i < table.count; ++i) {
    const int32_t key = table.entries[i].key;
    table.entries[i].group = key < 5 ? 0 : (key < 11 ? 1 : 2);
  }
  ASSERT_TRUE(table.buildGroups());
  // Group 0 is model 0's own vector, group 1 a faint copy of it, group 2
  // empty: the ranking is 0, 1, 2 for a frame of model 0.
  KeypointTreeIndex& index = *db.treeIndex;
  const uint32_t models = index.modelCount;
  index.modelCount = 3;
  ASSERT_TRUE(index.modelVectors[1].assign(index.modelVectors[0]));
  for (int32_t k = 0; k < index.modelVectors[1].n; ++k) index.modelVectors[1].weights[k] *= 1e-3f;
  ASSERT_TRUE(index.modelVectors[2].resize(0));

  const Pixels frame = testing_support::makeTexturedPicture(160, 120, kSeed * 7919u);
  RecognitionContext context;
  ASSERT_TRUE(context.init());
  ASSERT_TRUE(context.attachDatabase(&db));
  platform::crtSrand(3);
  ASSERT_TRUE(context.processFrame(frame.data(), 160, 120));
  index.modelCount = models;
  const RecognitionFrameBuffers& fb = *context.frameBuffers;
  ASSERT_EQ(fb.candidateCount, 8);
  std::set<int32_t> verified(fb.candidateKeys, fb.candidateKeys + 8);
  EXPECT_EQ(verified, (std::set<int32_t>{0, 1, 2, 3, 4, 11, 12, 13}));
  EXPECT_EQ(context.results[0].key, 0);
  EXPECT_GE(context.results[0].score, 10.0f);
  for (int32_t j = 8; j < 14; ++j) {
    const RecognitionResult& r = context.results[j];
    EXPECT_EQ(r.key, 5 + (j - 8));
    EXPECT_EQ(r.entryId, 5000u + static_cast<uint64_t>(r.key));
    EXPECT_LT(r.score, context.results[0].score);
    for (float c : r.corners) EXPECT_EQ(c, 0.0f);
  }
}

// A database that reads (every weight finite, every sum finite) but whose
// root and first-level weights add up past the float range in a frame's
// query: its weights turn NaN, and the similarity of a NaN query is the
// model's own weight. A frame that shows neither model must report neither
// found, nor give corners to an unverified one.
TEST(RecognitionContextScores, InflatedRetrievalScoresNeverReportAModelFound) {
  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(2, kModelW, kModelH)), &db));
  KeypointTreeIndex& index = *db.treeIndex;
  const KeypointTreeNode& root = index.nodes[0];
  index.nodeWeights[0] = 4e37f;
  for (int32_t s = 0; s < root.childCount; ++s) index.nodeWeights[root.children[s]] = 4e37f;
  const float modelWeight[2] = {5.0f, 600.0f};  // 5: above the corner limit, below the found one
  for (int32_t m = 0; m < 2; ++m) {
    for (int32_t k = 0; k < index.modelVectors[m].n; ++k) index.modelVectors[m].weights[k] = modelWeight[m];
  }
  RecognitionDatabase reread;
  ASSERT_TRUE(loadDatabase(testing_support::writeDatabaseBytes(db), &reread));

  const Pixels frame = testing_support::makeTexturedPicture(640, 480, 424242u);
  RecognitionContext context;
  ASSERT_TRUE(context.init());
  ASSERT_TRUE(context.attachDatabase(&reread));
  platform::crtSrand(5);
  ASSERT_TRUE(context.processFrame(frame.data(), 640, 480));
  for (int32_t j = 0; j < 2; ++j) {
    const RecognitionResult& r = context.results[j];
    EXPECT_LT(r.score, 10.0f) << "key " << r.key;
    for (float c : r.corners) EXPECT_EQ(c, 0.0f) << "key " << r.key;
  }
}

// Model 1 is rebuilt from a frame of another picture: each of `points` frame
// keypoints gets six model records at one model position (as orientation
// peaks give), all with that frame feature's descriptor, at positions that a
// similarity maps onto the frame points. Only `points` distinct points
// support it, so it is never found; four of them still give a verified
// homography with corners, three none.
class DuplicateRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = testing_support::makeTexturedPicture(kFrameW, kFrameH, 987654u);
    ASSERT_TRUE(context_.init());
    ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(2, kModelW, kModelH)), &plain_));
    ASSERT_TRUE(context_.attachDatabase(&plain_));
    ASSERT_TRUE(context_.processFrame(frame_.data(), kFrameW, kFrameH));
    ASSERT_TRUE(context_.detachDatabase());
  }

  // Frame features nearest to the corners of a 600 x 400 box around the
  // frame centre, one per distinct position.
  std::vector<const FeatureRecord*> spreadFeatures(int count) const {
    const double targets[4][2] = {{340, 200}, {940, 200}, {940, 600}, {340, 600}};
    std::vector<const FeatureRecord*> picked;
    for (int t = 0; t < count; ++t) {
      const FeatureRecord* best = nullptr;
      double bestD = 1e30;
      for (int32_t i = 0; i < context_.extractor->featureCount; ++i) {
        const FeatureRecord& f = context_.extractor->features[i];
        const double d = std::hypot(f.keypoint.m_srcX - targets[t][0], f.keypoint.m_srcY - targets[t][1]);
        if (d < bestD) {
          bestD = d;
          best = &f;
        }
      }
      picked.push_back(best);
    }
    return picked;
  }

  // The rebuilt database's bytes.
  std::vector<uint8_t> withDuplicatedModel(int points) {
    const std::vector<const FeatureRecord*> picked = spreadFeatures(points);
    ModelFeatureStore& store = *plain_.treeIndex->store;
    int32_t records = 0;
    EXPECT_TRUE(store.recordCount(1, &records));
    EXPECT_GE(records, 6 * points);
    for (int p = 0; p < points; ++p) {
      for (int c = 0; c < 6; ++c) {
        FeatureRecord& r = *store.record(1, 6 * p + c);
        // Model = (frame - frame centre) / 2 + model centre.
        r.keypoint = picked[size_t(p)]->keypoint;
        r.keypoint.m_srcX = (picked[size_t(p)]->keypoint.m_srcX - kFrameW / 2.0f) / 2.0f + kModelW / 2.0f;
        r.keypoint.m_srcY = (picked[size_t(p)]->keypoint.m_srcY - kFrameH / 2.0f) / 2.0f + kModelH / 2.0f;
        r.keypoint.m_ori = 0.3f * static_cast<float>(c);
        std::memcpy(r.descriptor, picked[size_t(p)]->descriptor, 128 * sizeof(float));
      }
    }
    // The other records match nothing: a flat descriptor is far from every
    // normalised frame descriptor.
    for (int32_t k = 6 * points; k < records; ++k) {
      FeatureRecord& r = *store.record(1, k);
      std::fill(r.descriptor, r.descriptor + 128, 0.5f);
    }
    return testing_support::writeDatabaseBytes(plain_);
  }

  const RecognitionResult* resultOf(int32_t key) const {
    for (int32_t j = 0; j < 2; ++j) {
      if (context_.results[j].key == key) return &context_.results[j];
    }
    return nullptr;
  }

  Pixels frame_;
  RecognitionContext context_;
  RecognitionDatabase plain_;
};

TEST_F(DuplicateRecordsTest, CopiesOfOnePointCountOnce) {
  for (int points : {4, 3}) {
    RecognitionDatabase db;
    ASSERT_TRUE(loadDatabase(withDuplicatedModel(points), &db)) << points;
    ASSERT_TRUE(context_.attachDatabase(&db));
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      platform::crtSrand(seed);
      ASSERT_TRUE(context_.processFrame(frame_.data(), kFrameW, kFrameH));
      const RecognitionResult* r = resultOf(1);
      ASSERT_NE(r, nullptr);
      EXPECT_LT(r->score, 10.0f) << points << " points, seed " << seed;
      const bool anyCorner = std::any_of(r->corners, r->corners + 8, [](float c) { return c != 0.0f; });
      if (points == 3) {
        EXPECT_FALSE(anyCorner) << "seed " << seed;
        continue;
      }
      // Four distinct points: exactly four inliers, and the corners of the
      // similarity (model corner (0, 0) lands at frame (320, 160)).
      EXPECT_EQ(r->score, 4.0f) << "seed " << seed;
      ASSERT_TRUE(anyCorner) << "seed " << seed;
      EXPECT_NEAR(r->corners[0], kFrameW / 2.0f - kModelW, 0.5f);
      EXPECT_NEAR(r->corners[1], kFrameH / 2.0f - kModelH, 0.5f);
    }
    ASSERT_TRUE(context_.detachDatabase());
  }
}

// The retriever writes one score per model vector into the entry arrays:
// a tree with more vectors than entries is refused when it is attached.
TEST(RecognitionContextAttach, RefusesMoreModelVectorsThanEntries) {
  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(2, 160, 120)), &db));
  RecognitionContext context;
  ASSERT_TRUE(context.init());
  db.treeIndex->modelCount = 3;
  EXPECT_FALSE(context.attachDatabase(&db));
  db.treeIndex->modelCount = 2;
  EXPECT_TRUE(context.attachDatabase(&db));
}

// After the first frame of a size with a database, frames reuse every
// buffer: twenty more, each attaching and detaching the database as the
// detector does, make no allocation and give the same results.
TEST_F(RecognitionContextTest, SteadyFramesAllocateNothing) {
  const Pixels frame = makeFrame(*model_, kModelW, kModelH, makeWarp(1.5, 20.0, 620.0, 410.0, kModelW, kModelH),
                                 kFrameW, kFrameH);
  const Pixels other = testing_support::makeTexturedPicture(kFrameW, kFrameH, 31337u);
  ASSERT_TRUE(context.attachDatabase(&db));
  platform::crtSrand(4);
  ASSERT_TRUE(context.processFrame(frame.data(), kFrameW, kFrameH));
  ASSERT_TRUE(context.processFrame(other.data(), kFrameW, kFrameH));
  platform::crtSrand(4);
  ASSERT_TRUE(context.processFrame(frame.data(), kFrameW, kFrameH));
  const RecognitionResult first = context.results[0];
  testing_support::CountingAllocator counting;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(context.detachDatabase());
    ASSERT_TRUE(context.attachDatabase(&db));
    platform::crtSrand(4);
    ASSERT_TRUE(context.processFrame((i % 2 ? other : frame).data(), kFrameW, kFrameH));
    if (i % 2 == 0) {
      EXPECT_EQ(context.results[0].key, first.key);
      EXPECT_EQ(context.results[0].score, first.score);
    }
  }
  EXPECT_EQ(counting.allocations(), 0);
}

// Every allocation of init and attach fails in turn: each named site prints
// once and nothing leaks.
TEST(RecognitionContextMemory, EachFailedAllocationPrintsItsSiteAndLeaksNothing) {
  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(2, 160, 120)), &db));
  std::set<std::string> messages;
  testing_support::OutputCapture capture;
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    capture.clear();
    RecognitionContext context;
    if (context.init()) context.attachDatabase(&db);
    context.release();
    if (!capture.text().empty()) messages.insert(capture.text());
  });
  for (int site : {256, 281, 282, 283, 284, 317, 318, 319, 320, 321, 322, 344, 436, 437}) {
    EXPECT_EQ(messages.count("OUT_OF_MEMORY at " + std::to_string(site) + "\n"), 1u) << site;
  }
  EXPECT_EQ(messages.size(), 14u);
}

// The first frame allocates inside the detector, extractor and retriever;
// a sample of all allocations fails in turn, and nothing leaks.
TEST(RecognitionContextMemory, FailuresDuringTheFirstFrameLeakNothing) {
  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(testing_support::writeTestDatabase(modelOptions(2, 160, 120)), &db));
  const Pixels frame = testing_support::makeTexturedPicture(160, 120, kSeed * 7919u);
  testing_support::OutputCapture capture;
  testing_support::CountingAllocator allocator;
  auto run = [&] {
    RecognitionContext context;
    if (context.init() && context.attachDatabase(&db)) context.processFrame(frame.data(), 160, 120);
  };
  run();
  const int64_t total = allocator.allocations();
  ASSERT_GT(total, 100);
  for (int64_t k = total - 1; k >= 0; k -= 11) {
    allocator.reset();
    allocator.failAt(k);
    run();
    EXPECT_EQ(allocator.liveBlocks(), 0) << "allocation " << k;
  }
}

// The context fuzzer's frame shows a model of its seed database, so fuzzed
// databases get as far as verification: the seed itself finds the model.
TEST(RecognitionContextFuzz, FuzzFrameShowsAModelOfTheSeed) {
  const std::vector<uint8_t> seed = testing_support::writeTestDatabase(testing_support::contextFuzzSeedOptions());
  ASSERT_FALSE(seed.empty());
  EXPECT_LT(seed.size(), 131072u);  // the fuzzer's input limit
  RecognitionDatabase db;
  ASSERT_TRUE(loadDatabase(seed, &db));
  const Pixels frame = testing_support::contextFuzzFrame();
  RecognitionContext context;
  ASSERT_TRUE(context.init());
  ASSERT_TRUE(context.attachDatabase(&db));
  platform::crtSrand(static_cast<uint32_t>(seed.size()));  // as the fuzzer seeds it
  ASSERT_TRUE(context.processFrame(frame.data(), testing_support::kContextFuzzFrameW,
                                   testing_support::kContextFuzzFrameH));
  EXPECT_EQ(context.results[0].key, 0);
  EXPECT_GE(context.results[0].score, 10.0f);
}

TEST(RecognitionContextFuzz, MutatedDatabasesThatReadAreSafeToSearch) {
  const std::vector<uint8_t> valid = testing_support::writeTestDatabase(modelOptions(2, 160, 120));
  ASSERT_FALSE(valid.empty());
  const Pixels frame = testing_support::makeTexturedPicture(160, 120, kSeed * 7919u + 1u);
  RecognitionContext context;
  ASSERT_TRUE(context.init());
  int read = 0;
  for (uint32_t round = 0; round < 120; ++round) {
    platform::crtSrand(round + 1);
    std::vector<uint8_t> bytes = valid;
    // A few bytes anywhere past the header, each replaced by a random one.
    const int flips = 1 + static_cast<int>(platform::crtRand() % 4);
    for (int k = 0; k < flips; ++k) {
      const size_t at = 588 + platform::crtRand() % (bytes.size() - 592);
      bytes[at] = static_cast<uint8_t>(platform::crtRand());
    }
    RecognitionDatabase db;
    if (!loadDatabase(bytes, &db)) continue;
    ++read;
    if (!context.attachDatabase(&db)) continue;
    context.processFrame(frame.data(), 160, 120);
    ASSERT_TRUE(context.detachDatabase());
  }
  EXPECT_GT(read, 10);
}

}  // namespace
}  // namespace vizar
