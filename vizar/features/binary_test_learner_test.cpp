/*
 * Checks the learner against small random training sets: which pairs or elements it picks, that
 * its own arrays agree with the caller's outputs, when it refuses a request, and how it behaves as
 * allocations fail. Each test builds a TrainingSet, calls init on the learner before use and
 * release at the end.
 */
#include "vizar/features/binary_test_learner.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"

namespace vizar {
namespace {

// samples descriptors of dim floats; element j has spread (j + 1) / dim, so
// later elements vary more.
struct TrainingSet {
  std::vector<std::vector<float>> rows;
  // Points into the float buffers owned by rows, so a copied TrainingSet would still point at the
  // source's data.
  std::vector<const float*> pointers;
  TrainingSet(int32_t samples, int32_t dim) {
    platform::crtSrand(9);
    for (int32_t s = 0; s < samples; ++s) {
      std::vector<float> d(static_cast<size_t>(dim));
      for (int32_t j = 0; j < dim; ++j) {
        d[static_cast<size_t>(j)] = static_cast<float>(platform::crtRand()) * 0x1p-30f * static_cast<float>(j + 1) / static_cast<float>(dim);
      }
      rows.push_back(d);
    }
    for (const auto& r : rows) pointers.push_back(r.data());
  }
};

TEST(BinaryTestLearnerTest, LearnsDistinctPairs) {
  const TrainingSet set(64, 8);
  BinaryTestLearner learner;
  learner.init();
  // Starts at -1 so that an entry the learner leaves unwritten fails the range checks below.
  std::vector<int32_t> pairs(2 * 10, -1);
  ASSERT_TRUE(learner.learnTestPairs(set.pointers.data(), 64, 8, 10, pairs.data()));
  std::set<std::pair<int32_t, int32_t>> seen;
  for (int t = 0; t < 10; ++t) {
    // first < second gives each unordered pair a single spelling, so the set would also expose a
    // pair repeated in reverse.
    EXPECT_LT(pairs[2 * t], pairs[2 * t + 1]);
    EXPECT_GE(pairs[2 * t], 0);
    EXPECT_LT(pairs[2 * t + 1], 8);
    seen.insert({pairs[2 * t], pairs[2 * t + 1]});
    EXPECT_EQ(learner.selectedPairs[2 * t], pairs[2 * t]);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(learner.pairTests, 10);
  // All 28 candidates can be taken: theta grows until every one passes.
  std::vector<int32_t> all(2 * 28);
  EXPECT_TRUE(learner.learnTestPairs(set.pointers.data(), 64, 8, 28, all.data()));
  // Eight elements give 8 * 7 / 2 = 28 pairs, so 29 is one too many; dimension 2 gives a single
  // pair, so the request for 2 below fails as well.
  EXPECT_FALSE(learner.learnTestPairs(set.pointers.data(), 64, 8, 29, all.data()));
  EXPECT_FALSE(learner.learnTestPairs(set.pointers.data(), 64, 2, 2, all.data()));
  EXPECT_FALSE(learner.learnTestPairs(nullptr, 64, 8, 2, all.data()));
  EXPECT_FALSE(learner.learnTestPairs(set.pointers.data(), 0, 8, 2, all.data()));
  learner.release();
  EXPECT_EQ(learner.outcomes, nullptr);
}

TEST(BinaryTestLearnerTest, LearnsThresholdsStartingFromTheWidestElement) {
  const TrainingSet set(200, 6);
  BinaryTestLearner learner;
  learner.init();
  int32_t indices[6];
  float thresholds[6];
  ASSERT_TRUE(learner.learnThresholdTests(set.pointers.data(), 200, 6, 6, indices, thresholds));
  EXPECT_EQ(indices[0], 5);
  std::set<int32_t> seen(indices, indices + 6);
  EXPECT_EQ(seen.size(), 6u);
  for (int t = 0; t < 6; ++t) {
    float sum = 0.0f;
    for (int s = 0; s < 200; ++s) sum += set.rows[static_cast<size_t>(s)][static_cast<size_t>(indices[t])];
    // Exact equality holds the learner to this float sum in sample order; adding in another order
    // could round differently.
    EXPECT_EQ(thresholds[t], sum / 200.0f);
    EXPECT_EQ(learner.thresholds[t], thresholds[t]);
  }
  EXPECT_FALSE(learner.learnThresholdTests(set.pointers.data(), 200, 6, 7, indices, thresholds));
  learner.release();
}

TEST(BinaryTestLearnerTest, NoLeakWhenAnAllocationFails) {
  const TrainingSet set(16, 5);
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    BinaryTestLearner learner;
    learner.init();
    int32_t pairs[8], indices[3];
    float thresholds[3];
    // Results are ignored because either call may fail; release must then cope with whatever
    // groups were allocated.
    learner.learnTestPairs(set.pointers.data(), 16, 5, 4, pairs);
    learner.learnThresholdTests(set.pointers.data(), 16, 5, 3, indices, thresholds);
    learner.release();
  });
}

}  // namespace
}  // namespace vizar
