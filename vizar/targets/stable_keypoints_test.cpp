/*
 * Tests selection, ranking and detection of keypoints with hand-worked cases, seeded random trials
 * and runs in which allocations fail. Random selections are compared with selectWithFlags, a
 * plainer version of the same two passes that remembers what it took. Detection runs on synthetic
 * pictures and is judged by properties such as bounds, threshold and repeatability rather than
 * exact positions. Tests that depend on random numbers seed the shared generator first, so a
 * failure can be reproduced.
 */
#include "vizar/targets/stable_keypoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

// Gives 0 .. n - 1, so n must not be 0. Each call advances the generator's shared state, so adding
// or moving a draw changes all later values of a trial.
uint32_t draw(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

// The selection as the two passes read, with a taken flag per cluster.
std::vector<BlobKeypoint> selectWithFlags(const std::vector<KeypointCluster>& c, int maxCount,
                                          int levels, int minCount) {
  std::vector<BlobKeypoint> out;
  std::vector<int> counts(static_cast<size_t>(levels), 0);
  std::vector<bool> taken(c.size(), false);
  // Integer division, as in the tested code; the comparison with > below then admits quota + 1
  // clusters per level.
  const int quota = maxCount / levels;
  for (size_t i = 0; i < c.size(); ++i) {
    if (static_cast<int>(out.size()) == maxCount || c[i].count < minCount) break;
    // Truncation is enough here because the trials use whole, non-negative levels.
    const int l = static_cast<int>(c[i].level);
    // A cluster passed over here stays unflagged, which leaves it to the second loop.
    if (l < 0 || l >= levels || counts[static_cast<size_t>(l)] > quota) continue;
    ++counts[static_cast<size_t>(l)];
    taken[i] = true;
    // The size before the push is the new record's position, the value expected in fernClass.
    out.push_back({c[i].x, c[i].y, float(c[i].count), c[i].level, int(out.size())});
  }
  for (size_t i = 0; i < c.size(); ++i) {
    if (static_cast<int>(out.size()) == maxCount || c[i].count < minCount) break;
    if (taken[i]) continue;
    out.push_back({c[i].x, c[i].y, float(c[i].count), c[i].level, int(out.size())});
  }
  return out;
}

void expectSameRecords(const BlobKeypoint* a, const std::vector<BlobKeypoint>& b, int n) {
  // Stops this helper on a length mismatch, before the loop could read past the end of b.
  ASSERT_EQ(n, static_cast<int>(b.size()));
  for (int i = 0; i < n; ++i) {
    // x alone identifies a cluster, as the trials set it to the cluster's number before sorting; y
    // is 0 throughout and is not compared.
    EXPECT_EQ(a[i].x, b[i].x) << i;
    EXPECT_EQ(a[i].score, b[i].score) << i;
    EXPECT_EQ(a[i].level, b[i].level) << i;
    EXPECT_EQ(a[i].fernClass, b[i].fernClass) << i;
  }
}

TEST(SelectKeypointClusters, KeepsTheLevelQuotaThenFillsInCountOrder) {
  // maxCount 5 over 2 levels: quota 2, so a level may take 3 in the first
  // pass. Level 0 holds the five most frequent clusters.
  const std::vector<KeypointCluster> clusters = {
      {1, 0, 0, 0, -1, 90}, {2, 0, 0, 0, -1, 80}, {3, 0, 0, 0, -1, 70}, {4, 0, 0, 0, -1, 60},
      {5, 0, 0, 1, -1, 50}, {6, 0, 0, 0, -1, 40}, {7, 0, 0, 1, -1, 30}, {8, 0, 0, 1, -1, 9}};
  BlobKeypoint out[8];
  const int k = selectKeypointClusters(out, clusters.data(), 8, 5, 2, 10);
  ASSERT_EQ(k, 5);
  // First pass: 1, 2, 3 (level 0 full at 3), 5, 7; the 9-view cluster stops
  // both passes; second pass: none left to fill.
  const float xs[5] = {1, 2, 3, 5, 7};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].x, xs[i]) << i;
    EXPECT_EQ(out[i].fernClass, i);
  }
  EXPECT_EQ(out[0].score, 90.0f);
  // A larger maxCount lets the second pass add the level-0 clusters it
  // skipped, in count order, but never the one below minCount.
  const int all = selectKeypointClusters(out, clusters.data(), 8, 8, 2, 10);
  ASSERT_EQ(all, 7);
  // With maxCount 8 the quota is 4, so level 0 may take five: clusters 1, 2, 3, 4 and 6 enter in
  // the first pass beside 5 and 7, and the count order is unbroken.
  const float order[7] = {1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i].x, order[i]) << i;
}

