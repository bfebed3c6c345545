#include "mien/feature_scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "mien/model_chunks.h"
#include "mien/testing/face_scene.h"
#include "platform/crt_random.h"
#include "testing/heap_counter.h"

namespace mien {
namespace {

const void* feat() { return modelChunk(kFeatureChunk); }

// Resets on both sides: a failure or score forced by one test must not reach the next, even when
// an ASSERT leaves the test body early.
class FeatureScoringTest : public ::testing::Test {
 protected:
  void SetUp() override { mienbaseStandInReset(); }
  void TearDown() override { mienbaseStandInReset(); }
};

// Users lie one after another, 16 samples each, so sample s of user u is at u * 16 + s. After the
// reset all are empty but usable, and a test fills in just the ones it needs.
std::vector<UserSample> emptyUsers(int32_t users) {
  std::vector<UserSample> samples(static_cast<size_t>(users) * kSamplesPerUser);
  resetSamples(static_cast<int32_t>(samples.size()), samples.data());
  return samples;
}

// Setting the count is what makes the sample non-empty: with the feature alone it would stay at -1
// and scoring would pass over it. Flags and tag keep their reset values.
void putFeature(UserSample* s, uint16_t code, int32_t useCount = 0) {
  std::vector<uint8_t> f = mien_testing::featureOfCode(code);
  std::memcpy(s->feature, f.data(), kFeatureBytes);
  s->useCount = useCount;
}

// Each flipped bit of the 16-bit code costs 100 / 16 = 6.25 points, so one flip scores 93.75, two
// 87.5 and five 68.75. All are exact in a float, which is why plain equality works here.
TEST_F(FeatureScoringTest, ScoresTheBestUsableSampleOfEachUser) {
  std::vector<UserSample> samples = emptyUsers(3);
  const uint16_t code = 0x1234;
  putFeature(&samples[0 * 16 + 3], platform::flipCodeBits(code, 2));  // 87.5
  putFeature(&samples[0 * 16 + 5], platform::flipCodeBits(code, 1));  // 93.75 wins
  putFeature(&samples[0 * 16 + 9], platform::flipCodeBits(code, 1));  // equal: later loses
  putFeature(&samples[1 * 16 + 0], code);                             // 100
  samples[1 * 16 + 0].useCount = -7;  // a negative count from caller bytes: empty
  putFeature(&samples[1 * 16 + 1], platform::flipCodeBits(code, 5));  // 68.75
  // user 2: all empty
  std::vector<uint8_t> query = mien_testing::featureOfCode(code);
  ScoreEntry out[3];
  ASSERT_EQ(scoreFeatures(query.data(), samples.data(), 1, 3, 16, feat(), out), 0);
  EXPECT_EQ(out[0].score, 93.75f);
  EXPECT_EQ(out[0].sample, 5);
  // For user 1 the identical feature at sample 0 would score 100, but its count of -7 marks it
  // empty, so the weaker sample 1 must win.
  EXPECT_EQ(out[1].score, 68.75f);
  EXPECT_EQ(out[1].sample, 1);
  EXPECT_EQ(out[2].score, kLowestScore);
  EXPECT_EQ(out[2].sample, -1);
  EXPECT_EQ(scoreFeatures(query.data(), samples.data(), 0, 3, 16, feat(), out), kScoringBadCount);
  EXPECT_EQ(scoreFeatures(query.data(), samples.data(), 1, 0, 16, feat(), out), kScoringBadCount);
  // Makes the very next match fail; scoreFeatures must hand back the library's -1 rather than one
  // of its own count statuses.
  mienbaseStandInFailAfter(MIENBASE_CALL_MATCH, 0);
  EXPECT_EQ(scoreFeatures(query.data(), samples.data(), 1, 3, 16, feat(), out), -1);
}

TEST_F(FeatureScoringTest, NaNScoresCountAsTheLowest) {
  std::vector<UserSample> samples = emptyUsers(2);
  putFeature(&samples[0], 0x1111);
  putFeature(&samples[16], 0x2222);
  std::vector<uint8_t> query = mien_testing::featureOfCode(0x1111);
  // User 0's sample equals the query and would normally score 100. With NaN forced it must lose
  // even to the starting value, leaving the entry at {lowest, -1}.
  mienbaseStandInForceScore(1, std::numeric_limits<float>::quiet_NaN());
  ScoreEntry out[2];
  ASSERT_EQ(scoreFeatures(query.data(), samples.data(), 1, 2, 16, feat(), out), 0);
  EXPECT_EQ(out[0].score, kLowestScore);
  EXPECT_EQ(out[0].sample, -1);
  // Minus infinity is ordered, unlike NaN, yet lies below the lowest finite float, so it has to be
  // raised to that value as well.
  mienbaseStandInForceScore(1, -std::numeric_limits<float>::infinity());
  ASSERT_EQ(scoreFeatures(query.data(), samples.data(), 1, 2, 16, feat(), out), 0);
  EXPECT_EQ(out[1].score, kLowestScore);
  // The assignment treats NaN in a matrix as the lowest too.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The only finite entry is row 0, column 1. Row 1 stays unassigned although column 0 is still
  // free, because NaN is no candidate. NaN compares false both ways, so left as it is it would
  // give the greedy choice no consistent order.
  ScoreEntry matrix[4] = {{nan, 0}, {80.0f, 0}, {nan, 0}, {nan, 0}};
  alignas(16) uint8_t scratch[256];
  AssignmentEntry assignment[2];
  ASSERT_EQ(assignUsers(matrix, 2, 2, scratch, assignment), 0);
  EXPECT_EQ(assignment[0].slot, 1);
  EXPECT_EQ(assignment[0].score, 80.0f);
  EXPECT_EQ(assignment[1].slot, -1);
}

// The greedy assignment written the slow way: repeatedly the highest
// remaining entry (first in row-major order on ties) of a free row and column.
void referenceAssign(const std::vector<ScoreEntry>& m, int32_t rows, int32_t cols,
                     std::vector<AssignmentEntry>* out) {
  // Rows that never win an entry keep this value, which is also what assignUsers must report for
  // them.
  out->assign(static_cast<size_t>(rows), {kLowestScore, -1});
  std::vector<bool> rowTaken(static_cast<size_t>(rows)), colTaken(static_cast<size_t>(cols));
  for (;;) {
    int32_t best = -1;
    for (int32_t i = 0; i < rows * cols; ++i) {
      if (rowTaken[static_cast<size_t>(i / cols)] || colTaken[static_cast<size_t>(i % cols)]) continue;
      // Lowest means no match, so such an entry is never taken, even when its row and column are
      // both free.
      if (m[static_cast<size_t>(i)].score == kLowestScore) continue;
      // The strict comparison keeps the earlier of two equal scores: with 93.75 at positions 1 and
      // 4, position 1 stays the best. That is the row-major tie rule assignUsers has to follow.
      if (best < 0 || m[static_cast<size_t>(i)].score > m[static_cast<size_t>(best)].score) best = i;
    }
    // Each pass that gets beyond this point uses up one row and one column, so the loop ends after
    // at most min(rows, cols) assignments.
    if (best < 0) return;
    (*out)[static_cast<size_t>(best / cols)] = {m[static_cast<size_t>(best)].score, best % cols};
    rowTaken[static_cast<size_t>(best / cols)] = true;
    colTaken[static_cast<size_t>(best % cols)] = true;
  }
}

// The fixed seed makes a failing trial repeatable. Sizes run from 1 to 10 both ways, so there are
// matrices with more faces than users and the reverse.
TEST_F(FeatureScoringTest, AssignmentMatchesTheSlowGreedyOnRandomMatrices) {
  platform::crtSrand(99);
  for (int32_t trial = 0; trial < 2000; ++trial) {
    int32_t rows = 1 + platform::crtRand() % 10, cols = 1 + platform::crtRand() % 10;
    std::vector<ScoreEntry> m(static_cast<size_t>(rows * cols));
    for (ScoreEntry& e : m) {
      int32_t pick = platform::crtRand() % 8;
      // Few distinct values, so ties are common; some empty users.
      e = {pick == 0 ? kLowestScore : 100.0f - 6.25f * (platform::crtRand() % 6), 0};
    }
    // Sized by the function under test, so assignUsers has to get by with just the bytes it asks
    // for.
    std::vector<uint8_t> scratch(static_cast<size_t>(assignmentScratchSize(rows, 1, cols)));
    std::vector<AssignmentEntry> got(static_cast<size_t>(rows)), want;
    ASSERT_EQ(assignUsers(m.data(), rows, cols, scratch.data(), got.data()), 0);
    referenceAssign(m, rows, cols, &want);
    for (int32_t r = 0; r < rows; ++r) {
      ASSERT_EQ(got[static_cast<size_t>(r)].slot, want[static_cast<size_t>(r)].slot) << trial << " row " << r;
      ASSERT_EQ(got[static_cast<size_t>(r)].score, want[static_cast<size_t>(r)].score) << trial;
    }
  }
  AssignmentEntry out[1];
  ScoreEntry one[1] = {{50.0f, 0}};
  // Null scratch shares the status of a bad count. The size function returns a byte count, so it
  // reports a bad argument as -1 instead.
  EXPECT_EQ(assignUsers(one, 1, 1, nullptr, out), kScoringBadCount);
  EXPECT_EQ(assignmentScratchSize(0, 1, 3), -1);
  EXPECT_EQ(fillScores(one, 0, 1), kScoringBadCount);
}

// Row 0 comes first but 93.75 beats 87.5, and the only column is then gone, so row 0 gets nobody.
// The slot reported for row 1 is its column 0, not the sample index 2 stored in the matrix entry.
TEST_F(FeatureScoringTest, TwoFacesOneUserTheHigherWins) {
  ScoreEntry m[2] = {{87.5f, 0}, {93.75f, 2}};  // two rows, one user column
  alignas(16) uint8_t scratch[64];
  AssignmentEntry out[2];
  ASSERT_EQ(assignUsers(m, 2, 1, scratch, out), 0);
  EXPECT_EQ(out[0].slot, -1);
  EXPECT_EQ(out[1].slot, 0);
  EXPECT_EQ(out[1].score, 93.75f);
}

// One learning situation for a single query and two users: score is user 0's and goes into both
// matrix and assignment, otherScore is user 1's, and replaces says whether a sample must be
// overwritten.
struct LearnCase {
  const char* name;
  float score;
  float otherScore;
  bool replaces;
};

// Both limits are exclusive, so 70 and 99 themselves do not learn. The rival limit is passed only
// from above: 67.0 still allows learning, 67.5 blocks it. A NaN score fails every comparison and
// so does not learn.
TEST_F(FeatureScoringTest, LearnsOnlyStrictlyBetweenTheThresholdsWithNoRivalAbove) {
  const LearnCase cases[] = {
      {"70 exactly", 70.0f, 0.0f, false},    {"99 exactly", 99.0f, 0.0f, false},
      {"70.5", 70.5f, 67.0f, true},          {"98.9", 98.9f, 12.0f, true},
      {"rival above 67", 80.0f, 67.5f, false}, {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f, false},
  };
  std::vector<uint8_t> feature = mien_testing::featureOfCode(0x7777);
  for (const LearnCase& c : cases) {
    std::vector<UserSample> samples = emptyUsers(2);
    // Counts run from 10 to 25 for user 0, which makes sample 0 the single least used. The matrix
    // names sample 4, with count 14, as the best match.
    for (int32_t s = 0; s < 16; ++s) samples[static_cast<size_t>(s)].useCount = 10 + s;
    ScoreEntry scores[2] = {{c.score, 4}, {c.otherScore, -1}};
    AssignmentEntry assignment[1] = {{c.score, 0}};
    ReplacementEntry replaced[1];
    ASSERT_EQ(updateUserSamples(feature.data(), scores, assignment, 1, 16, 2, samples.data(), replaced,
                                70.0f, 99.0f, 67.0f),
              0)
        << c.name;
    // Holds for every case, NaN included: counting a use depends on the assignment alone, not on
    // the thresholds. Since the count goes to sample 4 and the replacement to sample 0, the two
    // effects can be told apart.
    EXPECT_EQ(samples[4].useCount, 15) << c.name;  // its best sample counted a use
    EXPECT_EQ(replaced[0].slot, c.replaces ? 0 : -1) << c.name;
    if (c.replaces) {
      EXPECT_EQ(replaced[0].sample, 0) << c.name;  // the least used (10)
      EXPECT_EQ(samples[0].useCount, 0) << c.name;
      EXPECT_EQ(std::memcmp(samples[0].feature, feature.data(), kFeatureBytes), 0) << c.name;
    }
  }
}

// Samples 6 and 11 tie at count 3 and the first one wins. Sample 2 has the lower count 0 but its
// usable bit is off, so it must be passed over.
TEST_F(FeatureScoringTest, ReplacesTheFirstEmptyElseTheLeastUsedFirstOnTies) {
  std::vector<uint8_t> feature = mien_testing::featureOfCode(0x0F0F);
  std::vector<UserSample> samples = emptyUsers(1);
  for (int32_t s = 0; s < 16; ++s) samples[static_cast<size_t>(s)].useCount = 50;
  samples[6].useCount = 3;
  samples[11].useCount = 3;
  samples[2].sampleFlags = 0;  // not usable, even at count 0
  samples[2].useCount = 0;
  int32_t index = -1;
  EXPECT_EQ(storeFeature(feature.data(), 16, samples.data(), &index), 1);
  EXPECT_EQ(index, 6);
  samples[9].useCount = -1;
  // -3 is lower than -1, yet sample 9 must be taken: empty samples are chosen by position, not by
  // how negative their count is.
  samples[12].useCount = -3;
  EXPECT_EQ(storeFeature(feature.data(), 16, samples.data(), &index), 1);
  EXPECT_EQ(index, 9);
  EXPECT_EQ(samples[9].useCount, 0);
  for (UserSample& s : samples) s.sampleFlags = 0;
  EXPECT_EQ(storeFeature(feature.data(), 16, samples.data(), &index), kScoringNoUsableSample);
  // 80 lies between the limits and there is no second user, so learning goes ahead and fails only
  // for want of a usable sample.
  ScoreEntry scores[1] = {{80.0f, 3}};
  AssignmentEntry assignment[1] = {{80.0f, 0}};
  ReplacementEntry replaced[1];
  EXPECT_EQ(updateUserSamples(feature.data(), scores, assignment, 1, 16, 1, samples.data(), replaced,
                              70.0f, 99.0f, 67.0f),
            kScoringNoUsableSample);
  // The entry names the user that was to learn, with sample -1 because none was replaced. This
  // differs from a query that did not learn at all, whose slot is -1.
  EXPECT_EQ(replaced[0].slot, 0);
  EXPECT_EQ(replaced[0].sample, -1);
}

// A use count that wrapped round would turn negative, and the sample would then count as empty and
// be lost to matching. Halving all of a user's counts keeps them positive and roughly keeps their
// order.
TEST_F(FeatureScoringTest, UseCountsHalveInsteadOfOverflowing) {
  std::vector<uint8_t> feature = mien_testing::featureOfCode(0x0F0F);
  for (int32_t start : {INT32_MAX - 1, INT32_MAX}) {
    std::vector<UserSample> samples = emptyUsers(1);
    samples[0].useCount = start;
    samples[1].useCount = 1001;
    samples[2].useCount = -1;
    // 100 is above the upper limit of 99, so nothing is replaced. Otherwise the empty sample 2
    // would be filled and its count could not be checked.
    ScoreEntry scores[1] = {{100.0f, 0}};
    AssignmentEntry assignment[1] = {{100.0f, 0}};
    ReplacementEntry replaced[1];
    ASSERT_EQ(updateUserSamples(feature.data(), scores, assignment, 1, 16, 1, samples.data(), replaced,
                                70.0f, 99.0f, 67.0f),
              0);
    EXPECT_GT(samples[0].useCount, 0) << start;
    // From INT32_MAX - 1 the result is (start + 1) / 2 = 1073741823; from INT32_MAX, which cannot
    // be raised first, it is start / 2 + 1 = 1073741824.
    EXPECT_EQ(samples[0].useCount, start == INT32_MAX ? INT32_MAX / 2 + 1 : INT32_MAX / 2) << start;
    EXPECT_EQ(samples[1].useCount, 500) << start;
    // Negative counts must be left out of the halving: -1 / 2 is 0 in C++, which would turn an
    // empty sample into a non-empty one with a zero feature.
    EXPECT_EQ(samples[2].useCount, -1) << start;
  }
}

TEST_F(FeatureScoringTest, SampleRangeOperations) {
  std::vector<UserSample> samples = emptyUsers(1);
  // All 16 samples have the usable bit after the reset, but none holds a feature, so the count is
  // 0.
  EXPECT_EQ(countSamples(16, samples.data(), 1), 0);
  samples[3].useCount = 0;
  samples[4].useCount = 9;
  EXPECT_EQ(countSamples(16, samples.data(), 1), 2);
  EXPECT_EQ(setSampleTag(16, samples.data(), 4, 5, 77), 0);
  EXPECT_EQ(setSampleFlags(16, samples.data(), 0, 15, 1, 77, false), 0);  // only the tagged ones
  EXPECT_EQ(samples[4].sampleFlags, 0u);
  EXPECT_EQ(samples[3].sampleFlags, 1u);
  // Sample 4 still holds a feature but lost bit 0 through its tag, so only sample 3 is counted.
  EXPECT_EQ(countSamples(16, samples.data(), 1), 1);
  // Tag 0 means no filter, so bits 1 and 2 are set on the whole range. Sample 4 goes from 0 to 6,
  // without regaining its usable bit.
  EXPECT_EQ(setSampleFlags(16, samples.data(), 0, 15, 6, 0, true), 0);
  EXPECT_EQ(samples[4].sampleFlags, 6u);
  EXPECT_EQ(setSampleFlags(16, samples.data(), -1, 3, 1, 0, true), kScoringBadCount);
  // Ranges include their last index, so for 16 samples the highest valid one is 15.
  EXPECT_EQ(setSampleTag(16, samples.data(), 0, 16, 1), kScoringBadCount);
  EXPECT_EQ(setSampleTag(16, samples.data(), 9, 8, 1), 0);  // empty range
  EXPECT_EQ(samples[8].sampleTag, 0u);
}


// The toolkit for every feature size, against a popcount of the features
// (the face library scores 100 points over all bits of a feature).
template <typename Sample>
class SampleToolkitTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSize = kFeatureBytesOf<Sample>;

