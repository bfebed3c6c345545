/*
 * Checks the bag-of-words comparisons against sums worked out by hand, then the storage rules
 * those comparisons depend on. Input vectors come from one helper, and a counting allocator makes
 * allocations fail or counts them.
 */
#include "vizar/features/bow_vector.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

// The ids must be passed in ascending order, since the merge walk relies on it, and weights needs
// at least as many entries as ids.
BowVector makeVector(const std::vector<int32_t>& ids, const std::vector<float>& weights) {
  BowVector v;
  EXPECT_TRUE(v.resize(static_cast<int32_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    v.ids[i] = ids[i];
    v.weights[i] = weights[i];
  }
  return v;
}

TEST(BowVectorTest, ComparesByMergeWalk) {
  const BowVector a = makeVector({1, 5, 9}, {0.2f, 0.5f, 0.3f});
  const BowVector b = makeVector({5, 9, 12}, {0.4f, 0.1f, 0.7f});
  // Ids 5 and 9 are common: min(0.5, 0.4) + min(0.3, 0.1) = 0.5.
  EXPECT_FLOAT_EQ(bowIntersection(a, b), 0.5f);
  EXPECT_FLOAT_EQ(bowIntersection(a, b), 0.4f + 0.1f);
  // The union is 1, 5, 9, 12, so 0.2 + 0.1 + 0.2 + 0.7 = 1.2; the 0.7 is reached only because this
  // walk also takes the tails.
  EXPECT_FLOAT_EQ(bowL1Distance(a, b), 1.2f);
  EXPECT_FLOAT_EQ(bowL1Distance(b, a), 1.2f);
  EXPECT_FLOAT_EQ(bowDot(a, b), 0.5f * 0.4f + 0.3f * 0.1f);
  EXPECT_EQ(bowCommonCount(a, b), 2);
  EXPECT_FLOAT_EQ(bowIntersectionParts(a, b.n, b.ids, b.weights), 0.5f);
  EXPECT_FLOAT_EQ(bowIntersection(a, a), 0.2f + 0.5f + 0.3f);
  const BowVector disjoint = makeVector({2, 3}, {1.0f, 1.0f});
  EXPECT_EQ(bowIntersection(a, disjoint), 0.0f);
  EXPECT_EQ(bowCommonCount(a, disjoint), 0);
}

TEST(BowVectorTest, EmptyOrArraylessVectorsCompareAsEmpty) {
  const BowVector a = makeVector({1, 5}, {0.2f, 0.5f});
  BowVector empty;
  EXPECT_EQ(bowIntersection(a, empty), 0.0f);
  EXPECT_EQ(bowDot(a, empty), 0.0f);
  // An empty side returns 0 before the walk, not the 0.7 that the weights of a add up to.
  EXPECT_EQ(bowL1Distance(a, empty), 0.0f);
  EXPECT_EQ(bowIntersectionParts(a, 2, nullptr, nullptr), 0.0f);

  // A failed resize leaves the count without arrays: never read, and the
  // same count asked again must not be reported as success.
  testing_support::CountingAllocator allocator;
  BowVector failed;
  allocator.failFrom(0);
  EXPECT_FALSE(failed.resize(4));
  EXPECT_EQ(failed.n, 4);
  EXPECT_EQ(bowIntersection(a, failed), 0.0f);
  EXPECT_EQ(bowDot(failed, a), 0.0f);
  EXPECT_EQ(bowCommonCount(failed, a), 0);
  EXPECT_EQ(bowL1Distance(failed, a), 0.0f);
  // The count already matches, but the null arrays keep resize from taking its early return, so it
  // tries to allocate again.
  EXPECT_FALSE(failed.resize(4));
  allocator.failAt(-1);
  allocator.reset();
  EXPECT_TRUE(failed.resize(4));
  EXPECT_NE(failed.ids, nullptr);
}

TEST(BowVectorTest, ResizeKeepsSameCountAndZeroFillsOthers) {
  BowVector v = makeVector({3, 4}, {1.0f, 2.0f});
  EXPECT_TRUE(v.resize(2));
  EXPECT_EQ(v.ids[1], 4);
  // A different count frees the old arrays, so ids 3 and 4 are not carried over.
  EXPECT_TRUE(v.resize(3));
  EXPECT_EQ(v.ids[0], 0);
  EXPECT_EQ(v.weights[2], 0.0f);
  EXPECT_TRUE(v.resize(0));
  EXPECT_EQ(v.ids, nullptr);
  EXPECT_EQ(v.weights, nullptr);
}

TEST(BowVectorTest, ResizeReusingKeepsArraysThatAreLargeEnough) {
  testing_support::CountingAllocator counting;
  BowVector v = makeVector({3, 4, 9}, {1.0f, 2.0f, 3.0f});
  const int32_t* ids = v.ids;
  counting.reset();
  // The arrays have room for three entries throughout: 0 leaves them in place, and 3 then still
  // fits because the block sizes are compared, not the current n.
  for (int32_t n : {2, 0, 3, 1}) {
    ASSERT_TRUE(v.resizeReusing(n));
    EXPECT_EQ(v.n, n);
    EXPECT_EQ(v.ids, ids);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(v.ids[i], 0) << n;
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(v.weights[i], 0.0f) << n;
  }
  EXPECT_EQ(counting.allocations(), 0);
  ASSERT_TRUE(v.resizeReusing(5));  // larger: new arrays, as resize gives
  EXPECT_EQ(v.n, 5);
  EXPECT_EQ(v.weights[4], 0.0f);
  // One block for ids and one for weights.
  EXPECT_EQ(counting.allocations(), 2);
}

TEST(BowVectorTest, CopiesAreDeep) {
  const BowVector a = makeVector({1, 5}, {0.2f, 0.5f});
  BowVector copy(a);
  ASSERT_EQ(copy.n, 2);
  EXPECT_NE(copy.ids, a.ids);
  EXPECT_EQ(copy.ids[1], 5);
  BowVector target = makeVector({7}, {1.0f});
  EXPECT_TRUE(target.assign(a));
  EXPECT_EQ(target.n, 2);
  EXPECT_EQ(target.weights[1], 0.5f);
  BowVector none;
  EXPECT_TRUE(target.assign(none));
  EXPECT_EQ(target.n, 0);
  EXPECT_EQ(target.ids, nullptr);
}

TEST(BowVectorTest, NoLeakWhenAnAllocationFails) {
  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator&) {
    BowVector a;
    if (!a.resize(3)) return;
    BowVector b;
    if (!b.assign(a)) {
      EXPECT_EQ(b.n, 0);
      EXPECT_EQ(b.ids, nullptr);
    }
    BowVector c(a);
    // A constructor has no return value, so a failed copy shows only as count 0 without arrays.
    EXPECT_TRUE(c.n == 3 || (c.n == 0 && !c.ids && !c.weights));
  });
}

}  // namespace
}  // namespace vizar
