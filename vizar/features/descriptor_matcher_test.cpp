/*
 * Checks the descriptor matchers against a brute-force definition, then at their limits, with
 * empty or oversized requests, unusable dimensions, reused buffers and failing allocations. The
 * fixture gives each test a fresh MatchParams, which carries both the settings and the output
 * buffers, so a later call overwrites the results of an earlier one. Random sets are seeded at the
 * start of each test that uses them, which keeps their data independent of test order.
 */
#include "vizar/features/descriptor_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/random_features.h"
#include "testing/simd_paths.h"
#include "vizar/core/vector_distance.h"
#include "vizar/features/hamming_distance.h"

namespace vizar {
namespace {

using testing_support::RandomFeatureSet;

// One accepted pair: indices into the two input sets and the mean squared descriptor difference.
struct Expected {
  uint32_t query;
  int32_t candidate;
  float distance;
};

// The plain definition: every pair through the gate and the strict limit,
// each query's accepted pairs sorted, the first k kept.
std::vector<Expected> bruteForce(const MatchParams& p, const RandomFeatureSet& q, const RandomFeatureSet& c,
                                 bool gated) {
  std::vector<Expected> out;
  for (int32_t i = 0; i < q.size(); ++i) {
    std::vector<Expected> accepted;
    for (int32_t j = 0; j < c.size(); ++j) {
      if (gated && hammingDistanceReference(q.codes[i].words, c.codes[j].words, 8) > p.maxHamming) continue;
      // The tests compare distances with exact equality, so this sum must round just as the
      // matcher's does. Another summation order could fail them.
      const float d = ssdF32Quarters(q.records[i].descriptor, c.records[j].descriptor, 128) / 128.0f;
      if (p.maxDistance > d) accepted.push_back({static_cast<uint32_t>(i), j, d});
    }
    // std::sort leaves the order of equal distances open, so comparing candidates one by one
    // relies on a query having no tied distances.
    std::sort(accepted.begin(), accepted.end(), [](const Expected& a, const Expected& b) { return a.distance < b.distance; });
    // k must not be negative here: the cast would turn it into a huge size and nothing would be
    // cut.
    if (accepted.size() > static_cast<size_t>(p.k)) accepted.resize(static_cast<size_t>(p.k));
    out.insert(out.end(), accepted.begin(), accepted.end());
  }
  return out;
}

class DescriptorMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params.init();
    params.k = 3;
    params.maxDistance = 0.01f;
    params.maxHamming = 40;
  }
  // Runs after a failed assertion too, so the buffers held by params are released either way.
  void TearDown() override { params.release(); }

  MatchParams params;
};

TEST_F(DescriptorMatcherTest, GatedAndUngatedEqualBruteForce) {
  platform::crtSrand(21);
  const RandomFeatureSet query(24);
  const RandomFeatureSet cands(700, &query, 0.3f, 0.35f);
  params.maxDistance = 0.03f;
  params.maxHamming = 20;
  for (bool gated : {false, true}) {
    SCOPED_TRACE(gated ? "gated" : "ungated");
    const std::vector<Expected> expected = bruteForce(params, query, cands, gated);
    // Guards against a comparison that passes because hardly anything matched.
    ASSERT_GT(expected.size(), 10u);
    // The expected list is computed once outside the lambda, so every path is held to the same
    // values.
    testing_support::forEachSimdPath([&] {
      const bool ok = gated ? matchDescriptorsGated(params, query.records.data(), query.codes.data(), query.size(),
                                                    cands.records.data(), cands.codes.data(), cands.size())
                            : matchDescriptors(params, query.records.data(), query.size(), cands.records.data(),
                                               cands.size());
      ASSERT_TRUE(ok);
      ASSERT_EQ(params.matchCount, expected.size());
      for (uint32_t i = 0; i < params.matchCount; ++i) {
        const FeatureMatch& m = params.matches[i];
        // matches is grouped by query in input order, nearest first within a query, which is the
        // order bruteForce produces.
        EXPECT_EQ(m.queryIndex, expected[i].query) << i;
        EXPECT_EQ(m.distance, expected[i].distance) << i;
        ASSERT_EQ(m.second.dim, 128);
        // One descriptor element serves as a fingerprint of the candidate, since this check has no
        // candidate index to compare.
        EXPECT_EQ(m.second.descriptor[5], cands.records[static_cast<size_t>(expected[i].candidate)].descriptor[5]);
        EXPECT_EQ(m.first.descriptor[9], query.records[m.queryIndex].descriptor[9]);
        EXPECT_NE(m.first.descriptor, query.records[m.queryIndex].descriptor);  // a copy
      }
      // sortedMatches points at the same matches ordered by distance across all queries, while
      // matches keeps its grouping.
      for (uint32_t i = 1; i < params.matchCount; ++i) {
        EXPECT_LE(params.sortedMatches[i - 1]->distance, params.sortedMatches[i]->distance);
      }
    });
    // Gating removes pairs the ungated form keeps.
    if (gated) {
      EXPECT_LT(expected.size(), bruteForce(params, query, cands, false).size());
    }
  }
}