TEST(SelectKeypointClusters, MatchesTheTwoPassesWithTakenFlags) {
  platform::crtSrand(181);
  for (int trial = 0; trial < 500; ++trial) {
    // n can be 0, which covers the empty list.
    const int n = static_cast<int>(draw(60));
    const int levels = 1 + static_cast<int>(draw(3));
    std::vector<KeypointCluster> clusters(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Now and then a level no quota covers.
      const uint32_t level = trial % 3 == 0 && draw(5) == 0 ? uint32_t(levels) : draw(levels);
      // The number i goes into x so that a cluster can be recognised after sorting. Counts run
      // from 0 to 39, which makes ties common.
      clusters[static_cast<size_t>(i)] = {float(i), 0, 0, float(level), -1, int(draw(40))};
    }
    // Both versions read this one sorted vector, so the order in which ties fall cannot make them
    // differ.
    std::sort(clusters.begin(), clusters.end(), compareClustersByCount);
    const int maxCount = 1 + static_cast<int>(draw(40));
    // Ranges from 0, which drops nothing, to 11, which cuts off the tail of the counts.
    const int minCount = static_cast<int>(draw(12));
    // Exactly maxCount records, the most the selection may write.
    std::vector<BlobKeypoint> out(static_cast<size_t>(maxCount));
    const int k = selectKeypointClusters(out.data(), clusters.data(), n, maxCount, levels, minCount);
    SCOPED_TRACE(trial);
    expectSameRecords(out.data(), selectWithFlags(clusters, maxCount, levels, minCount), k);
  }
}

TEST(SelectKeypointClusters, RefusesUnusableArguments) {
  const KeypointCluster c = {1, 1, 0, 0, -1, 5};
  BlobKeypoint out[1];
  EXPECT_EQ(selectKeypointClusters(out, &c, 1, 1, 0, 0), 0);
  EXPECT_EQ(selectKeypointClusters(out, &c, 1, 1, kMaxStableKeypointLevels + 1, 0), 0);
  EXPECT_EQ(selectKeypointClusters(nullptr, &c, 1, 1, 1, 0), 0);
  EXPECT_EQ(selectKeypointClusters(out, nullptr, 1, 1, 1, 0), 0);
  // The same cluster with valid arguments is accepted, so the zeros above come from the one
  // argument changed in each call.
  EXPECT_EQ(selectKeypointClusters(out, &c, 1, 1, 1, 0), 1);
}

