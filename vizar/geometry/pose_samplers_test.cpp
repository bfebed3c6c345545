/*
 * Exercises the random index draws and the guided samplers on the C runtime's generator. Most
 * tests seed it first so that runs repeat, then assert properties such as range, distinctness and
 * the cluster found, not particular random values. The guided sampler tests place pixels so that
 * the radius level at which a cluster appears can be worked out by hand.
 */
#include "vizar/geometry/pose_samplers.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"

namespace vizar {
namespace {

// ASSERT_TRUE needs a void function and leaves only this helper, so after a failed resize the
// calling test still runs on.
void fillPixels(RowMatrix* x, const std::vector<std::pair<float, float>>& pts) {
  ASSERT_TRUE(x->resize(static_cast<uint32_t>(pts.size()), 2));
  for (size_t i = 0; i < pts.size(); ++i) {
    x->at(static_cast<uint32_t>(i), 0) = pts[i].first;
    x->at(static_cast<uint32_t>(i), 1) = pts[i].second;
  }
}

TEST(RandomIndices, StayInRangeAndAreDistinct) {
  platform::crtSrand(1);
  int32_t out[6];
  for (int t = 0; t < 200; ++t) {
    ASSERT_TRUE(drawDistinctIndices(10, 17, 6, out));
    std::set<int32_t> seen(out, out + 6);
    EXPECT_EQ(seen.size(), 6u);
    for (int32_t v : out) {
      EXPECT_GE(v, 10);
      EXPECT_LT(v, 17);
    }
    const uint32_t u = uniformIntegerBelow(7);
    EXPECT_LT(u, 7u);
    EXPECT_LT(randomIndexBelow(5), 5);
  }
  // [3, 5) holds two values, too few for three. [3, 6) holds exactly three, and there the test
  // pins ascending order as well as the set.
  EXPECT_FALSE(drawDistinctIndices(3, 5, 3, out));
  ASSERT_TRUE(drawDistinctIndices(3, 6, 3, out));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(out[2], 5);
  EXPECT_TRUE(drawDistinctIndices(0, 10, 0, out));
}

// Four distinct indices below m, every index reachable in every position.
TEST(RandomIndices, FourDistinctCoverTheRange) {
  platform::crtSrand(77);
  for (int32_t m : {4, 5, 9, 1000}) {
    std::vector<std::set<int32_t>> seen(4);
    for (int t = 0; t < 400; ++t) {
      int32_t out[4];
      drawFourDistinct(m, out);
      EXPECT_EQ(std::set<int32_t>(out, out + 4).size(), 4u);
      for (int k = 0; k < 4; ++k) {
        EXPECT_GE(out[k], 0);
        EXPECT_LT(out[k], m);
        seen[k].insert(out[k]);
      }
    }
    // At m = 9 the chance that 400 draws miss a given value in a given position is (8/9)^400,
    // about 3e-21. For m = 1000, 400 draws cannot cover the range, so coverage is not checked.
    if (m <= 9) {
      for (const auto& s : seen) EXPECT_EQ(s.size(), static_cast<size_t>(m)) << m;
    }
  }
}

TEST(RandomIndices, UniformIntegerOfOneDrawsNothing) {
  platform::crtSrand(4);
  const int32_t next = platform::crtRand();
  // The same seed replays the sequence, so the next value still equals the one saved above only if
  // the call in between left the generator alone.
  platform::crtSrand(4);
  EXPECT_EQ(uniformIntegerBelow(1), 0u);
  EXPECT_EQ(platform::crtRand(), next);
}

// Both guided samplers: k < 2 gives -1, a tight cluster is found at the first
// level, a cluster only within twice the radius at the second, and points
// that are all far apart at none.
TEST(GuidedSamplers, FindClustersLevelByLevel) {
  using Sampler = int32_t (*)(const RowMatrix*, int32_t, int32_t, int32_t, uint32_t*, float);
  const Sampler samplers[] = {sampleNeighbourhood, sampleNeighbourhoodRandom};
  RowMatrix tight, loose, apart;
  // The first four points differ by at most 25 in x and in y, while the fifth is at least 280 away
  // in x, outside even the third level's radius of 200.
  fillPixels(&tight, {{100, 100}, {110, 105}, {95, 90}, {120, 80}, {400, 300}});
  // Only the first point has all others within 70 in x and in y: too far for radius 50, near
  // enough for 100, hence the factor 2 below.
  fillPixels(&loose, {{100, 100}, {170, 100}, {100, 170}, {30, 30}});
  fillPixels(&apart, {{0, 0}, {500, 0}, {0, 500}, {500, 500}});
  // The random sampler gets only C(5, 4) = 5 draws per level on the tight set, and these can
  // repeat, so finding the cluster at level one depends on the seed.
  platform::crtSrand(8);
  for (Sampler sampler : samplers) {
    uint32_t out[4] = {99, 99, 99, 99};
    EXPECT_EQ(sampler(&tight, 5, 3, 1, out, 50.0f), -1);
    EXPECT_EQ(sampler(&tight, 5, 3, 4, out, 50.0f), 1);
    std::set<uint32_t> picked(out, out + 4);
    EXPECT_EQ(picked, (std::set<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(sampler(&loose, 4, 3, 4, out, 50.0f), 2);
    EXPECT_EQ(sampler(&loose, 4, 1, 4, out, 50.0f), -1);
    EXPECT_EQ(sampler(&apart, 4, 3, 4, out, 50.0f), -1);
    EXPECT_EQ(sampler(&apart, 4, 0, 4, out, 50.0f), -1);
    // A pool beyond the rows of the matrix is refused, not read.
    EXPECT_EQ(sampler(&tight, 6, 3, 4, out, 50.0f), -1);
  }
}

// Pools beyond 256 positions: every index of the pool can be drawn.
TEST(GuidedSamplers, ShufflesPoolsAbove256) {
  const uint32_t n = 400;
  RowMatrix x(n, 2);
  for (uint32_t i = 0; i < n; ++i) {
    // A 20 x 20 grid with spacing 10: even a corner has nine points, itself included, within less
    // than 25, so level one must succeed.
    x.at(i, 0) = static_cast<float>(i % 20) * 10.0f;
    x.at(i, 1) = static_cast<float>(i / 20) * 10.0f;
  }
  platform::crtSrand(21);
  std::set<uint32_t> seeds;
  for (int t = 0; t < 400; ++t) {
    uint32_t out[4];
    ASSERT_EQ(sampleNeighbourhood(&x, static_cast<int32_t>(n), 3, 4, out, 25.0f), 1);
    for (uint32_t v : out) ASSERT_LT(v, n);
    seeds.insert(out[0]);
  }
  // The set is sorted, so rbegin is the largest first index drawn. It would stay at 255 or below
  // if positions were cut to eight bits.
  EXPECT_GT(*seeds.rbegin(), 255u);
}

TEST(GuidedSamplers, LargePoolWithoutMemoryGivesMinusOne) {
  const uint32_t n = 300;
  RowMatrix x(n, 2);
  // Neighbours lie one pixel apart, so clusters abound and -1 can only come from the refused
  // position table.
  for (uint32_t i = 0; i < n; ++i) x.at(i, 0) = x.at(i, 1) = static_cast<float>(i);
  testing_support::CountingAllocator alloc;
  alloc.failFrom(0);
  uint32_t out[4];
  EXPECT_EQ(sampleNeighbourhood(&x, static_cast<int32_t>(n), 3, 4, out, 25.0f), -1);
  EXPECT_EQ(alloc.liveBlocks(), 0);
}

}  // namespace
}  // namespace vizar
