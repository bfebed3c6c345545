/*
 * Runs a body once cleanly to count its allocations and thread starts, then once per counted call
 * with that call failing. Each run starts from a snapshot of live objects and threads, and must
 * return to it. The clean run fixes the number of failing runs, so the body should make the same
 * calls each time.
 */
#include "testing/stand_in_failures.h"

#include <gtest/gtest.h>

#include "testing/deadline.h"

namespace testing_support {

namespace {

using platform::KernelCall;

constexpr KernelCall kFailedKinds[] = {KernelCall::Allocation, KernelCall::ThreadCreate};

StandInRun startRun() {
  StandInRun run;
  run.liveObjects = platform::kernelStandInLiveObjects();
  run.threads = platform::kernelStandInProcessThreadCount();
  return run;
}

}  // namespace

bool StandInRun::restored() const {
  return eventually([&] {
    return platform::kernelStandInLiveObjects() == liveObjects &&
           platform::kernelStandInProcessThreadCount() == threads;
  });
}

std::string StandInRun::describe() const {
  // The index is zero-based: "allocation 2 failing" means the third allocation of the run.
  if (!failing) return "clean run";
  return std::string(call == KernelCall::Allocation ? "allocation " : "thread start ") +
         std::to_string(index) + " failing";
}

uint64_t runWithEachStandInFailure(const std::function<void(const StandInRun&)>& body) {
  platform::kernelStandInClearFailures();
  uint64_t counts[2] = {0, 0};
  {
    StandInRun run = startRun();
    uint64_t before[2];
    for (int k = 0; k < 2; ++k) before[k] = platform::kernelStandInCallCount(kFailedKinds[k]);
    body(run);
    for (int k = 0; k < 2; ++k) {
      counts[k] = platform::kernelStandInCallCount(kFailedKinds[k]) - before[k];
    }
    EXPECT_TRUE(run.restored()) << "the clean run leaves objects or threads behind";
  }
  uint64_t failed = 0;
  for (int k = 0; k < 2; ++k) {
    for (uint64_t i = 0; i < counts[k]; ++i) {
      // A fresh snapshot keeps one run's leak from being reported again by the next.
      StandInRun run = startRun();
      run.failing = true;
      run.call = kFailedKinds[k];
      run.index = i;
      platform::kernelStandInFailCall(run.call, static_cast<int32_t>(i));
      body(run);
      platform::kernelStandInClearFailures();
      EXPECT_TRUE(run.restored()) << "objects or threads left behind with " << run.describe();
      ++failed;
      // Stops at the first fatal failure; the returned count includes this run.
      if (::testing::Test::HasFatalFailure()) return failed;
    }
  }
  return failed;
}

}  // namespace testing_support
