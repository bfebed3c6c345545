/*
 * Tests the node pool, the box predicates and the grouping steps, each on a small pool of its own.
 * Most cases append a few hand-made hits, run one step and read the remaining payloads back in
 * list order through contents. The last two run the whole grouping, on scores that give no usable
 * weight and on a pool with no room for copies.
 */
#include "grip/detection_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using grip::DetectionList;
using grip::DetectionNode;
using grip::DetectionPool;
using grip::HitPayload;
using grip::makeHit;

struct PoolFixture {
  explicit PoolFixture(int32_t nodes) : memory(static_cast<size_t>(nodes)) {
    // Each node takes 64 bytes, so the pool carves exactly the requested number. The vector must
    // not be resized afterwards, since the pool keeps pointers into it.
    pool.init(memory.data(), static_cast<int64_t>(nodes) * 64);
  }
  std::vector<DetectionNode> memory;
  DetectionPool pool;
};

std::vector<HitPayload> contents(const DetectionList& list) {
  std::vector<HitPayload> out;
  for (const DetectionNode* n = list.head(); n; n = list.next(n)) out.push_back(n->hit);
  return out;
}

TEST(DetectionPool, HandsOutEveryNodeOnceThenFails) {
  PoolFixture f(3);
  DetectionList list(&f.pool);
  EXPECT_TRUE(list.append(makeHit(0, 0, 1, 1, 0, 1, 0)));
  EXPECT_TRUE(list.append(makeHit(0, 0, 1, 1, 0, 2, 0)));
  EXPECT_TRUE(list.append(makeHit(0, 0, 1, 1, 0, 3, 0)));
  EXPECT_FALSE(list.append(makeHit(0, 0, 1, 1, 0, 4, 0)));
  EXPECT_EQ(list.size(), 3);
  list.remove(list.head());
  // The removed node is the only free one, so this append can succeed only if remove gave it back.
  EXPECT_TRUE(list.append(makeHit(0, 0, 1, 1, 0, 5, 0)));
  EXPECT_EQ(contents(list).back().score, 5.0f);
}

TEST(Grouping, SortIsDescendingAndMayReverseEqualScores) {
  PoolFixture f(8);
  DetectionList list(&f.pool);
  list.append(makeHit(0.1f, 0, 1, 1, 0, 1, 0));  // A
  list.append(makeHit(0.2f, 0, 1, 1, 0, 1, 0));  // B
  list.append(makeHit(0.3f, 0, 1, 1, 0, 2, 0));  // C
  grip::sortByScore(&list);
  const auto c = contents(list);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].x, 0.3f);
  // A and B score the same; moving C forward swapped A behind B.
  EXPECT_EQ(c[1].x, 0.2f);
  EXPECT_EQ(c[2].x, 0.1f);
}

TEST(Grouping, ContainedWeakerHitIsCountedIntoTheStronger) {
  // The weaker box lies inside the stronger, then around it. In the second case the intersection
  // 0.25 is below 0.37 * 0.81 of the weaker box, so only the stronger box's area lets the test
  // pass.
  for (bool weakerIsSmall : {true, false}) {
    PoolFixture f(4);
    DetectionList list(&f.pool);
    list.append(makeHit(0.1f, 0.1f, 0.5f, 0.5f, 0, 0.9f, 1));
    if (weakerIsSmall) {
      list.append(makeHit(0.2f, 0.2f, 0.1f, 0.1f, 0, 0.5f, 1));
    } else {
      list.append(makeHit(0.0f, 0.0f, 0.9f, 0.9f, 0, 0.5f, 1));
    }
    grip::suppressSameLabel(&list);
    const auto c = contents(list);
    ASSERT_EQ(c.size(), 1u) << weakerIsSmall;
    EXPECT_EQ(c[0].memberCount, 2);
    EXPECT_EQ(c[0].score, 0.9f);
  }
}

TEST(Grouping, LabelsAreSuppressedSeparatelyThenAcross) {
  PoolFixture f(4);
  DetectionList list(&f.pool);
  list.append(makeHit(0.1f, 0.1f, 0.4f, 0.4f, 0, 0.5f, 1));
  list.append(makeHit(0.15f, 0.1f, 0.4f, 0.4f, 0, 0.9f, 2));
  grip::suppressSameLabel(&list);
  EXPECT_EQ(list.size(), 2);
  grip::suppressAll(&list);
  const auto c = contents(list);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].label, 2);
  // Suppression across labels removes the weaker hit without counting it.
  EXPECT_EQ(c[0].memberCount, 1);
}