TEST_F(DescriptorMatcherTest, DescribedFormsSortInPlace) {
  platform::crtSrand(22);
  const RandomFeatureSet query(12);
  const RandomFeatureSet cands(300, &query, 0.4f, 0.3f);
  std::vector<DescribedKeypointRecord> q(12), c(300);
  for (size_t i = 0; i < q.size(); ++i) ASSERT_TRUE(q[i].importFrom(query.records[i]));
  for (size_t i = 0; i < c.size(); ++i) {
    ASSERT_TRUE(c[i].importFrom(cands.records[i]));
    // The score carries the candidate's index through the match, so the test can tell which record
    // was paired. Integers this small are exact in a float.
    c[i].score = static_cast<float>(i);
  }
  for (bool gated : {false, true}) {
    SCOPED_TRACE(gated ? "gated" : "ungated");
    std::vector<Expected> expected = bruteForce(params, query, cands, gated);
    ASSERT_TRUE(gated ? matchDescribedKeypointsGated(params, q.data(), query.codes.data(), 12, c.data(),
                                                     cands.codes.data(), 300)
                      : matchDescribedKeypoints(params, q.data(), 12, c.data(), 300));
    ASSERT_EQ(params.describedMatchCount, expected.size());
    // The described forms order their output by distance over all queries, so the per-query
    // grouping of bruteForce has to be sorted away first.
    std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) { return a.distance < b.distance; });
    for (uint32_t i = 0; i < params.describedMatchCount; ++i) {
      const DescribedKeypointMatch& m = params.describedMatches[i];
      EXPECT_EQ(m.distance, expected[i].distance) << i;
      EXPECT_EQ(m.second.score, static_cast<float>(expected[i].candidate)) << i;
      EXPECT_EQ(m.queryIndex, expected[i].query);
      EXPECT_EQ(m.first.descriptor[3], q[m.queryIndex].descriptor[3]);
    }
  }
}

