#include "platform/crt_random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(CrtRandom, ValuesStayBelowTwoToTheThirty) {
  crtSrand(12345);
  int32_t largest = 0;
  for (int i = 0; i < 200000; ++i) {
    int32_t v = crtRand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, kCrtRandMax);
    largest = std::max(largest, v);
  }
  // All 30 bits are in use.
  EXPECT_GT(largest, kCrtRandMax - (kCrtRandMax >> 8));
}

TEST(CrtRandom, SeedRestartsTheSequence) {
  crtSrand(7);
  std::vector<int32_t> first;
  for (int i = 0; i < 16; ++i) first.push_back(crtRand());
  crtSrand(7);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(crtRand(), first[i]) << i;
  crtSrand(8);
  EXPECT_NE(crtRand(), first[0]);
}

// The first outputs after crtSrand(1), worked out apart from the code:
// state' = state x 6364136223846793005 + 1442695040888963407 mod 2^64, bits
// 34..63 of each new state.
TEST(CrtRandom, FirstOutputsFromSeedOne) {
  const int32_t expected[] = {454417387, 546972076, 696170598, 411096435,
                              854105517, 537419897, 594783565, 70243451};
  crtSrand(1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(crtRand(), expected[i]) << i;
}

TEST(CrtRandom, IsIndependentOfTheHostRand) {
  crtSrand(99);
  int32_t a = crtRand();
  crtSrand(99);
  srand(5);
  (void)rand();
  EXPECT_EQ(crtRand(), a);
}

TEST(CrtRandom, ConcurrentCallersEachTakeDistinctSteps) {
  crtSrand(3);
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(crtRand());
    });
  for (auto& th : threads) th.join();
  // The same number of draws from one thread reproduces exactly the union.
  crtSrand(3);
  std::multiset<int32_t> expected, actual;
  for (int i = 0; i < kThreads * kPerThread; ++i) expected.insert(crtRand());
  for (auto& v : seen) actual.insert(v.begin(), v.end());
  EXPECT_EQ(expected, actual);
}

}  // namespace
}  // namespace platform
