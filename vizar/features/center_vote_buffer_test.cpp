#include "vizar/features/center_vote_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

constexpr int32_t kW = 100, kH = 80;

// A match whose model keypoint sits `offset` pixels from its model centre
// at angle `centerOri`; with equal scales and orientations the prediction
// is the frame keypoint moved by the same polar offset.
KeypointMatch matchAt(float x, float y, float offset = 0.0f, float centerOri = 0.0f) {
  KeypointMatch m;
  m.query = {x, y, 2.0f, 0.3f, 0.0f, 0.0f};
  m.model = {0.0f, 0.0f, 2.0f, 0.3f, centerOri, offset};
  return m;
}

TEST(CenterVoteBuffer, PredictionsWithinFivePixelsOfTheBorderHaveNoCell) {
  struct Row {
    float x, y;
    bool voted;
  };
  const Row rows[] = {{4, 40, false},  {5, 40, true},  {kW - 5, 40, true}, {kW - 4, 40, false},
                      {50, 4, false},  {50, 5, true},  {50, kH - 5, true}, {50, kH - 4, false},
                      {NAN, 40, false}, {3e9f, 40, false}};
  for (const Row& r : rows) {
    const VoteCell c = CenterVoteBuffer::predictCenter(matchAt(r.x, r.y).query, matchAt(r.x, r.y).model, kW, kH);
    EXPECT_EQ(c.x >= 0, r.voted) << r.x << "," << r.y;
    if (r.voted) {
      EXPECT_EQ(c.x, static_cast<int32_t>(r.x));
      EXPECT_EQ(c.y, static_cast<int32_t>(r.y));
    }
    // A lone match survives exactly when it has a cell.
    CenterVoteBuffer buffer;
    KeypointMatch m = matchAt(r.x, r.y);
    int32_t survivors[1] = {-7}, count = -1;
    float peak = -1.0f;
    ASSERT_TRUE(buffer.verifyCompactMatchesUnweighted(kW, kH, &m, 1, survivors, &count, 1, &peak, 10, 0.5f));
    EXPECT_EQ(count, r.voted ? 1 : 0);
    EXPECT_EQ(peak, r.voted ? 1.0f : 0.0f);
  }
}

TEST(CenterVoteBuffer, PolarOffsetRotatesWithTheFrameKeypoint) {
  // Frame keypoint turned by 90 degrees relative to the model, same scale:
  // a centre 10 pixels along the model's 0 degrees lies 10 pixels up.
  Keypoint q{50.7f, 40.2f, 1.0f, static_cast<float>(M_PI / 2), 0.0f, 0.0f};
  Keypoint m{0, 0, 1.0f, 0.0f, 0.0f, 10.0f};
  VoteCell c = CenterVoteBuffer::predictCenter(q, m, kW, kH);
  EXPECT_EQ(c.x, 50);
  EXPECT_EQ(c.y, 30);
  // A model keypoint at twice the frame's scale doubles the offset.
  m.m_scl = 2.0f;
  q.m_ori = 0.0f;
  c = CenterVoteBuffer::predictCenter(q, m, kW, kH);
  EXPECT_EQ(c.x, 70);
  EXPECT_EQ(c.y, 40);
}