TEST_F(DescriptorMatcherTest, LimitsAreStrictForDistanceAndInclusiveForHamming) {
  // Four-float records: query 0, candidate value v gives a mean squared
  // difference of v * v.
  auto record = [](float v) {
    FeatureRecord r;
    const float d[4] = {v, v, v, v};
    r.setDescriptor(d, 4);
    return r;
  };
  FeatureRecord query[1] = {record(0.0f)};
  FeatureRecord cands[2] = {record(0.5f), record(0.25f)};
  params.k = 5;
  params.maxDistance = 0.25f;  // candidate 0 lands exactly on it
  ASSERT_TRUE(matchDescriptors(params, query, 1, cands, 2));
  ASSERT_EQ(params.matchCount, 1u);
  EXPECT_EQ(params.matches[0].distance, 0.0625f);
  // Just above 0.25 and still distinct from it as a float, so the candidate at exactly 0.25 now
  // passes the strict test.
  params.maxDistance = 0.2500001f;
  ASSERT_TRUE(matchDescriptors(params, query, 1, cands, 2));
  EXPECT_EQ(params.matchCount, 2u);

  uint32_t qw[8] = {}, c64[8] = {}, c65[8] = {};
  // Against the all-zero query code, two full words give a distance of 64. The extra bit in the
  // last word of c65 makes 65 and also shows that the final word is counted.
  c64[0] = c64[1] = 0xFFFFFFFFu;
  c65[0] = c65[1] = 0xFFFFFFFFu;
  c65[7] = 1u;
  const BinaryCode qc[1] = {{qw, 8, 1}};
  const BinaryCode cc[2] = {{c64, 8, 1}, {c65, 8, 1}};
  // Both distances, 0.25 and 0.0625, are well below this limit, so the Hamming gate alone decides.
  params.maxDistance = 1.0f;
  params.maxHamming = 64;
  testing_support::forEachSimdPath([&] {
    ASSERT_TRUE(matchDescriptorsGated(params, query, qc, 1, cands, cc, 2));
    ASSERT_EQ(params.matchCount, 1u);
    EXPECT_EQ(params.matches[0].second.descriptor[0], 0.5f);  // the 64-bit pair
  });
  // The largest int32 limit has to let both codes through, without overflowing into a limit that
  // rejects them.
  params.maxHamming = 0x7fffffff;
  ASSERT_TRUE(matchDescriptorsGated(params, query, qc, 1, cands, cc, 2));
  EXPECT_EQ(params.matchCount, 2u);
}