TEST(Grouping, TouchingBoxesDoNotOverlap) {
  // 0.25 and 0.125 are exact in binary, so the touching case yields exactly zero rather than a
  // rounding remainder.
  const HitPayload a = makeHit(0.0f, 0.0f, 0.25f, 0.25f, 0, 1, 0);
  const HitPayload b = makeHit(0.25f, 0.0f, 0.25f, 0.25f, 0, 1, 0);
  EXPECT_FALSE(grip::boxesOverlap(a, b));
  EXPECT_FALSE(grip::hitsOverlap(a, b, true, 0.0f));
  const HitPayload c = makeHit(0.125f, 0.0f, 0.25f, 0.25f, 0, 1, 0);
  EXPECT_TRUE(grip::boxesOverlap(a, c));
  EXPECT_FLOAT_EQ(grip::intersectionArea(a, c), 0.125f * 0.25f);
  EXPECT_FALSE(grip::hitsOverlap(a, makeHit(0.125f, 0.0f, 0.25f, 0.25f, 0, 1, 3), false, 0.0f));
  EXPECT_TRUE(grip::edgesOutside(makeHit(0, 0, 1, 1, 0, 1, 0), makeHit(0.25f, 0.25f, 0.5f, 0.5f, 0, 1, 0)));
  EXPECT_FALSE(grip::edgesOutside(a, c));
}

TEST(Grouping, MergeTakesSimilarWidthsOnly) {
  struct Row {
    float rawWidth;  // the record is 0.25 wide
    bool merges;
  };
  // The ratios 0.25 / rawWidth are 0.5, 0.4, 1.5 and 2, so the merging rows sit right on the
  // inclusive limit of 0.5 from 1.
  const Row rows[] = {{0.5f, true}, {0.625f, false}, {0.25f / 1.5f, true}, {0.125f, false}};
  for (const Row& row : rows) {
    PoolFixture f(4);
    DetectionList raw(&f.pool);
    // The raw box shares the record's centre.
    const float x = 0.5f - row.rawWidth / 2;
    raw.append(makeHit(x, x, row.rawWidth, row.rawWidth, 0, 1.0f, 0));
    HitPayload r = makeHit(0.375f, 0.375f, 0.25f, 0.25f, 0, 1.0f, 0);
    grip::mergeCluster(&r, raw);
    EXPECT_EQ(r.memberCount, row.merges ? 2 : 1) << row.rawWidth;
    if (row.merges) {
      // Both weights are 1, which makes the merged width the plain average.
      EXPECT_FLOAT_EQ(r.width, (0.25f + row.rawWidth) / 2);
    }
  }
}

TEST(Grouping, MergeWeighsByScoreAndKeepsTheBestScore) {
  PoolFixture f(4);
  DetectionList raw(&f.pool);
  // The intersection 0.1 * 0.2 = 0.02 exceeds 0.4 * 0.04 = 0.016, so the boxes merge. Weights 1
  // and 3 give a value of (0 * 1 + 4 * 3) / 4 = 3.
  raw.append(makeHit(0.2f, 0.1f, 0.2f, 0.2f, 4.0f, 3.0f, 5));
  HitPayload r = makeHit(0.1f, 0.1f, 0.2f, 0.2f, 0.0f, 1.0f, 5);
  grip::mergeCluster(&r, raw);
  EXPECT_FLOAT_EQ(r.x, (0.1f * 1 + 0.2f * 3) / 4);
  EXPECT_FLOAT_EQ(r.value, 3.0f);
  EXPECT_EQ(r.score, 3.0f);
  EXPECT_EQ(r.memberCount, 2);
  EXPECT_FLOAT_EQ(r.meanScore, 2.0f);
  EXPECT_EQ(r.reserved0, 0.0f);
}

TEST(Grouping, ZeroAndNegativeScoresNeverMakeNaNBoxes) {
  // Zero scores would divide 0 by 0 in the weighted mean, and negative ones give a negative sum;
  // mergeCluster skips both.
  for (float score : {0.0f, -1.0f}) {
    PoolFixture f(16);
    DetectionList hits(&f.pool);
    hits.append(makeHit(0.1f, 0.1f, 0.2f, 0.2f, 1, score, 0));
    hits.append(makeHit(0.11f, 0.1f, 0.2f, 0.2f, 1, score, 0));
    hits.append(makeHit(0.12f, 0.1f, 0.2f, 0.2f, 1, score, 0));
    grip::groupHits(&hits);
    for (const HitPayload& h : contents(hits)) {
      EXPECT_FALSE(std::isnan(h.x) || std::isnan(h.width) || std::isnan(h.meanScore)) << score;
    }
  }
}

TEST(Grouping, EmptyListsAndFullPoolsAreHarmless) {
  // Two nodes are just enough for the two hits, so the first raw copy already fails. The boxes are
  // apart, so both survive, sorted by score.
  PoolFixture f(2);
  DetectionList hits(&f.pool);
  grip::groupHits(&hits);
  EXPECT_TRUE(hits.empty());
  // With no node left for the raw copies the hits are only suppressed.
  hits.append(makeHit(0.1f, 0.1f, 0.2f, 0.2f, 1, 1, 0));
  hits.append(makeHit(0.5f, 0.5f, 0.2f, 0.2f, 1, 2, 0));
  grip::groupHits(&hits);
  EXPECT_EQ(hits.size(), 2);
  EXPECT_EQ(contents(hits)[0].score, 2.0f);
}

}  // namespace
