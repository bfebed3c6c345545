/*
 * Compares the fast bit counts with a plain bit-by-bit loop and the compiler's own population
 * count. The lengths and batch sizes are chosen around the block edges of the fast paths, and the
 * batch test runs its checks once per path that forEachSimdPath offers.
 */
#include "vizar/features/hamming_distance.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/simd_paths.h"

namespace vizar {
namespace {

// Tests one bit at a time and shares no code with the functions under test, so an error in the
// masks cannot hide in the expected value.
int32_t naiveDistance(const uint32_t* a, const uint32_t* b, int32_t words) {
  int32_t n = 0;
  for (int32_t w = 0; w < words; ++w) {
    for (int bit = 0; bit < 32; ++bit) n += ((a[w] ^ b[w]) >> bit) & 1u;
  }
  return n;
}

uint32_t randomWord() {
  return static_cast<uint32_t>(platform::crtRand()) ^ (static_cast<uint32_t>(platform::crtRand()) << 2);
}

TEST(HammingDistanceTest, BitParallelCountIsExact) {
  EXPECT_EQ(popcountBitParallel(0xFFFFFFFFu), 32u);
  EXPECT_EQ(popcountBitParallel(0u), 0u);
  EXPECT_EQ(popcountBitParallel(0xFFFF0000u), 16u);
  EXPECT_EQ(popcountBitParallel(0x80000001u), 2u);
  platform::crtSrand(5);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t x = randomWord();
    EXPECT_EQ(popcountBitParallel(x), static_cast<uint32_t>(__builtin_popcount(x))) << x;
  }
}

TEST(HammingDistanceTest, EveryLengthMatchesANaiveCount) {
  platform::crtSrand(11);
  // 8 takes the dedicated 256-bit route; 15, 16 and 17 lie around one 16-word block, and 33 is two
  // blocks plus one word.
  for (int32_t words : {0, 1, 7, 8, 15, 16, 17, 33}) {
    for (int fill = 0; fill < 3; ++fill) {
      // The extra element keeps the vectors non-empty when words is 0.
      std::vector<uint32_t> a(static_cast<size_t>(words) + 1), b(a.size());
      for (size_t i = 0; i < a.size(); ++i) {
        // fill 1: all-ones differences throughout; fill 2: random
        a[i] = fill == 0 ? 0u : randomWord();
        b[i] = fill == 1 ? ~a[i] : fill == 0 ? 0u : randomWord();
      }
      const int32_t expected = naiveDistance(a.data(), b.data(), words);
      EXPECT_EQ(hammingDistanceReference(a.data(), b.data(), words), expected) << words << " words";
      EXPECT_EQ(hammingDistance(a.data(), b.data(), words), expected) << words << " words, fill " << fill;
      if (fill == 1) {
        EXPECT_EQ(expected, 32 * words);
      }
    }
  }
}

TEST(HammingDistanceTest, BatchDistancesEqualPairDistancesOnEveryPath) {
  platform::crtSrand(3);
  std::vector<uint32_t> pool(8 * 70 + 16);
  for (uint32_t& w : pool) w = randomWord();
  for (int i = 0; i < 8; ++i) pool[8 + i] = ~pool[i];  // code 1 differs in all 256 bits
  std::vector<BinaryCode> codes;
  for (int i = 0; i < 70; ++i) codes.push_back({pool.data() + 8 * i, 8, 1});
  // Code 5 sits in the group 4 to 7 and sends all four through the pairwise route, while code 9
  // leaves its group on the vector route.
  codes[5].wordCount = 4;   // shorter codes are read over their own words
  codes[9].wordCount = 12;  // longer ones over the query's
  const BinaryCode query = {pool.data(), 8, 1};
  testing_support::forEachSimdPath([&] {
    // 4 is one full group, 5 leaves one candidate over, and 39 is nine groups with three left.
    for (int32_t count : {0, 1, 3, 4, 5, 39, 64}) {
      std::vector<int32_t> out(static_cast<size_t>(count) + 1, -1);
      codeDistances(query, codes.data(), count, out.data());
      for (int32_t i = 0; i < count; ++i) {
        const int32_t words = codes[static_cast<size_t>(i)].wordCount < 8 ? codes[static_cast<size_t>(i)].wordCount : 8;
        EXPECT_EQ(out[static_cast<size_t>(i)], naiveDistance(query.words, codes[static_cast<size_t>(i)].words, words))
            << "code " << i << " of " << count;
      }
      // The spare last element still holds its initial -1 unless a path wrote past count.
      EXPECT_EQ(out[static_cast<size_t>(count)], -1);
      // Code 0 is the query itself at distance 0 and code 1 is at 256, so -1 admits nothing, 0
      // admits code 0, and 255 and 256 differ by code 1.
      for (int32_t limit : {-1, 0, 120, 128, 136, 255, 256}) {
        uint64_t expected = 0;
        for (int32_t i = 0; i < count; ++i) expected |= static_cast<uint64_t>(out[static_cast<size_t>(i)] <= limit) << i;
        EXPECT_EQ(codesWithin(query, codes.data(), count, limit), expected) << count << " codes, limit " << limit;
      }
      if (count > 1) {
        EXPECT_EQ(out[1], 256);
      }
    }
  });
}

}  // namespace
}  // namespace vizar