TEST(RankKeypointCandidates, QualifiedRecordsRankFirstUnderTheirLevelQuota) {
  // Record 0: rate 0.9, repeatability 0.1 (product 0.09) qualifies by its
  // rate; record 1: 0.7 and 0.4 (0.28) qualifies by neither.
  {
    BlobKeypoint r[2] = {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 1}};
    const float rates[2] = {0.9f, 0.7f}, rep[2] = {0.1f, 0.4f};
    // One level and maxCount 2 give quota 2, so the quota plays no part and only the minimums 0.8
    // and 0.5 decide.
    ASSERT_TRUE(rankKeypointCandidates(r, 2, 2, rates, rep, 1, 0.8f, 0.5f));
    EXPECT_EQ(r[0].fernClass, 0);
    EXPECT_FLOAT_EQ(r[0].score, 0.28f + 0.09f);
    EXPECT_EQ(r[1].fernClass, 1);
    EXPECT_FLOAT_EQ(r[1].score, 0.28f);
  }
  // With its level's quota used (maxCount 2 over 2 levels: quota 1, so two
  // qualified level-0 records go first), it falls back by its product.
  {
    BlobKeypoint r[4] = {
        {1, 0, 0, 0, 0}, {2, 0, 0, 0, 1}, {3, 0, 0, 0, 2}, {4, 0, 0, 0, 3}};
    const float rates[4] = {0.9f, 0.7f, 0.95f, 0.85f}, rep[4] = {0.1f, 0.4f, 0.9f, 0.8f};
    ASSERT_TRUE(rankKeypointCandidates(r, 4, 2, rates, rep, 2, 0.8f, 0.5f));
    // The products are 0.09, 0.28, 0.855 and 0.68. Records 2 and 3 fill level 0; record 0
    // qualifies by its rate of 0.9 but finds the level full, so it follows record 1, whose 0.28 is
    // larger.
    const int order[4] = {2, 3, 1, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i].fernClass, order[i]) << i;
    const float best = 0.95f * 0.9f;
    // The best record receives its own product twice, 0.855 + 0.855 = 1.71.
    EXPECT_FLOAT_EQ(r[0].score, best + best);
    EXPECT_FLOAT_EQ(r[1].score, best + 0.85f * 0.8f);
    EXPECT_FLOAT_EQ(r[2].score, 0.28f);
    EXPECT_FLOAT_EQ(r[3].score, 0.09f);
    EXPECT_EQ(r[0].x, 3.0f);  // every record keeps its own position
  }
}

TEST(RankKeypointCandidates, KeepsEveryRecordWhateverTheRates) {
  platform::crtSrand(182);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 1 + static_cast<int>(draw(50));
    std::vector<BlobKeypoint> r(static_cast<size_t>(n));
    std::vector<float> rates(r.size()), rep(r.size());
    for (int i = 0; i < n; ++i) {
      // x and fernClass both hold the original number, so a record whose fields were mixed up in
      // the reordering shows as a mismatch.
      r[size_t(i)] = {float(i), float(-i), 0, float(draw(2)), i};
      // About one rate in ten is NaN, which makes the product NaN too and exercises the sort's
      // handling of it.
      rates[size_t(i)] = draw(10) == 0 ? NAN : float(draw(101)) / 100.0f;
      rep[size_t(i)] = float(draw(101)) / 100.0f;
    }
    ASSERT_TRUE(rankKeypointCandidates(r.data(), n, 10, rates.data(), rep.data(), 2, 0.8f, 0.5f));
    std::vector<bool> seen(r.size(), false);
    for (const BlobKeypoint& k : r) {
      ASSERT_GE(k.fernClass, 0);
      ASSERT_LT(k.fernClass, n);
      // n records with distinct numbers in 0 .. n - 1 must be a permutation: nothing lost, nothing
      // doubled.
      EXPECT_FALSE(seen[size_t(k.fernClass)]);
      seen[size_t(k.fernClass)] = true;
      EXPECT_EQ(k.x, float(k.fernClass));
    }
  }
  // The score of 7 is a marker; a refused call has to leave it as it is.
  BlobKeypoint one = {1, 1, 7, 0, 0};
  const float rate = 1.0f;
  EXPECT_FALSE(rankKeypointCandidates(&one, 1, 1, &rate, nullptr, 1, 0.8f, 0.5f));
  EXPECT_FALSE(rankKeypointCandidates(&one, 1, 1, &rate, &rate, 0, 0.8f, 0.5f));
  EXPECT_EQ(one.score, 7.0f);
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& alloc) {
    // Made afresh inside the callback, so that every run starts from the marker score.
    BlobKeypoint r = {1, 1, 7, 0, 0};
    const bool ok = rankKeypointCandidates(&r, 1, 1, &rate, &rate, 1, 0.8f, 0.5f);
    EXPECT_EQ(ok, alloc.failures() == 0);
    // On success the only record is also the best, so its score is 1 + 1 = 2. On failure the
    // marker must survive.
    EXPECT_EQ(r.score, ok ? 2.0f : 7.0f);
  });
}

