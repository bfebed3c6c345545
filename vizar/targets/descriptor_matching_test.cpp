/*
 * Checks the matcher's limits with descriptors whose distances are known in advance, then compares
 * it with a separate double-precision search on random sets. Most cases use one model keypoint at
 * zero, so a frame keypoint's element value alone sets its distance. The rest cover score ordering
 * and the calls that must give no matches.
 */
#include "vizar/targets/descriptor_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "vizar/core/vector_distance.h"

namespace vizar {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A keypoint whose descriptor is v in every element: its distance to the
// zero descriptor is v^2.
ImageKeypoint keypointAt(float v) {
  ImageKeypoint k{};
  std::fill(k.descriptor, k.descriptor + 32, v);
  return k;
}

void fill(ImageKeypointSet& set, const std::vector<ImageKeypoint>& keypoints) {
  // A failed assertion leaves only this helper, not the calling test, though the test is still
  // marked as failed.
  ASSERT_TRUE(set.resize(static_cast<uint32_t>(keypoints.size())));
  std::copy(keypoints.begin(), keypoints.end(), set.data);
}

// Uses the matcher's own distance function, so expected scores can be compared exactly, rounding
// included.
float distanceToZero(float v) {
  const ImageKeypoint zero = keypointAt(0.0f), k = keypointAt(v);
  return descriptorDistanceL2(zero.descriptor, k.descriptor, 32);
}

TEST(DescriptorMatching, RatioAndDistanceLimits) {
  struct Row {
    std::vector<float> frame;  // per frame keypoint, the element value
    int expectedIndex;         // -1: not matched
  };
  const float d4 = std::sqrt(0.004f), d42 = std::sqrt(0.0042f);
  const float d64 = std::sqrt(0.0064f), d63 = std::sqrt(0.0063f);
  // Squaring a rounded square root may miss the intended value slightly. These two checks make
  // sure the values still fall on the intended sides of the limit.
  ASSERT_GE(distanceToZero(d64), kMaxMatchDistance);
  ASSERT_LT(distanceToZero(d63), kMaxMatchDistance);
  // A NaN distance fails both less-than tests in the matcher, so it becomes neither nearest nor
  // second. A lone neighbour is divided by the largest float, which gives a ratio near 0 and
  // passes.
  const Row rows[] = {
      {{d4, d42}, -1},            // ratio 0.952
      {{d42, d4}, -1},            // either order
      {{d4, 0.1f}, 0},            // ratio 0.4
      {{0.5f, d4}, 1},
      {{d64}, -1},                // at the distance limit, alone
      {{d63}, 0},                 // below it, alone: the second is the largest float
      {{d63, 1.0f}, 0},
      {{0.0f, 0.0f}, -1},         // two identical: 0 / 0
      {{kNaN, d4}, 1},            // NaN distances are no neighbour
      {{kNaN}, -1},
      {{}, -1},
  };
  for (const Row& r : rows) {
    ImageKeypointSet model, frame;
    fill(model, {keypointAt(0.0f)});
    std::vector<ImageKeypoint> f;
    for (const float v : r.frame) f.push_back(keypointAt(v));
    fill(frame, f);
    DescriptorMatchSet out;
    const int n = matchDescriptorSets(&model, &frame, &out, false);
    ASSERT_EQ(n, r.expectedIndex < 0 ? 0 : 1) << r.frame.size() << " first " << (r.frame.empty() ? 0 : r.frame[0]);
    EXPECT_EQ(out.count, static_cast<uint32_t>(n));
    if (n == 1) {
      EXPECT_EQ(out[0].modelIndex, 0u);
      EXPECT_EQ(out[0].frameIndex, static_cast<uint32_t>(r.expectedIndex));
      EXPECT_EQ(out[0].score, -distanceToZero(r.frame[r.expectedIndex]));
    }
  }
}

TEST(DescriptorMatching, AmbiguityCheckNeedsASecondFarEnough) {
  ImageKeypointSet model, frame;
  fill(model, {keypointAt(0.0f)});
  // The ratio is 0.0001 / 0.002 = 0.05, which passes, but the second distance of 0.002 is below
  // the 0.003 that the ambiguity check asks for. Moving it to 0.004 below lets the same nearest
  // match.
  fill(frame, {keypointAt(std::sqrt(0.0001f)), keypointAt(std::sqrt(0.002f))});
  DescriptorMatchSet out;
  EXPECT_EQ(matchDescriptorSets(&model, &frame, &out, false), 1);
  EXPECT_EQ(matchDescriptorSets(&model, &frame, &out, true), 0);
  fill(frame, {keypointAt(std::sqrt(0.0001f)), keypointAt(std::sqrt(0.004f))});
  EXPECT_EQ(matchDescriptorSets(&model, &frame, &out, true), 1);
}

TEST(DescriptorMatching, RandomSetsMatchTheirBruteForceNearest) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    platform::crtSrand(seed);
    ImageKeypointSet model, frame;
    ASSERT_TRUE(model.resize(40));
    ASSERT_TRUE(frame.resize(200));
    auto randomize = [](ImageKeypointSet& s) {
      // Elements run from 0 to 0.24975 in steps of 0.00025; reseeding for each round makes a
      // failure repeatable from the printed seed.
      for (ImageKeypoint& k : s)
        for (float& v : k.descriptor) v = static_cast<float>(platform::crtRand() % 1000) / 4000.0f;
    };
    randomize(model);
    randomize(frame);
    // Plant near copies of some frame keypoints in the model.
    for (uint32_t i = 0; i < 40; i += 3) {
      std::copy(frame[i * 4].descriptor, frame[i * 4].descriptor + 32, model[i].descriptor);
      // One element off by 0.01 gives a mean squared distance of 0.0001 / 32, about 0.000003, far
      // below the match limit.
      model[i].descriptor[i % 32] += 0.01f;
    }
    DescriptorMatchSet out;
    const int n = matchDescriptorSets(&model, &frame, &out, false);
    // The loop above plants copies at 0, 3, ..., 39, which is 14 keypoints. Unplanted ones may
    // match by chance as well, hence a lower bound.
    ASSERT_GE(n, 14);
    uint32_t previous = 0;
    for (int m = 0; m < n; ++m) {
      const DescriptorMatch& match = out[m];
      if (m > 0) {
        // Strictly rising indices prove both the model order and that no model keypoint is matched
        // twice.
        EXPECT_GT(match.modelIndex, previous);
      }
      previous = match.modelIndex;
      std::vector<double> d(200);
      for (uint32_t j = 0; j < 200; ++j) {
        double sum = 0;
        for (int e = 0; e < 32; ++e) {
          const double diff = double(model[match.modelIndex].descriptor[e]) - frame[j].descriptor[e];
          sum += diff * diff;
        }
        d[j] = sum / 32;
      }
      const auto best = std::min_element(d.begin(), d.end()) - d.begin();
      EXPECT_EQ(match.frameIndex, static_cast<uint32_t>(best)) << seed;
      // The matcher sums in float and this search in double, so the distances agree only within a
      // tolerance.
      EXPECT_NEAR(-match.score, d[best], 1e-6);
      EXPECT_LT(d[best], 0.0064 + 1e-6);
    }
  }
}

