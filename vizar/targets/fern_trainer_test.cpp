/*
 * Checks fern training from the test draw up to recognition in fresh views. The early tests call
 * the single steps in the order training needs them, allocating tables, filling counts, computing
 * log-probabilities and then storing sparse records, with counts written by hand so the result can
 * be worked out. The later ones run train as a whole and feed its model to the classifier or to
 * evaluateKeypoints. Many expectations rest on crtRand being reseeded inside the code under test,
 * which makes tests and views repeatable. The last tests make allocations fail to see what a
 * broken run reports and leaves behind.
 */
#include "vizar/targets/fern_trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/crt_math.h"
#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/testing/trained_target.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

// Output buffers for drawFernTests, which writes F * S offsets into each, so both must have that
// size before their data pointers are passed.
struct Tests {
  Tests(int F, int S) : first(F * S), second(F * S) {}
  std::vector<uint32_t> first, second;
};

TEST(FernTests, SameShapeGivesTheSameTestsWhateverCameBefore) {
  for (const int r : {1, 4, 10}) {
    Tests a(30, 10), b(30, 10);
    // The seed here and the 1000 draws below put the generator in two different states before the
    // two calls. Equal results are possible only because drawFernTests reseeds for itself.
    platform::crtSrand(77);
    ASSERT_TRUE(drawFernTests(30, 10, r, nullptr, a.first.data(), a.second.data()));
    for (int i = 0; i < 1000; ++i) platform::crtRand();
    ASSERT_TRUE(drawFernTests(30, 10, r, nullptr, b.first.data(), b.second.data()));
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    // The first test from the first four draws after crtSrand(1).
    platform::crtSrand(1);
    // Adding r back cancels the subtraction, so an offset is column + row * side with both in 0 ..
    // 2r. For r 4 the side is 9 and the largest offset is 8 + 8 * 9 = 80.
    const int side = 2 * r + 1;
    int d[4];
    // Filling an array in a loop fixes the order of the four draws; four calls inside one
    // expression could be evaluated in any order.
    for (int& v : d) v = platform::crtRand() % side - r;
    EXPECT_EQ(a.first[0], static_cast<uint32_t>((d[0] + r) + (d[1] + r) * side));
    EXPECT_EQ(a.second[0], static_cast<uint32_t>((d[2] + r) + (d[3] + r) * side));
  }
  // Radius 1 means a 3 x 3 patch, whose last pixel is 2 + 2 * 3 = 8. The offsets are unsigned, so
  // one below zero would wrap to a huge value and fail the same check.
  Tests small(64, 1);
  ASSERT_TRUE(drawFernTests(64, 1, 1, nullptr, small.first.data(), small.second.data()));
  for (int i = 0; i < 64; ++i) {
    EXPECT_LE(small.first[i], 8u);
    EXPECT_LE(small.second[i], 8u);
  }
}

TEST(FernTests, PresetValuesAreReducedAndNegativeOnesRefused) {
  // r 2, side 5: 7 % 5 - 2 = 0, 0 % 5 - 2 = -2, 14 % 5 - 2 = 2, 3 % 5 - 2 = 1.
  const int32_t preset[8] = {7, 0, 14, 3, 4, 4, 0, 0};
  Tests t(1, 2);
  ASSERT_TRUE(drawFernTests(1, 2, 2, preset, t.first.data(), t.second.data()));
  EXPECT_EQ(t.first[0], 2u + 0u * 5u);
  EXPECT_EQ(t.second[0], 4u + 3u * 5u);
  EXPECT_EQ(t.first[1], 4u + 4u * 5u);
  EXPECT_EQ(t.second[1], 0u);
  // The negative value belongs to the second test. The marker 99 in the first test's slot
  // therefore survives only if all the values are checked before the first write.
  const int32_t negative[8] = {7, 0, 14, 3, 4, -1, 0, 0};
  t.first[0] = 99;
  EXPECT_FALSE(drawFernTests(1, 2, 2, negative, t.first.data(), t.second.data()));
  EXPECT_EQ(t.first[0], 99u) << "nothing written";
  EXPECT_FALSE(drawFernTests(1, 2, 0, nullptr, t.first.data(), t.second.data()));
}

