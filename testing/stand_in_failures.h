// Failure loops over the platform stand-ins: every allocation and every
// thread start that the kernel and GPU-driver stand-ins make in a piece of
// code is failed in turn, and afterwards nothing may be left alive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernel_services.h"

namespace testing_support {

struct StandInRun {
  bool failing = false;  // false for the clean run that counts the calls
  platform::KernelCall call = platform::KernelCall::Allocation;
  uint64_t index = 0;    // the failed call of that kind, counted from the run's start
  int32_t liveObjects = 0;  // kernel objects and process threads before the run
  int32_t threads = 0;

  // The stand-ins hold no more kernel objects, and the process runs no more
  // threads, than before the run (joined threads may take a moment to leave).
  bool restored() const;
  std::string describe() const;
};

// Runs body once with no planned failure, counting the stand-ins'
// allocations and thread starts, then once with each of them failing in
// turn. The planned failure is cleared when body returns, and body may clear
// it itself (platform::kernelStandInClearFailures) to try again. After every
// run nothing may be left alive. Returns the number of calls failed.
uint64_t runWithEachStandInFailure(const std::function<void(const StandInRun&)>& body);

}  // namespace testing_support
