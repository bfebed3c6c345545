/*
 * Turns end-of-pipe events of the compute pipes into completions on job sequences. start registers
 * the pipes with an event queue and launches a thread that waits on it; each event makes the
 * thread compare the labels with the values last seen and pass the differences on. stop wakes that
 * thread with a user event, joins it and only then deletes the queue it was waiting on.
 */
#include "taskloom/compute_event_monitor.h"

#include "platform/kernel_services.h"
#include "taskloom/gpu_driver_calls.h"
#include "taskloom/job_sequence.h"

namespace taskloom {
namespace {

constexpr uint32_t kComputePipes = 7;
constexpr int32_t kEventThreadStack = 0x4000;
constexpr uint64_t kStopEventId = 0;

// The mask holds eight bits per pipe: pipe 2 counts as used when any of bits 16 to 23 is set.
bool pipeUsed(uint64_t queueMask, uint32_t pipe) { return ((queueMask >> (8 * pipe)) & 0xFF) != 0; }

// Ends the end-of-pipe delivery of every pipe (unregistered ones refuse
// harmlessly) and deletes the event queue: nothing is delivered into it
// afterwards.
void deleteEventQueue(platform::OsEventQueue queue) {
  for (uint32_t pipe = 0; pipe < kComputePipes; ++pipe) deleteComputeEndOfPipeEvent(queue, pipe);
  platform::osEventQueueDelete(queue);
}

}  // namespace

uint32_t ComputeEventMonitor::start(JobSequence* gpuSequences, uint32_t count, uint64_t queueMask,
                                    uint64_t* labels, int32_t priority, int32_t affinity) {
  if (count > kMaxMonitoredSequences) count = kMaxMonitoredSequences;
  platform::OsEventQueue queue = 0;
  int32_t status = platform::osEventQueueCreate(&queue, "TaskloomComputeEventQueue");
  if (status != 0) return static_cast<uint32_t>(status);
  for (uint32_t pipe = 0; pipe < kComputePipes; ++pipe) {
    if (!pipeUsed(queueMask, pipe)) continue;
    status = addComputeEndOfPipeEvent(queue, pipe);
    if (status != 0) {
      deleteEventQueue(queue);
      return static_cast<uint32_t>(status);
    }
  }
  // Labels and last seen values both start at 0 before the thread exists, so the first scan
  // reports only what was added since.
  for (uint32_t i = 0; i < count; ++i) __atomic_store_n(&labels[i], uint64_t{0}, __ATOMIC_RELEASE);
  for (uint64_t& seen : lastSeen_) seen = 0;
  labels_ = labels;
  sequences_ = gpuSequences;
  count_ = count;
  eventQueue_ = queue;
  // Must precede the thread start: run leaves its loop at once unless it reads kRunning.
  state_.store(kRunning);
  status = thread_.start(computeEventThreadEntry, this, priority, kEventThreadStack, affinity,
                         "TaskloomComputeEventHdlr");
  if (status != 0) {
    state_.store(kStopped);
    deleteEventQueue(queue);
    eventQueue_ = 0;
    return static_cast<uint32_t>(status);
  }
  return 0;
}

void ComputeEventMonitor::stop() {
  uint32_t running = kRunning;
  // Lets one caller through. A second stop, or one without a successful start, returns here
  // without waiting for the join.
  if (!state_.compare_exchange_strong(running, kStopping)) return;
  platform::osEventQueueAddUserEvent(eventQueue_, kStopEventId);
  platform::osEventQueueTriggerUserEvent(eventQueue_, kStopEventId, nullptr);
  thread_.join();
  deleteEventQueue(eventQueue_);
  eventQueue_ = 0;
  state_.store(kStopped);
}

void ComputeEventMonitor::scanLabels() {
  for (uint32_t i = 0; i < count_; ++i) {
    const uint64_t label = __atomic_load_n(&labels_[i], __ATOMIC_ACQUIRE);
    if (label == lastSeen_[i]) continue;
    // Several completions between two scans become one call: a label going from 5 to 8 gives an
    // advance of 3.
    const uint32_t advance = static_cast<uint32_t>(label - lastSeen_[i]);
    lastSeen_[i] = label;
    sequenceAt(sequences_, i)->complete(0, advance);
  }
}

void ComputeEventMonitor::run() {
  while (state_.load() == kRunning) {
    platform::OsEvent event;
    int32_t received = 0;
    if (platform::osEventQueueWait(eventQueue_, &event, 1, &received, nullptr) != 0 ||
        received == 0) {
      continue;
    }
    if (platform::osEventGetFilter(&event) == platform::kOsEventFilterUser &&
        platform::osEventGetId(&event) == kStopEventId) {
      break;
    }
    scanLabels();
  }
}

void* computeEventThreadEntry(void* monitor) {
  static_cast<ComputeEventMonitor*>(monitor)->run();
  return nullptr;
}

}  // namespace taskloom