TEST(CenterVoteBuffer, AgreeingMatchesOutvoteOutliers) {
  std::vector<KeypointMatch> matches;
  // Five outliers interleaved with 20 matches that all point at (50, 40).
  const float outliers[5][2] = {{10, 10}, {90, 10}, {10, 70}, {90, 70}, {20, 40}};
  for (int i = 0; i < 25; ++i) {
    if (i % 5 == 2) {
      const float* o = outliers[i / 5];
      matches.push_back(matchAt(o[0], o[1]));
    } else {
      const float angle = static_cast<float>(i) * 0.3f;
      const float r = 12.0f;
      matches.push_back(matchAt(50.0f - r * std::cos(angle), 40.0f + r * std::sin(angle), r, angle));
    }
  }
  // Checks the construction before relying on it.
  int agreeing = 0;
  for (const KeypointMatch& m : matches) {
    const VoteCell c = CenterVoteBuffer::predictCenter(m.query, m.model, kW, kH);
    agreeing += std::abs(c.x - 50) <= 1 && std::abs(c.y - 40) <= 1;
  }
  ASSERT_EQ(agreeing, 20);

  CenterVoteBuffer buffer;
  std::vector<int32_t> survivors(25);
  int32_t count = 0;
  float peak = 0.0f;
  ASSERT_TRUE(buffer.verifyCompactMatches(kW, kH, matches.data(), nullptr, 25, survivors.data(), &count, 25, &peak,
                                          10, 0.5f));
  EXPECT_GE(peak, 19.0f);
  ASSERT_EQ(count, 20);
  for (int32_t k = 0; k < count; ++k) EXPECT_NE(survivors[k] % 5, 2) << survivors[k];

  // The same with deep copies of feature matches.
  std::vector<FeatureMatch> features(25), kept(25);
  for (int i = 0; i < 25; ++i) {
    features[i].first.keypoint = matches[i].query;
    features[i].second.keypoint = matches[i].model;
    features[i].queryIndex = static_cast<uint32_t>(i);
    ASSERT_TRUE(features[i].first.setDimension(4));
  }
  ASSERT_TRUE(buffer.verifyMatchesUnweighted(kW, kH, features.data(), 25, kept.data(), &count, 25, &peak, 10, 0.5f));
  ASSERT_EQ(count, 20);
  for (int32_t k = 0; k < count; ++k) {
    EXPECT_NE(kept[k].queryIndex % 5, 2u);
    EXPECT_EQ(kept[k].first.dim, 4);
    EXPECT_NE(kept[k].first.descriptor, features[kept[k].queryIndex].first.descriptor);
  }
}

TEST(CenterVoteBuffer, ZeroWeightsLetEveryCellSurvive) {
  std::vector<KeypointMatch> matches = {matchAt(10, 10), matchAt(80, 60), matchAt(2, 2)};
  const float weights[3] = {0, 0, 0};
  CenterVoteBuffer buffer;
  int32_t survivors[3], count = 0;
  float peak = 5.0f;
  ASSERT_TRUE(buffer.verifyCompactMatches(kW, kH, matches.data(), weights, 3, survivors, &count, 3, &peak, 10, 0.5f));
  EXPECT_EQ(peak, 0.0f);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(survivors[0], 0);
  EXPECT_EQ(survivors[1], 1);
}

TEST(CenterVoteBuffer, RefusesBadArgumentsAndFullOutputs) {
  CenterVoteBuffer buffer;
  std::vector<KeypointMatch> matches(8193, matchAt(50, 40));
  std::vector<int32_t> survivors(8193);
  int32_t count = 0;
  float peak = 0.0f;
  EXPECT_FALSE(buffer.verifyCompactMatches(kW, kH, matches.data(), nullptr, 8193, survivors.data(), &count, 8193,
                                           &peak, 10, 0.5f));
  EXPECT_FALSE(buffer.verifyCompactMatches(kW, kH, matches.data(), nullptr, 3, nullptr, &count, 3, &peak, 10, 0.5f));
  EXPECT_FALSE(buffer.verifyCompactMatches(kW, kH, matches.data(), nullptr, 3, survivors.data(), &count, 0, &peak,
                                           10, 0.5f));
  // Three survivors, room for two: false, the two stay.
  EXPECT_FALSE(buffer.verifyCompactMatches(kW, kH, matches.data(), nullptr, 3, survivors.data(), &count, 2, &peak,
                                           10, 0.5f));
  EXPECT_EQ(count, 2);
  {
    testing_support::CountingAllocator allocator;
    CenterVoteBuffer fresh;
    allocator.failFrom(0);
    EXPECT_FALSE(fresh.verifyCompactMatches(kW, kH, matches.data(), nullptr, 3, survivors.data(), &count, 3, &peak,
                                            10, 0.5f));
    EXPECT_EQ(fresh.pixelCapacity, 0);
  }
  // The accumulator only grows.
  ASSERT_TRUE(buffer.reserve(10));
  EXPECT_EQ(buffer.pixelCapacity, kW * kH);
}

}  // namespace
}  // namespace vizar