  void SetUp() override { mienbaseStandInReset(); }
  void TearDown() override { mienbaseStandInReset(); }

  static void randomFeature(uint8_t* f) {
    // Uses bits 7 to 14 of each random number for a byte.
    for (int32_t i = 0; i < kSize; ++i) f[i] = static_cast<uint8_t>(platform::crtRand() >> 7);
  }
  static float referenceScore(const uint8_t* a, const uint8_t* b) {
    int64_t bits = 0;
    for (int32_t i = 0; i < kSize; ++i) bits += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    // Worked in double and rounded to float once at the end, since the results are compared for
    // equality. For a 256-byte feature, 1024 differing bits out of 2048 give 50.
    return static_cast<float>(100.0 - 100.0 * static_cast<double>(bits) / (8.0 * kSize));
  }
  // The count is in samples, not users: callers multiply by the samples per user themselves.
  static std::vector<Sample> resetUsers(int32_t count) {
    std::vector<Sample> samples(static_cast<size_t>(count));
    resetSamples(count, samples.data());
    return samples;
  }
};

using SampleSizes = ::testing::Types<UserSample256, UserSample, UserSample4096>;
TYPED_TEST_SUITE(SampleToolkitTest, SampleSizes);

TYPED_TEST(SampleToolkitTest, ScoresEachUserByItsBestNonEmptySample) {
  using Sample = TypeParam;
  constexpr int32_t kBytes = kFeatureBytesOf<Sample>;
  const void* chunk = feat();
  platform::crtSrand(4242);
  for (int32_t trial = 0; trial < 60; ++trial) {
    const int32_t users = 1 + platform::crtRand() % 4, perUser = 1 + platform::crtRand() % 6;
    const int32_t queries = 1 + platform::crtRand() % 3;
    std::vector<Sample> samples = TestFixture::resetUsers(users * perUser);
    for (Sample& s : samples) {
      int32_t pick = platform::crtRand() % 5;
      if (pick == 0) continue;  // stays empty
      TestFixture::randomFeature(s.feature);
      // One pick in five gives a count from -2 to -10 with a real feature behind it, so scoring
      // must judge emptiness by the sign and not by -1 or by zero bytes.
      s.useCount = pick == 1 ? -2 - platform::crtRand() % 9 : platform::crtRand() % 40;  // -2..: empty too
    }
    std::vector<uint8_t> q(static_cast<size_t>(queries) * kBytes);
    for (int32_t k = 0; k < queries; ++k) TestFixture::randomFeature(&q[static_cast<size_t>(k) * kBytes]);
    // An equal copy later in a user never wins over the earlier one.
    if (perUser > 1 && samples[0].useCount >= 0) {
      // Samples 0 and 1 of user 0 and the first query now hold the same feature. Both samples
      // score 100, and only a strict comparison keeps sample 0 as the answer.
      std::memcpy(samples[1].feature, samples[0].feature, kBytes);
      samples[1].useCount = 1;
      std::memcpy(q.data(), samples[0].feature, kBytes);
    }
    std::vector<ScoreEntry> got(static_cast<size_t>(queries * users));
    uint64_t matches = mienbaseStandInCallCount(MIENBASE_CALL_MATCH);
    ASSERT_EQ(scoreFeatures(q.data(), samples.data(), queries, users, perUser, chunk, got.data()), 0);
    int64_t nonEmpty = 0;
    for (int32_t qi = 0; qi < queries; ++qi) {
      for (int32_t u = 0; u < users; ++u) {
        ScoreEntry want{kLowestScore, -1};
        for (int32_t s = 0; s < perUser; ++s) {
          const Sample& sample = samples[static_cast<size_t>(u * perUser + s)];
          if (sample.useCount < 0) continue;
          ++nonEmpty;
          float score = TestFixture::referenceScore(&q[static_cast<size_t>(qi) * kBytes], sample.feature);
          if (want.sample < 0 || score > want.score) want = {score, s};
        }
        const ScoreEntry& g = got[static_cast<size_t>(qi * users + u)];
        ASSERT_EQ(g.sample, want.sample) << "trial " << trial << " q " << qi << " u " << u;
        ASSERT_EQ(g.score, want.score) << "trial " << trial;
      }
    }
    // One library call for each non-empty sample and query, and none for empty ones. Scores alone
    // would not reveal a wasted match.
    EXPECT_EQ(mienbaseStandInCallCount(MIENBASE_CALL_MATCH) - matches, static_cast<uint64_t>(nonEmpty));
  }

  // Bad counts, a failing match, NaN scores.
  std::vector<Sample> samples = TestFixture::resetUsers(2);
  TestFixture::randomFeature(samples[0].feature);
  samples[0].useCount = 0;
  std::vector<uint8_t> q(kBytes, 0);
  ScoreEntry out[2];
  EXPECT_EQ(scoreFeatures(q.data(), samples.data(), 0, 2, 1, chunk, out), kScoringBadCount);
  EXPECT_EQ(scoreFeatures(q.data(), samples.data(), 1, 0, 1, chunk, out), kScoringBadCount);
  EXPECT_EQ(scoreFeatures(q.data(), samples.data(), 1, 2, 0, chunk, out), kScoringBadCount);
  // The shape chunk is the wrong model for matching; the library refuses it and the status comes
  // through unchanged.
  EXPECT_EQ(scoreFeatures(q.data(), samples.data(), 1, 2, 1, modelChunk(kShapeChunk), out), -1);
  mienbaseStandInFailAfter(MIENBASE_CALL_MATCH, 0);
  EXPECT_EQ(scoreFeatures(q.data(), samples.data(), 1, 2, 1, chunk, out), -1);
  // Clears the forced failure, which could otherwise end the next call before its NaN is looked
  // at.
  mienbaseStandInReset();
  mienbaseStandInForceScore(1, std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(scoreFeatures(q.data(), samples.data(), 1, 2, 1, chunk, out), 0);
  EXPECT_EQ(out[0].score, kLowestScore);
  EXPECT_EQ(out[0].sample, -1);
}

TYPED_TEST(SampleToolkitTest, LearnsStoresAndEditsRangesByTheSameRules) {
  using Sample = TypeParam;
  constexpr int32_t kBytes = kFeatureBytesOf<Sample>;
  std::vector<uint8_t> feature(kBytes);
  platform::crtSrand(77);
  TestFixture::randomFeature(feature.data());

  // Reset: zero feature, empty, usable, no tag.
  std::vector<Sample> samples = TestFixture::resetUsers(3);
  // Dirties the last feature byte, so a reset that cleared too few bytes for this sample size
  // would be noticed.
  samples[1].feature[kBytes - 1] = 9;
  samples[1].sampleTag = 5;
  resetSamples(3, samples.data());
  for (const Sample& s : samples) {
    EXPECT_EQ(std::count(s.feature, s.feature + kBytes, 0), kBytes);
    EXPECT_EQ(s.useCount, -1);
    EXPECT_EQ(s.sampleFlags, 1u);
    EXPECT_EQ(s.sampleTag, 0u);
  }

  // Learning between the thresholds only, with no rival above the other one.
  const LearnCase cases[] = {
      {"70 exactly", 70.0f, 0.0f, false},      {"99 exactly", 99.0f, 0.0f, false},
      {"70.5", 70.5f, 67.0f, true},            {"rival above 67", 80.0f, 67.5f, false},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f, false},
  };
  for (const LearnCase& c : cases) {
    std::vector<Sample> users = TestFixture::resetUsers(2 * 16);
    for (int32_t s = 0; s < 16; ++s) users[static_cast<size_t>(s)].useCount = 10 + s;
    users[7].useCount = 10;  // a tie with sample 0: the first wins
    ScoreEntry scores[2] = {{c.score, 4}, {c.otherScore, -1}};
    AssignmentEntry assignment[1] = {{c.score, 0}};
    ReplacementEntry replaced[1];
    ASSERT_EQ(updateUserSamples(feature.data(), scores, assignment, 1, 16, 2, users.data(), replaced,
                                70.0f, 99.0f, 67.0f),
              0)
        << c.name;
    EXPECT_EQ(users[4].useCount, 15) << c.name;
    EXPECT_EQ(replaced[0].slot, c.replaces ? 0 : -1) << c.name;
    EXPECT_EQ(replaced[0].sample, c.replaces ? 0 : -1) << c.name;
    // Checks both directions: the whole feature is written when learning happens, and sample 0 is
    // left alone when it does not.
    EXPECT_EQ(std::memcmp(users[0].feature, feature.data(), kBytes) == 0, c.replaces) << c.name;
    EXPECT_EQ(users[7].useCount, 10) << c.name;
  }

  // Storing: the first empty usable sample, else the least used.
  std::vector<Sample> user = TestFixture::resetUsers(4);
  for (Sample& s : user) s.useCount = 8;
  user[2].useCount = 3;
  user[1].sampleFlags = 0;
  user[1].useCount = 0;  // not usable, though least used
  int32_t index = -1;
  EXPECT_EQ(storeFeature(feature.data(), 4, user.data(), &index), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(user[2].useCount, 0);
  EXPECT_EQ(std::memcmp(user[2].feature, feature.data(), kBytes), 0);
  user[3].useCount = -1;
  EXPECT_EQ(storeFeature(feature.data(), 4, user.data(), &index), 1);
  EXPECT_EQ(index, 3);
  for (Sample& s : user) s.sampleFlags = 0;
  EXPECT_EQ(storeFeature(feature.data(), 4, user.data(), &index), kScoringNoUsableSample);

  // Ranges.
  std::vector<Sample> r = TestFixture::resetUsers(6);
  r[1].useCount = 0;
  r[2].useCount = 4;
  EXPECT_EQ(countSamples(6, r.data(), 1), 2);
  EXPECT_EQ(setSampleTag(6, r.data(), 2, 3, 33), 0);
  // Clears the usable bit across the whole range, but only samples 2 and 3 carry tag 33. Sample 1
  // keeps its bit and is the one still counted below.
  EXPECT_EQ(setSampleFlags(6, r.data(), 0, 5, 1, 33, false), 0);
  EXPECT_EQ(r[2].sampleFlags, 0u);
  EXPECT_EQ(r[1].sampleFlags, 1u);
  EXPECT_EQ(countSamples(6, r.data(), 1), 1);
  EXPECT_EQ(setSampleFlags(6, r.data(), 0, 6, 1, 0, true), kScoringBadCount);
  EXPECT_EQ(setSampleTag(6, r.data(), -1, 2, 1), kScoringBadCount);
  EXPECT_EQ(setSampleTag(6, r.data(), 4, 3, 1), 0);
  EXPECT_EQ(r[4].sampleTag, 0u);
}

// Buffers are created before the counter, so it sees only the toolkit's own calls. The check that
// heap calls are wrapped comes first, because without it a count of zero would prove nothing.
TYPED_TEST(SampleToolkitTest, TouchesNoHeap) {
  using Sample = TypeParam;
  constexpr int32_t kBytes = kFeatureBytesOf<Sample>;
  std::vector<Sample> samples = TestFixture::resetUsers(2 * 16);
  std::vector<uint8_t> q(kBytes);
  TestFixture::randomFeature(q.data());
  TestFixture::randomFeature(samples[3].feature);
  samples[3].useCount = 2;
  ScoreEntry scores[2];
  AssignmentEntry assignment[1];
  ReplacementEntry replaced[1];
  alignas(16) uint8_t scratch[128];
  ASSERT_TRUE(testing_support::heapCallsAreWrapped());
  testing_support::HeapCallCounter heap;
  ASSERT_EQ(scoreFeatures(q.data(), samples.data(), 1, 2, 16, feat(), scores), 0);
  ASSERT_EQ(assignUsers(scores, 1, 2, scratch, assignment), 0);
  // Limits of 0 and 100 let the score of two random features through, and the empty user 1 cannot
  // exceed the rival limit, so the replacing path is run too. The slot checks at the end confirm
  // it.
  ASSERT_EQ(updateUserSamples(q.data(), scores, assignment, 1, 16, 2, samples.data(), replaced, 0.0f,
                              100.0f, 100.0f),
            0);
  int32_t index = 0;
  ASSERT_EQ(storeFeature(q.data(), 16, samples.data(), &index), 1);
  EXPECT_EQ(heap.calls(), 0);
  EXPECT_EQ(assignment[0].slot, 0);
  EXPECT_EQ(replaced[0].slot, 0);
}

}  // namespace
}  // namespace mien