TEST(FernTrainer, UnseenCodesKeepTheFloorAndStoreNoEntries) {
  FernTrainer trainer;
  const int F = 3, K = 7, S = 4;
  // No counting pass follows, so each code keeps its starting counts, as if no view had ever
  // produced it.
  ASSERT_TRUE(trainer.allocateTables(F, K, S));
  for (int i = 0; i < (F << S) * K; ++i) ASSERT_EQ(trainer.counts[i], 1);
  trainer.computeLogProbabilities(F, K, S);
  SparseHistogram** histograms = nullptr;
  ASSERT_TRUE(trainer.storeSparseDistributions(F, K, S, &histograms));
  // Seven classes with count 1 total 7, so each class has ln(1 / 7) = -1.946, the same as the
  // floor. With no margin over the floor nothing is stored, and the offset is 16 * 1.946 = 31.1,
  // cut to 31.
  const float floor = platform::crtLogf(1.0f / 7.0f, 0);
  EXPECT_EQ(trainer.floorLogProbabilities[0], floor);
  EXPECT_EQ(trainer.logProbabilities[5], floor);
  for (int i = 0; i < (F << S); ++i) {
    EXPECT_EQ(histograms[i]->num, 0) << i;
    EXPECT_EQ(histograms[i]->offset, static_cast<uint8_t>(static_cast<int>(-16.0 * floor)));
    // A record without entries takes two bytes. The records share one block that entry 0 points
    // at, which is why freeFernHistograms can release them all through it.
    if (i > 0) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(histograms[i]),
                reinterpret_cast<uint8_t*>(histograms[i - 1]) + 2)
          << "records back to back";
    }
  }
  freeFernHistograms(histograms);
}

TEST(FernTrainer, SmallTablesKeepOneEntryPerFernAndRoomForAll) {
  // K x 2^S = 16 and 10 both keep one entry per fern (the second-largest
  // margin is the threshold); with K 5 and eight ferns that is eight entries
  // where the 5 % x 1.5 estimate has room for six.
  struct Shape {
    int F, K, S;
  };
  for (const Shape shape : {Shape{8, 8, 1}, Shape{8, 5, 1}, Shape{3, 4, 2}}) {
    const int F = shape.F, K = shape.K, S = shape.S;
    SCOPED_TRACE(testing::Message() << "F " << F << " K " << K << " S " << S);
    FernTrainer trainer;
    ASSERT_TRUE(trainer.allocateTables(F, K, S));
    const int C = 1 << S;
    for (int f = 0; f < F; ++f) {
      // Fern f gets its large count at code f % C and class f % K. For F 8, K 5, S 1, fern 3 has
      // count 13 at code 1, class 3, and count 5 at code 0, class 4. Using two codes also shows
      // that each margin is taken over its own code's floor.
      const int code = f % C, cls = f % K;
      trainer.counts[((f << S) + code) * K + cls] = static_cast<int16_t>(10 + f);
      trainer.counts[((f << S) + (code + 1) % C) * K + (cls + 1) % K] = 5;  // the threshold
    }
    trainer.computeLogProbabilities(F, K, S);
    SparseHistogram** histograms = nullptr;
    ASSERT_TRUE(trainer.storeSparseDistributions(F, K, S, &histograms));
    for (int f = 0; f < F; ++f) {
      SCOPED_TRACE(f);
      for (int c = 0; c < C; ++c) {
        const SparseHistogram* record = histograms[(f << S) + c];
        if (c != f % C) {
          EXPECT_EQ(record->num, 0) << "the threshold itself is not above the threshold";
          continue;
        }
        ASSERT_EQ(record->num, 1);
        EXPECT_EQ(record->entries()[0].classIndex, f % K);
        // The code's total cancels out of this difference, leaving ln(count / prior). Counts 10 to
        // 17 give 2.30 to 2.83, so each weight rounds up to 3, while the count of 5 gives only
        // 1.61.
        const float d = trainer.logProbabilities[((f << S) + c) * K + f % K] -
                        trainer.floorLogProbabilities[(f << S) + c];
        EXPECT_EQ(record->entries()[0].weight,
                  static_cast<uint8_t>(static_cast<int>(std::ceil(d))));
      }
    }
    freeFernHistograms(histograms);
  }
}

