// The GPU event thread: waits for end-of-pipe interrupts of the compute
// pipes in use and turns each label advance of a GPU sequence into a
// completion of that many commands.
#pragma once

#include <atomic>
#include <cstdint>

#include "taskloom/worker_thread.h"

namespace taskloom {

class JobSequence;

inline constexpr uint32_t kMaxMonitoredSequences = 32;

class ComputeEventMonitor {
 public:
  enum State : uint32_t { kStopped = 0, kRunning = 1, kStopping = 2 };

  ComputeEventMonitor()
      : state_(kStopped),
        count_(0),
        labels_(nullptr),
        sequences_(nullptr),
        lastSeen_{},
        eventQueue_(0),
        thread_{} {}

  // Creates the event queue, registers every pipe that the queue mask uses,
  // zeroes the first `count` labels and starts the event thread. Returns 0 or
  // the failing call's status (nothing is left running then).
  uint32_t start(JobSequence* gpuSequences, uint32_t count, uint64_t queueMask, uint64_t* labels,
                 int32_t priority, int32_t affinity);
  void stop();
  void run();

  uint64_t eventQueue() const { return eventQueue_; }
  uint32_t state() const { return state_.load(); }
  // Scans every label once (what an event does).
  void scanLabels();

 private:
  std::atomic<uint32_t> state_;
  uint32_t count_;
  uint64_t* labels_;
  JobSequence* sequences_;
  uint64_t lastSeen_[kMaxMonitoredSequences];
  uint64_t eventQueue_;
  WorkerThread thread_;
};
static_assert(sizeof(ComputeEventMonitor) == 360);

void* computeEventThreadEntry(void* monitor);

}  // namespace taskloom
