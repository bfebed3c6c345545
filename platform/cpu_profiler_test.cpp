/*
 * Drives the recorder through its whole cycle: off, filled past its capacity by several threads,
 * restarted smaller, then stopped.
 */
#include "platform/cpu_profiler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(CpuProfiler, RecordsMarkersFromManyThreadsAndDropsBeyondCapacity) {
  cpumarkSequenceEvent(1, 2, 3, 1);  // not recording: ignored
  cpumarkStandInRecord(100);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (uint32_t i = 0; i < 30; ++i) cpumarkJobScope(7, t, i, 16);
    });
  }
  for (auto& t : threads) t.join();
  // Four threads place 30 markers each, 120 in all, so 100 fill the buffer and 20 are dropped,
  // whichever thread comes first.
  EXPECT_EQ(cpumarkStandInCount(), 100u);
  EXPECT_EQ(cpumarkStandInDropped(), 20u);
  const CpumarkRecord* r = cpumarkStandInRecords();
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(r[i].kind, CpumarkKind::JobScope);
    EXPECT_EQ(r[i].managerId, 7);
    // Order equals the slot index, even though the threads interleave freely.
    EXPECT_EQ(r[i].order, i);
  }
  // Restarting resets both counters, so the next two markers land in slots 0 and 1.
  cpumarkStandInRecord(4);
  cpumarkSequenceEvent(9, 2, 3, 4);
  cpumarkJobFinished(5, 2, 3, 11, 8, nullptr, 42);
  ASSERT_EQ(cpumarkStandInCount(), 2u);
  EXPECT_EQ(cpumarkStandInRecords()[0].value, 4u);
  EXPECT_EQ(cpumarkStandInRecords()[1].argument, 42u);
  cpumarkStandInRecord(0);
  EXPECT_EQ(cpumarkStandInCount(), 0u);
}

}  // namespace
}  // namespace platform
