/*
 * Checks the bit codes against their definition, from the fixed pair table through both binarizers
 * to the index built over a feature store. Expected bits come from plain scalar comparisons or
 * hand-worked values, so the SSE path is tested against independent results. The remaining tests
 * cover byte correlation, unpacking into owned and borrowed codes, and the state an index is left
 * in after a refused or failed build.
 */
#include "vizar/features/binary_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "vizar/features/binary_code_index.h"
#include "vizar/features/model_feature_store.h"

namespace vizar {
namespace {

// Valid for full words, where test 0 sits in bit 31. A partial last word needs the shift that
// EveryBitIsItsComparison computes.
bool bitOf(const uint32_t* words, int32_t t) { return (words[t / 32] >> (31 - t % 32)) & 1u; }

TEST(BinaryCodeTest, DefaultTableHoldsDistinctPairsOverEveryElement) {
  const BinaryTestSet& set = defaultBinaryTestSet;
  EXPECT_EQ(set.dimension, 128);
  EXPECT_EQ(set.bitCount, 256);
  EXPECT_EQ(binaryCodeWordCount(set.bitCount), 8);
  std::set<std::pair<int32_t, int32_t>> pairs;
  std::set<int32_t> elements;
  for (int32_t t = 0; t < 256; ++t) {
    const int32_t a = set.pairs[2 * t], b = set.pairs[2 * t + 1];
    EXPECT_LT(a, b) << "test " << t;
    EXPECT_GE(a, 0);
    EXPECT_LT(b, 128);
    pairs.insert({a, b});
    elements.insert(a);
    elements.insert(b);
  }
  EXPECT_EQ(pairs.size(), 256u);
  EXPECT_EQ(elements.size(), 128u);
  // The first and last entries pin the order of the table, which the set checks above cannot see.
  EXPECT_EQ(set.pairs[0], 12);
  EXPECT_EQ(set.pairs[511], 40);
}

TEST(BinaryCodeTest, BitsFollowTheComparisons) {
  std::vector<float> constant(128, 0.25f), increasing(128);
  for (int32_t i = 0; i < 128; ++i) increasing[static_cast<size_t>(i)] = static_cast<float>(i);
  uint32_t words[8];
  binarizeDescriptor(constant.data(), 256, defaultBinaryTestSet.pairs, words);
  // Equal elements are not greater, so each bit is 1.
  for (uint32_t w : words) EXPECT_EQ(w, 0xFFFFFFFFu);
  binarizeDescriptor(increasing.data(), 256, defaultBinaryTestSet.pairs, words);
  // The table keeps first < second, so on rising values the second element is greater in each test
  // and the bits are 0.
  for (uint32_t w : words) EXPECT_EQ(w, 0u);
  // Test 0 compares elements 12 and 14: a NaN on either side gives 1.
  increasing[14] = std::numeric_limits<float>::quiet_NaN();
  binarizeDescriptor(increasing.data(), 256, defaultBinaryTestSet.pairs, words);
  EXPECT_TRUE(bitOf(words, 0));
  // Reversing one pair sets exactly its bit.
  std::vector<float> d(128);
  for (int32_t i = 0; i < 128; ++i) d[static_cast<size_t>(i)] = static_cast<float>(i);
  // The pair (80, 86) now holds 86 and 80. No other test of word 0 uses either element, so that
  // word has a single set bit, 31 - 13 = 18.
  std::swap(d[80], d[86]);  // test 13
  binarizeDescriptor(d.data(), 256, defaultBinaryTestSet.pairs, words);
  EXPECT_EQ(words[0], 1u << (31 - 13));
}

// Random descriptors with ties, NaNs and infinities against the bit
// definition (1 unless the second element is greater, first test on top),
// for whole words and for partial last words.
TEST(BinaryCodeTest, EveryBitIsItsComparison) {
  // A fixed seed makes a failing round repeatable.
  platform::crtSrand(3);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 0.5f};
  std::vector<float> d(128);
  for (int round = 0; round < 200; ++round) {
    for (float& v : d) {
      const int32_t r = platform::crtRand();
      // The 64 possible steps of 0.125 spread over 128 elements make ties frequent. Multiples of 7
      // pick a special value instead.
      v = r % 7 == 0 ? specials[r % 6] : float(r % 64) * 0.125f;
    }
    // 256, 64 and 32 go through the SSE path, 40 and 255 through the scalar one.
    for (const int32_t bits : {256, 64, 32, 40, 255}) {
      uint32_t words[8] = {};
      binarizeDescriptor(d.data(), bits, defaultBinaryTestSet.pairs, words);
      for (int32_t t = 0; t < bits; ++t) {
        const int32_t* p = defaultBinaryTestSet.pairs + 2 * t;
        const uint32_t expected = d[size_t(p[1])] > d[size_t(p[0])] ? 0u : 1u;
        const int32_t word = t / 32, inWord = t % 32;
        // Number of tests held by this word. For 40 bits word 1 holds 8, so test 32 is read from
        // bit 7; for 255 the last word holds 31 and starts at bit 30.
        const int32_t wordBits = std::min(32, bits - 32 * word);
        ASSERT_EQ((words[word] >> (wordBits - 1 - inWord)) & 1u, expected) << "test " << t << " of " << bits;
      }
    }
  }
}

TEST(BinaryCodeTest, PartialLastWordFillsFromTheLowEnd) {
  // 40 tests comparing element 1 with element 0 of a descending pair.
  std::vector<int32_t> pairs;
  for (int32_t t = 0; t < 40; ++t) {
    pairs.push_back(0);
    pairs.push_back(1);
  }
  const float d[2] = {0.0f, 1.0f};  // second greater: every bit 0
  // 40 tests need two words, so the third is a guard that must keep its pattern.
  uint32_t words[3] = {0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu};
  binarizeDescriptor(d, 40, pairs.data(), words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0xDEADBEEFu);
  // Only test 32 set: bit 7 of word 1.
  const float flat[4] = {1.0f, 0.0f, 0.5f, 0.5f};
  pairs[64] = 2;
  pairs[65] = 3;
  binarizeDescriptor(flat, 40, pairs.data(), words);
  EXPECT_EQ(words[0], 0xFFFFFFFFu);  // 1 > 0: second not greater
  pairs.assign(80, 0);
  // Test 32 compares element 0 with itself, a tie that gives 1. The others compare 0 with the
  // greater element 2 and give 0. Test 32 is the first of the 8 in word 1, hence bit 7.
  for (int32_t t = 0; t < 40; ++t) pairs[static_cast<size_t>(2 * t + 1)] = t == 32 ? 0 : 2;
  const float rising[3] = {0.0f, 0.0f, 1.0f};
  binarizeDescriptor(rising, 40, pairs.data(), words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 1u << 7);
  uint32_t untouched = 7;
  // With no tests there is no word to write, so the output keeps its value.
  EXPECT_TRUE(binarizeDescriptor(rising, 0, pairs.data(), &untouched));
  EXPECT_EQ(untouched, 7u);
}

TEST(BinaryCodeTest, ThresholdedBits) {
  const float d[3] = {0.5f, 0.2f, std::numeric_limits<float>::quiet_NaN()};
  const int32_t indices[4] = {0, 1, 2, 0};
  const float thresholds[4] = {0.5f, 0.3f, 0.0f, 0.6f};
  uint32_t word = 0;
  binarizeThresholded(d, 4, indices, thresholds, &word);
  // In test order: 0.5 against 0.5 is a tie and gives 1, 0.3 > 0.2 gives 0, the NaN element gives
  // 1, and 0.6 > 0.5 gives 0.
  EXPECT_EQ(word, 0b1010u);
}

TEST(BinaryCodeTest, NccBytes) {
  uint8_t a[16], complement[16], flat[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<uint8_t>(i * 13 % 50);
    // Complementing negates each deviation from the mean, so the correlation with a is -1.
    complement[i] = static_cast<uint8_t>(255 - a[i]);
    flat[i] = 9;
  }
  EXPECT_NEAR(nccBytes(a, a, 16), 1.0f, 1e-6f);
  EXPECT_NEAR(nccBytes(a, complement, 16), -1.0f, 1e-6f);
  EXPECT_TRUE(std::isnan(nccBytes(a, flat, 16)));
  EXPECT_TRUE(std::isnan(nccBytes(a, a, 0)));
}

TEST(BinaryCodeTest, UnpacksIntoOwnedAndBorrowedCodes) {
  uint32_t src[16];
  for (uint32_t i = 0; i < 16; ++i) src[i] = i * 0x01010101u;
  uint32_t slice[8] = {};
  // The first code is owned and empty and receives a fresh block; the second writes into slice, a
  // local array.
  BinaryCode codes[2] = {{nullptr, 0, 0}, {slice, 8, 1}};
  ASSERT_TRUE(unpackBinaryCodes(src, codes, 2));
  EXPECT_EQ(codes[0].wordCount, 8);
  EXPECT_EQ(codes[0].words[7], src[7]);
  EXPECT_EQ(codes[1].words, slice);
  EXPECT_EQ(slice[0], src[8]);
  releaseBinaryCode(codes[0]);
  // slice is not heap memory, so this release must detach it without freeing.
  releaseBinaryCode(codes[1]);
  EXPECT_EQ(codes[1].wordCount, 0);
  BinaryCode shortBorrowed = {slice, 4, 1};
  EXPECT_FALSE(unpackBinaryCodes(src, &shortBorrowed, 1));
}

// A store of models with the given record counts and 128-float descriptors.
void fillStore(ModelFeatureStore& store, const std::vector<int32_t>& counts, int32_t dim = 128) {
  // A fatal assertion returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(store.initPooled(static_cast<int32_t>(counts.size()), dim, counts.data()));
  for (uint64_t r = 0; r < store.recordPoolCount; ++r) {
    for (int32_t i = 0; i < dim; ++i) {
      // The record number shifts the pattern, so neighbouring records get different descriptors
      // and a code taken from the wrong record can show up.
      store.recordPool[r].descriptor[i] = static_cast<float>((r * 31 + static_cast<uint64_t>(i) * 17) % 101);
    }
  }
}

TEST(BinaryCodeIndexTest, BuildsOneCodePerRecord) {
  ModelFeatureStore store;
  fillStore(store, {3, 5});
  BinaryCodeIndex index;
  EXPECT_EQ(index.maxHamming, 0x7fffffff);
  ASSERT_TRUE(index.build(&store));
  EXPECT_EQ(index.modelCount, 2);
  EXPECT_EQ(index.maxHamming, 64);
  EXPECT_EQ(index.firstCodeOfModel[1], index.codes + 3);
  // 3 + 5 records with 8 words each.
  EXPECT_EQ(countedBlockCount(index.wordPool), 64u);
  uint32_t expected[8];
  binarizeDescriptor(store.descriptor(1, 4), 256, defaultBinaryTestSet.pairs, expected);
  // Record 4 of model 1 is the last of the eight codes, at codes + 7, so it depends on the offset
  // of its model.
  const BinaryCode& code = index.firstCodeOfModel[1][4];
  EXPECT_EQ(code.borrowed, 1);
  EXPECT_EQ(code.wordCount, 8);
  for (int w = 0; w < 8; ++w) EXPECT_EQ(code.words[w], expected[w]);
  // The index still holds its blocks, so a second build is refused until release has cleared them.
  EXPECT_FALSE(index.build(&store));  // built once
  EXPECT_TRUE(index.release());
  EXPECT_EQ(index.maxHamming, 64);
  EXPECT_TRUE(index.build(&store));
}

TEST(BinaryCodeIndexTest, RejectsStoresItCannotCode) {
  // One index goes through all the refusals and is then built at the end, which shows that a
  // refused build leaves it usable.
  BinaryCodeIndex index;
  EXPECT_FALSE(index.build(nullptr));
  ModelFeatureStore empty;
  ASSERT_TRUE(empty.init(0));
  EXPECT_FALSE(index.build(&empty));
  ModelFeatureStore narrow;
  fillStore(narrow, {2}, 64);
  EXPECT_FALSE(index.build(&narrow));
  ModelFeatureStore firstEmpty;
  // The second model does have records, but build takes the dimension from the first record of
  // model 0 and refuses without one.
  fillStore(firstEmpty, {0, 2});
  EXPECT_FALSE(index.build(&firstEmpty));
  // A later record of another dimension would be read past its end.
  ModelFeatureStore mixed;
  ASSERT_TRUE(mixed.init(2));
  for (int32_t m = 0; m < 2; ++m) {
    mixed.records[m] = newCountedArray<FeatureRecord>(1);
    mixed.recordCounts[m] = 1;
    ASSERT_TRUE(mixed.records[m][0].setDimension(m == 0 ? 128 : 16));
  }
  EXPECT_FALSE(index.build(&mixed));
  EXPECT_EQ(index.codes, nullptr);
  EXPECT_EQ(index.modelCount, 0);
  // A record without a descriptor keeps an all-zero code.
  mixed.freeModel(1);
  mixed.records[1] = newCountedArray<FeatureRecord>(1);
  mixed.recordCounts[1] = 1;
  // The dimension check skips records without a descriptor, so the new record in model 1 no longer
  // stops the build.
  ASSERT_TRUE(index.build(&mixed));
  for (int w = 0; w < 8; ++w) EXPECT_EQ(index.firstCodeOfModel[1][0].words[w], 0u);
}

TEST(BinaryCodeIndexTest, NoLeakWhenAnAllocationFails) {
  ModelFeatureStore store;
  // The store is filled before the failing runs start, so its own allocations stay outside them.
  fillStore(store, {3, 5});
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    BinaryCodeIndex index;
    // A build that succeeds is accepted too; the index then frees its blocks in its destructor.
    if (!index.build(&store)) {
      EXPECT_EQ(index.codes, nullptr);
      EXPECT_EQ(index.firstCodeOfModel, nullptr);
      EXPECT_EQ(index.wordPool, nullptr);
    }
  });
}

}  // namespace
}  // namespace vizar