TEST(FernTrainer, RefusesShapesBeyondItsLimits) {
  FernTrainer trainer;
  // Each shape breaks a single limit, so no refusal can hide behind another.
  EXPECT_FALSE(trainer.allocateTables(65, 10, 4));
  EXPECT_FALSE(trainer.allocateTables(4, 257, 4));
  EXPECT_FALSE(trainer.allocateTables(4, 10, 13));
  EXPECT_FALSE(trainer.allocateTables(0, 10, 4));
  EXPECT_EQ(trainer.counts, nullptr);
  // The largest F and K are accepted. These tables stay in the trainer on purpose: the first
  // refused train call below must release them for its null check to hold.
  EXPECT_TRUE(trainer.allocateTables(64, 256, 6));

  const Pixels image = testing_support::makeTexturedPicture(64, 48, 1);
  // There are 300 points so that the row with 257 classes still has enough keypoints behind its
  // pointer. They all start with class 0, since keypoints may share a class.
  std::vector<ModelKeypoint> points(300, {10.0f, 10.0f, 0.0f, 0.0f, 0});
  TargetModel out;
  struct Row {
    const char* what;
    int F, S, r, views, K, levels;
  };
  // Each row spoils one argument of a call that is otherwise acceptable. Four levels is the late
  // failure, found after the counting pass, when there is already a model to release.
  const Row rows[] = {
      {"65 ferns", 65, 4, 3, 2, 4, 2},       {"257 classes", 4, 4, 3, 2, 257, 2},
      {"radius 0", 4, 4, 0, 2, 4, 2},        {"radius 13", 4, 4, 13, 2, 4, 2},
      {"32767 views", 4, 4, 3, 32767, 4, 2}, {"negative views", 4, 4, 3, -1, 4, 2},
      {"no levels", 4, 4, 3, 2, 4, 0},       {"four levels", 4, 4, 3, 2, 4, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(trainer.train(image.data(), 64, 48, row.levels, row.F, row.S, row.r, row.views,
                               points.data(), row.K, &out, nullptr));
    EXPECT_EQ(out.header, nullptr) << "no half-trained model";
    EXPECT_EQ(out.histograms, nullptr);
    EXPECT_EQ(trainer.counts, nullptr);
  }
  // Captures by reference, so each call sees the current idx values. With K 4 the accepted range
  // is -1 .. 3.
  const auto train = [&] {
    return trainer.train(image.data(), 64, 48, 2, 4, 4, 3, 2, points.data(), 4, &out, nullptr);
  };
  points[1].idx = 4;  // a class beyond K
  EXPECT_FALSE(train());
  points[1].idx = -2;
  EXPECT_FALSE(train());
  // Restores a valid class, so that the next three calls can fail only because of their null
  // argument.
  points[1].idx = 1;
  EXPECT_FALSE(trainer.train(nullptr, 64, 48, 2, 4, 4, 3, 2, points.data(), 4, &out, nullptr));
  EXPECT_FALSE(trainer.train(image.data(), 64, 48, 2, 4, 4, 3, 2, nullptr, 4, &out, nullptr));
  EXPECT_FALSE(
      trainer.train(image.data(), 64, 48, 2, 4, 4, 3, 2, points.data(), 4, nullptr, nullptr));
  ASSERT_TRUE(train());
  EXPECT_EQ(trainer.counts, nullptr) << "the tables are freed after training";
  ASSERT_NE(out.header, nullptr);
  EXPECT_EQ(out.header->keypointCount_, 4);
  EXPECT_EQ(out.header->fernCount_, 4);
  EXPECT_EQ(out.header->testsPerFern_, 4);
  EXPECT_EQ(out.header->patchRadius_, 3);
  EXPECT_EQ(out.header->gridLevelCount_, 3) << "the other fields keep their defaults";
  EXPECT_EQ(out.keypoints[1].u, 10.0f);
  EXPECT_EQ(out.keypoints[1].idx, 1);
  EXPECT_TRUE(fernTablesClassifiable(fernTablesOf(out)));
}

TEST(FernTrainer, TrainedModelIsClassifiedWithinTheLimits) {
  const Pixels image = testing_support::makeTexturedPicture(96, 64, 6);
  const std::vector<ModelKeypoint> points = {
      {20, 20, 0, 0, 0}, {40, 30, 0, 0, 1}, {70, 40, 0, 0, 2}};
  TargetModel model;
  FernTrainer trainer;
  ASSERT_TRUE(
      trainer.train(image.data(), 96, 64, 2, 6, 5, 5, 30, points.data(), 3, &model, nullptr));
  FramePyramid pyramid;
  ASSERT_TRUE(pyramid.build(image.data(), 96, 64, 2, 7));
  std::vector<BlobKeypoint> kps = {{20, 20, 0, 0, -1}, {40, 30, 0, 0, -1}, {70, 40, 0, 0, -1}};
  FernMatch matches[3];
  EXPECT_TRUE(classifyFernKeypoints(&model, &pyramid, kps.data(), 3));
  EXPECT_GE(recognizeModelKeypoints(&model, &pyramid, kps.data(), 3, matches, 3), 1);
  EXPECT_FALSE(
      classifyFernKeypoints(static_cast<const TargetModel*>(nullptr), &pyramid, kps.data(), 3));
  // The last argument is 2 while the model has three keypoints, and the result is 0 rather than a
  // shortened list of matches.
  EXPECT_EQ(recognizeModelKeypoints(&model, &pyramid, kps.data(), 3, matches, 2), 0);
  // The limits: 256 classes and 64 ferns.
  model.header->keypointCount_ = 257;
  EXPECT_FALSE(classifyFernKeypoints(&model, &pyramid, kps.data(), 3));
  model.header->keypointCount_ = 3;
  model.header->fernCount_ = 65;
  EXPECT_FALSE(classifyFernKeypoints(&model, &pyramid, kps.data(), 3));
  EXPECT_EQ(recognizeModelKeypoints(&model, &pyramid, kps.data(), 3, matches, 3), 0);
  model.header->fernCount_ = 6;
  // With both numbers restored the same model classifies again, so the refusals left it usable.
  EXPECT_TRUE(classifyFernKeypoints(&model, &pyramid, kps.data(), 3));
}

TEST(FernTrainer, FourLevelsRunTheCountingPassThenFail) {
  const Pixels image = testing_support::makeTexturedPicture(96, 64, 2);
  const std::vector<ModelKeypoint> points = {
      {20, 20, 0, 0, 0}, {40, 30, 0, 0, 1}, {10, 8, 0, 1, 2}};
  TargetModel out;
  FernTrainer trainer;
  ASSERT_TRUE(trainer.train(image.data(), 96, 64, 3, 5, 4, 4, 20, points.data(), 3, &out, nullptr));
  // The next draw serves as a fingerprint of the generator's state. Both runs reseed with 1, so
  // they agree only if the fourth level changes neither the number of draws nor their order.
  const int32_t afterThree = platform::crtRand();
  EXPECT_FALSE(
      trainer.train(image.data(), 96, 64, 4, 5, 4, 4, 20, points.data(), 3, &out, nullptr));
  EXPECT_EQ(platform::crtRand(), afterThree) << "the same tests and views were drawn";
  EXPECT_EQ(out.histograms, nullptr);
}

// Callers assert the size of the result before they use it with a fixed K.
std::vector<ModelKeypoint> blobClasses(const Pixels& image, int w, int h, int levels, int K) {
  return testing_support::blobKeypointClasses(image.data(), w, h, levels, K);
}

TEST(FernTrainer, UnusedPointsAreNeverCountedAndRateZero) {
  const int w = 128, h = 96;
  const Pixels image = testing_support::makeTexturedPicture(w, h, 3);
  std::vector<ModelKeypoint> points = blobClasses(image, w, h, 2, 12);
  ASSERT_EQ(points.size(), 12u);
  // No other keypoint has class 4, so its column in the tables must keep the initial count.
  points[4].idx = -1;
  const int F = 6, S = 5, r = 6, K = 12;
  FernTrainer trainer;
  Tests tests(F, S);
  ASSERT_TRUE(trainer.allocateTables(F, K, S));
  ASSERT_TRUE(drawFernTests(F, S, r, nullptr, tests.first.data(), tests.second.data()));
  FernTables t;
  // The shape must equal the one given to allocateTables, or countViews refuses. The two
  // comparison pointers refer to the vectors in tests, which have to outlive t.
  t.classCount = K;
  t.fernCount = F;
  t.testsPerFern = S;
  t.patchRadius = r;
  t.comparisonFirst = tests.first.data();
  t.comparisonSecond = tests.second.data();
  ASSERT_TRUE(trainer.countViews(image.data(), w, h, 2, 40, points.data(), t));
  int64_t seen = 0;
  for (int fc = 0; fc < (F << S); ++fc) {
    EXPECT_EQ(trainer.counts[fc * K + 4], 1);
    // Subtracting the initial 1 leaves the real observations. One fitting keypoint in one view
    // adds F of them, so 11 usable keypoints in 40 views give at most 40 * 6 * 11 = 2640, against
    // the 1200 required below.
    for (int k = 0; k < K; ++k) seen += trainer.counts[fc * K + k] - 1;
  }
  EXPECT_GT(seen, 40 * F * 5) << "most points fit in most views";

  TargetModel model;
  ASSERT_TRUE(trainer.train(image.data(), w, h, 2, F, S, r, 40, points.data(), K, &model, nullptr));
  // Starting at -1 makes a rate that was never written fail the range check.
  std::vector<float> rates(K, -1.0f);
  FernTrainer::evaluateKeypoints(image.data(), w, h, 2, &model, points.data(), K, 20, rates.data());
  EXPECT_EQ(rates[4], 0.0f);
  for (int k = 0; k < K; ++k) {
    EXPECT_GE(rates[k], 0.0f);
    EXPECT_LE(rates[k], 1.0f);
  }
  EXPECT_EQ(FernTrainer::evaluateKeypoints(image.data(), w, h, 2, nullptr, points.data(), K, 20,
                                           rates.data()),
            0.0f);
}

// Ten bright discs of radius 2 to 8 on a dark ground, their blob keypoints as
// the classes. The rate depends on the picture: textured pictures with 20 or
// more classes stay near 0.6 at these settings (500 views over the full range
// of rotations, tilts and scales), and so does the dense log-likelihood
// argmax of the same counts.
TEST(FernTrainer, TrainedFernsRecogniseBlobsInFreshViews) {
  const int w = 160, h = 120;
  const Pixels image = testing_support::makeBlobs(w, h, 10, 1);
  std::vector<ModelKeypoint> points = blobClasses(image, w, h, 2, 8);
  ASSERT_EQ(points.size(), 8u);
  const int K = static_cast<int>(points.size());
  TargetModel model;
  FernTrainer trainer;
  ASSERT_TRUE(
      trainer.train(image.data(), w, h, 2, 15, 8, 10, 500, points.data(), K, &model, nullptr));
  std::vector<float> rates(K);
  const float mean = FernTrainer::evaluateKeypoints(image.data(), w, h, 2, &model, points.data(), K,
                                                    1000, rates.data());
  // With eight classes, guessing would reach about 0.125.
  EXPECT_GE(mean, 0.7f);
  // Chance would be 1 / K.
  for (int k = 0; k < K; ++k) EXPECT_GT(rates[k], 0.3f) << k;
}

// A run cut short by memory must be told from keypoints never recognised:
// both leave every rate 0.
TEST(FernTrainer, EvaluationReportsARunItCouldNotFinish) {
  const Pixels image = testing_support::makeTexturedPicture(64, 48, 4);
  const std::vector<ModelKeypoint> points = {
      {20, 20, 0, 0, 0}, {40, 30, 0, 0, 1}, {10, 8, 0, 1, 2}};
  TargetModel model;
  FernTrainer trainer;
  // Trained outside the callback, so the failing allocations strike the evaluation alone.
  ASSERT_TRUE(trainer.train(image.data(), 64, 48, 2, 4, 3, 4, 3, points.data(), 3, &model, nullptr));
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& alloc) {
    float rates[3];
    bool failed = alloc.failures() == 0;  // the opposite of what must come out
    FernTrainer::evaluateKeypoints(image.data(), 64, 48, 2, &model, points.data(), 3, 4, rates,
                                   &failed);
    EXPECT_EQ(failed, alloc.failures() > 0);
  });
  // Starts false, so the refusal of a missing model has to set it; bad arguments are reported the
  // same way as lack of memory.
  bool failed = false;
  float rates[3];
  EXPECT_EQ(FernTrainer::evaluateKeypoints(image.data(), 64, 48, 2, nullptr, points.data(), 3, 4,
                                           rates, &failed),
            0.0f);
  EXPECT_TRUE(failed);
}

TEST(FernTrainer, FailedAllocationsLeaveNothingBehind) {
  const Pixels image = testing_support::makeTexturedPicture(64, 48, 4);
  const std::vector<ModelKeypoint> points = {
      {20, 20, 0, 0, 0}, {40, 30, 0, 0, 1}, {10, 8, 0, 1, 2}};
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& alloc) {
    // Model and trainer are created inside the callback, so each run starts empty and destroys
    // both before it returns.
    TargetModel model;
    FernTrainer trainer;
    const bool trained =
        trainer.train(image.data(), 64, 48, 2, 4, 3, 4, 3, points.data(), 3, &model, nullptr);
    EXPECT_EQ(trained, alloc.failures() == 0);
    if (!trained) {
      EXPECT_EQ(model.header, nullptr);
      EXPECT_EQ(model.histograms, nullptr);
    }
    // Runs after a failed training too, where the model has no header and evaluateKeypoints must
    // cope with that.
    float rates[3];
    FernTrainer::evaluateKeypoints(image.data(), 64, 48, 2, &model, points.data(), 3, 2, rates);
  });
}

}  // namespace
}  // namespace vizar