TEST_F(DescriptorMatcherTest, EmptyInputsAndNoRoomGiveEmptyOutput) {
  platform::crtSrand(23);
  const RandomFeatureSet query(4);
  const RandomFeatureSet cands(20, &query, 1.0f, 0.01f);
  ASSERT_TRUE(matchDescriptors(params, query.records.data(), 4, cands.records.data(), 20));
  ASSERT_GT(params.matchCount, 0u);
  struct Case {
    const char* name;
    int32_t k, q, c;
  };
  const Case cases[] = {{"no queries", 3, 0, 20}, {"no candidates", 3, 4, 0}, {"k 0", 0, 4, 20},
                        {"negative k", -2, 4, 20}, {"negative counts", 3, -1, -5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the output again before each case, so a count of 0 afterwards proves that the call
    // cleared the old result. This needs k back at 3, which the end of the loop restores.
    ASSERT_TRUE(matchDescriptors(params, query.records.data(), 4, cands.records.data(), 20));
    params.k = c.k;
    EXPECT_TRUE(matchDescriptors(params, query.records.data(), c.q, cands.records.data(), c.c));
    EXPECT_EQ(params.matchCount, 0u);
    // With no candidates the arrays may be null, whatever the query count and k of the case.
    EXPECT_TRUE(matchDescribedKeypoints(params, nullptr, c.q, nullptr, 0));
    EXPECT_EQ(params.describedMatchCount, 0u);
    params.k = 3;
  }
  // k <= 0 reserves nothing, however many queries there are.
  MatchParams fresh;
  fresh.init();
  fresh.k = 0;
  // Only 4 query records exist, so the call must finish without walking the claimed INT32_MAX
  // queries.
  EXPECT_TRUE(matchDescriptors(fresh, query.records.data(), INT32_MAX, cands.records.data(), 20));
  EXPECT_EQ(fresh.matchCapacity, 0);
  // k x Q beyond any capacity fails cleanly instead of wrapping around.
  fresh.k = INT32_MAX;
  // The product is 2147483647 x 4 = 8589934588, which does not fit in 32 bits.
  EXPECT_FALSE(matchDescriptors(fresh, query.records.data(), 4, cands.records.data(), 20));
  EXPECT_EQ(fresh.matchCount, 0u);
  EXPECT_FALSE(fresh.reserveMatches(UINT32_MAX));
  EXPECT_FALSE(fresh.reserveCandidates(INT32_MAX));
  EXPECT_FALSE(fresh.reserveDescribedMatches(0x40000000u));
  // The integer division gives 3, so this is a small request. It succeeds after the refused ones,
  // showing that they leave the block usable.
  EXPECT_TRUE(fresh.reserveDescribedMatches(0x3FFFFFFFu / 0x10000000u));
  fresh.release();
}

// Records that cannot be compared are no error: the call returns true and the pair is left out.
// Two records of dimension 0 agree in dimension but have no elements to average.
TEST_F(DescriptorMatcherTest, DimensionZeroOrMismatchedRecordsNeverMatch) {
  FeatureRecord empty[1];
  ASSERT_TRUE(empty[0].setDimension(0));
  FeatureRecord other[1];
  ASSERT_TRUE(other[0].setDimension(0));
  ASSERT_TRUE(matchDescriptors(params, empty, 1, other, 1));
  EXPECT_EQ(params.matchCount, 0u);
  FeatureRecord wide[1], narrow[1];
  ASSERT_TRUE(wide[0].setDimension(64));
  ASSERT_TRUE(narrow[0].setDimension(16));
  ASSERT_TRUE(matchDescriptors(params, wide, 1, narrow, 1));
  EXPECT_EQ(params.matchCount, 0u);
}

TEST_F(DescriptorMatcherTest, KeepsTheKNearestAndReusesBuffers) {
  platform::crtSrand(24);
  const RandomFeatureSet query(6);
  const RandomFeatureSet cands(200, &query, 1.0f, 0.05f);
  params.k = 2;
  ASSERT_TRUE(matchDescriptors(params, query.records.data(), 6, cands.records.data(), 200));
  // All 6 queries must fill their k = 2 places, which needs at least two candidates within the
  // limit for each.
  EXPECT_EQ(params.matchCount, 12u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(params.matches[i].queryIndex, i / 2);
  const FeatureMatch* buffer = params.matches;
  const int32_t capacity = params.matchCapacity;
  // Pins the growth rule: 6 queries x 2 places need 12 entries, and the buffer gets room for twice
  // that. The next call needs only 6, so pointer and capacity must stay the same.
  EXPECT_EQ(capacity, 24);
  ASSERT_TRUE(matchDescriptors(params, query.records.data(), 3, cands.records.data(), 200));
  EXPECT_EQ(params.matchCount, 6u);
  EXPECT_EQ(params.matches, buffer);
  EXPECT_EQ(params.matchCapacity, capacity);
}

TEST_F(DescriptorMatcherTest, AllocationFailuresLeaveAUsableBlock) {
  platform::crtSrand(25);
  const RandomFeatureSet query(3);
  const RandomFeatureSet cands(10, &query, 1.0f, 0.02f);
  std::vector<DescribedKeypointRecord> dq(3), dc(10);
  // The records are imported before the failing runs begin, so the failures fall on the matcher's
  // own allocations.
  for (size_t i = 0; i < 3; ++i) dq[i].importFrom(query.records[i]);
  for (size_t i = 0; i < 10; ++i) dc[i].importFrom(cands.records[i]);
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    // A new block for each run starts without buffers. One kept across runs could already have
    // room and skip the allocations under test.
    MatchParams p;
    p.init();
    p.k = 2;
    p.maxDistance = 0.01f;
    if (!matchDescriptorsGated(p, query.records.data(), query.codes.data(), 3, cands.records.data(),
                               cands.codes.data(), 10)) {
      EXPECT_EQ(p.matchCount, 0u);
    }
    // Uses the same block even when the call above has failed, so a failure must leave it fit for
    // another match and for release().
    if (!matchDescribedKeypoints(p, dq.data(), 3, dc.data(), 10)) {
      EXPECT_EQ(p.describedMatchCount, 0u);
    }
    p.release();
  });
}

}  // namespace
}  // namespace vizar
