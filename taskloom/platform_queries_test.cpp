/*
 * Checks the mode table with known, unknown and extreme modes, then that the answers are kept. The
 * second test depends on process-wide statics: it notes the platform's mode, lets eight threads
 * ask at once, and only then changes what the platform reports.
 */
#include "taskloom/platform_queries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "platform/kernel_services.h"

namespace taskloom {
namespace {

TEST(PlatformQueries, CountsFollowTheMode) {
  struct Row {
    int32_t mode;
    uint32_t first, second, third;
  };
  const Row rows[] = {{0, 8, 1, 2},  {1, 16, 2, 4},        {2, 0, 0, 0},
                      {-1, 0, 0, 0}, {INT32_MIN, 0, 0, 0}, {INT32_MAX, 0, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    const ModeCounts c = modeCountsFor(r.mode);
    EXPECT_EQ(c.first, r.first);
    EXPECT_EQ(c.second, r.second);
    EXPECT_EQ(c.third, r.third);
  }
}

TEST(PlatformQueries, AsksThePlatformOnceFromAnyThread) {
  const int32_t platformMode = platform::osGetHardwareMode();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Mismatches are counted atomically and judged after the joins, on the main thread.
      if (hardwareMode() != platformMode) ++wrong;
      const ModeCounts c = hardwareModeCounts();
      if (c.first != modeCountsFor(platformMode).first) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Kept from then on, whatever the platform says later.
  platform::kernelStandInSetHardwareMode(1 - platformMode);
  // 1 - mode swaps 0 and 1, so a second query would show up here.
  EXPECT_EQ(hardwareMode(), platformMode);
  EXPECT_EQ(hardwareModeCounts().third, modeCountsFor(platformMode).third);
  // Restored for tests that run later in this process.
  platform::kernelStandInSetHardwareMode(platformMode);
}

}  // namespace
}  // namespace taskloom