TEST(DescriptorMatching, OrdersByScoreWithNaNLast) {
  std::vector<DescriptorMatch> m = {{0, 0, -0.5f}, {1, 0, kNaN}, {2, 0, -0.1f}, {3, 0, kNaN}, {4, 0, -0.3f}};
  std::sort(m.begin(), m.end(), compareMatchesByScore);
  EXPECT_EQ(m[0].modelIndex, 2u);
  EXPECT_EQ(m[1].modelIndex, 4u);
  EXPECT_EQ(m[2].modelIndex, 0u);
  // std::sort does not keep the order of equal elements, so which of the two NaN entries comes
  // first is left open.
  EXPECT_TRUE(std::isnan(m[3].score) && std::isnan(m[4].score));
}

TEST(DescriptorMatching, MissingSetsOrAFailedGrowthGiveNoMatches) {
  ImageKeypointSet model, frame;
  fill(model, {keypointAt(0.0f), keypointAt(0.0f)});
  fill(frame, {keypointAt(0.01f)});
  DescriptorMatchSet out;
  EXPECT_EQ(matchDescriptorSets(nullptr, &frame, &out, false), 0);
  EXPECT_EQ(matchDescriptorSets(&model, nullptr, &out, false), 0);
  EXPECT_EQ(matchDescriptorSets(&model, &frame, nullptr, false), 0);
  // The calls above return before out is resized, so it still owns no storage here and growing it
  // to two matches has to allocate.
  testing_support::CountingAllocator allocator;
  allocator.failFrom(0);
  EXPECT_EQ(matchDescriptorSets(&model, &frame, &out, false), 0);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(out.data, nullptr);
}

}  // namespace
}  // namespace vizar