TEST(CompareBlobKeypointsByScore, SortsDescendingWithNaNLast) {
  // Two equal scores, two NaNs, an infinity and a very large value cover the cases where a
  // comparison by subtraction would go wrong.
  std::vector<BlobKeypoint> k = {{0, 0, 1, 0, 0}, {0, 0, NAN, 0, 1}, {0, 0, 3, 0, 2},
                                 {0, 0, -INFINITY, 0, 3}, {0, 0, NAN, 0, 4}, {0, 0, 3, 0, 5},
                                 {0, 0, 1e38f, 0, 6}};
  std::qsort(k.data(), k.size(), sizeof(BlobKeypoint), compareBlobKeypointsByScore);
  const float expected[5] = {1e38f, 3, 3, 1, -INFINITY};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(k[size_t(i)].score, expected[i]) << i;
  EXPECT_TRUE(std::isnan(k[5].score));
  EXPECT_TRUE(std::isnan(k[6].score));
  const BlobKeypoint a = {0, 0, 2, 0, 0}, b = {0, 0, 2, 0, 0};
  EXPECT_EQ(compareBlobKeypointsByScore(&a, &b), 0);
  const RankedKeypoint nan = {nullptr, NAN, 0, 0}, one = {nullptr, 1, 0, 0};
  // The three checks fix the ordering std::sort needs: a number precedes NaN, never the reverse,
  // and two NaNs are equivalent.
  EXPECT_FALSE(compareRankedByProduct(nan, one));
  EXPECT_TRUE(compareRankedByProduct(one, nan));
  EXPECT_FALSE(compareRankedByProduct(nan, nan));
}

constexpr int kW = 160, kH = 120;

TEST(DetectStableKeypoints, FindsRepeatableBlobsInsideThePicture) {
  const auto picture = testing_support::makeBlobs(kW, kH, 14, 3);
  // Room for maxCount records, which detectStableKeypoints may fill completely.
  std::vector<BlobKeypoint> out(40);
  int32_t threshold = -1;
  platform::crtSrand(1);
  const int n = detectStableKeypoints(picture.data(), kW, kH, 40, 30, 2, out.data(), &threshold,
                                      nullptr);
  ASSERT_GE(n, 4);
  EXPECT_LE(n, 40);
  // Five attempts from 50 pass through 40, 32 and 25 and end at 20, so nothing lower can be
  // reported.
  EXPECT_GE(threshold, 20);
  for (int i = 0; i < n; ++i) {
    const BlobKeypoint& k = out[size_t(i)];
    EXPECT_EQ(k.fernClass, i);
    ASSERT_TRUE(k.level == 0.0f || k.level == 1.0f) << i;
    // Positions are in level pixels; level 1 is half size, so they are doubled before the
    // comparison with the picture.
    const float s = k.level == 1.0f ? 2.0f : 1.0f;
    EXPECT_GT(k.x * s, 0.0f);
    EXPECT_LT(k.x * s, float(kW));
    // Seen in at least a tenth of the 30 views. (Two detections of one view
    // may join the same cluster, so the share can pass 1.)
    EXPECT_GE(k.score, 3.0f / 30.0f) << i;
  }
  // The same seed gives the same keypoints.
  std::vector<BlobKeypoint> again(40);
  int32_t t2 = -1;
  // The first run has advanced the generator, so without a new seed the second would see other
  // views.
  platform::crtSrand(1);
  ASSERT_EQ(detectStableKeypoints(picture.data(), kW, kH, 40, 30, 2, again.data(), &t2, nullptr), n);
  // Equal thresholds show that both runs stopped after the same attempt.
  EXPECT_EQ(t2, threshold);
  for (int i = 0; i < n; ++i) EXPECT_EQ(again[size_t(i)].x, out[size_t(i)].x);
}

TEST(DetectStableKeypoints, LowersTheThresholdWhileTooFewAreFound) {
  // A flat picture has no blobs: every attempt runs, down to 20.
  const auto flat = testing_support::makeConstant(kW, kH, 1, 120);
  std::vector<BlobKeypoint> out(20);
  int32_t threshold = -1;
  // The target is 16 of 20, and 0 never exceeds it, so only the limit on attempts ends the search.
  EXPECT_EQ(detectStableKeypoints(flat.data(), kW, kH, 20, 5, 2, out.data(), &threshold, nullptr),
            0);
  EXPECT_EQ(threshold, 20);
  // Enough blobs for a request of 2 (more than 80 % of it) stop at once.
  const auto blobs = testing_support::makeBlobs(kW, kH, 14, 3);
  EXPECT_GT(detectStableKeypoints(blobs.data(), kW, kH, 2, 5, 2, out.data(), &threshold, nullptr),
            1);
  // 80 % of 2 is 1.6, truncated to 1, so finding 2 at the first threshold is enough and 50 stays.
  EXPECT_EQ(threshold, 50);
}

TEST(DetectStableKeypoints, KeepsOnlyKeypointsOnTheMask) {
  const auto picture = testing_support::makeBlobs(kW, kH, 14, 3);
  Image mask;
  ASSERT_TRUE(mask.create(kW, kH, 1));
  std::vector<BlobKeypoint> out(40);
  int32_t threshold = 0;
  // Expects a newly created mask to hold no pixel of 255, which rejects every detection.
  EXPECT_EQ(detectStableKeypoints(picture.data(), kW, kH, 40, 10, 2, out.data(), &threshold, &mask),
            0);
  // Only the left half: every kept position is a mean of positions there.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW / 2; ++x) mask.data[y * kW + x] = 255;
  const int n =
      detectStableKeypoints(picture.data(), kW, kH, 40, 10, 2, out.data(), &threshold, &mask);
  EXPECT_GT(n, 0);
  for (int i = 0; i < n; ++i) {
    const float s = out[size_t(i)].level == 1.0f ? 2.0f : 1.0f;
    // The mean of positions left of the middle is itself left of it, so merging cannot carry a
    // keypoint across.
    EXPECT_LT(out[size_t(i)].x * s, kW / 2.0f) << i;
  }
  mask.release();
}

TEST(DetectStableKeypoints, RefusesBadArgumentsWithNoKeypoints) {
  const auto picture = testing_support::makeBlobs(kW, kH, 14, 3);
  std::vector<BlobKeypoint> out(8);
  // A marker value: it must still be 7 after all the refused calls.
  int32_t t = 7;
  Image small;
  // One pixel narrower than the picture, to show that the mask's size has to match exactly.
  ASSERT_TRUE(small.create(kW - 1, kH, 1));
  Image rgb;
  ASSERT_TRUE(rgb.create(kW, kH, 3));
  const uint8_t* p = picture.data();
  // Each call spoils a single argument and leaves the others valid, so every check is tested by
  // itself.
  EXPECT_EQ(detectStableKeypoints(nullptr, kW, kH, 8, 5, 2, out.data(), &t, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, 0, kH, 8, 5, 2, out.data(), &t, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, -1, 8, 5, 2, out.data(), &t, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, kH, 0, 5, 2, out.data(), &t, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, kH, 8, 0, 2, out.data(), &t, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, kH, 8, 5, 0, out.data(), &t, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, kH, 8, 5, 2, nullptr, &t, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, kH, 8, 5, 2, out.data(), nullptr, nullptr), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, kH, 8, 5, 2, out.data(), &t, &small), 0);
  EXPECT_EQ(detectStableKeypoints(p, kW, kH, 8, 5, 2, out.data(), &t, &rgb), 0);
  EXPECT_EQ(t, 7);
  small.release();
  rgb.release();
}

TEST(DetectStableKeypoints, FailedAllocationsReportMinusOne) {
  // A small picture with few views keeps the many repeated runs short.
  const auto picture = testing_support::makeBlobs(64, 48, 6, 3);
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& alloc) {
    std::vector<BlobKeypoint> out(8);
    int32_t t = 0;
    // Seeded in every run, so that the runs draw the same views up to the allocation that fails.
    platform::crtSrand(1);
    const int n = detectStableKeypoints(picture.data(), 64, 48, 8, 3, 2, out.data(), &t, nullptr);
    if (alloc.failures() == 0) {
      EXPECT_GT(n, 0);
    } else {
      // Whichever allocation fails, the result must be -1 and not a shorter list that looks like
      // success.
      EXPECT_EQ(n, -1);
    }
  });
}

}  // namespace
}  // namespace vizar
