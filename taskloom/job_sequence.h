// Job sequences: recording commands, their limits and error state, and the
// engine that links, starts and completes them.
//
// Commands form a list through their command links, from the head node (the
// last wait that ran) to the tail. A command's not-started flag and its next
// index change together in one atomic word, so of an appender linking a new
// command and a runner clearing the flag of the one before it, exactly one
// sees the other: the new command is started exactly once. The in-flight word
// counts started commands (low half) and names the barrier or wait that is
// blocked behind them (high half).
#pragma once

#include <atomic>
#include <cstdint>

#include "taskloom/command_node.h"
#include "taskloom/compute_queue.h"
#include "taskloom/manager_core.h"

namespace taskloom {

inline constexpr uint32_t kSequenceBytes = 576;
inline constexpr uint32_t kMaxSequencePieces = 32767;
inline constexpr uint32_t kMaxSequenceCommands = 1023;
inline constexpr uint32_t kMaxSequenceBarriers = 255;
inline constexpr uint32_t kMaxSequenceWaits = 63;

// Recorded and finished counters: bits 0-19 pieces, 20-35 commands, 36-51
// barriers, 52-63 waits.
inline constexpr int kCounterCommandShift = 20;
inline constexpr int kCounterBarrierShift = 36;
inline constexpr int kCounterWaitShift = 52;
inline uint32_t counterPieces(uint64_t c) { return uint32_t(c & 0xFFFFF); }
inline uint32_t counterCommands(uint64_t c) { return uint32_t((c >> 20) & 0xFFFF); }
inline uint32_t counterBarriers(uint64_t c) { return uint32_t((c >> 36) & 0xFFFF); }
inline uint32_t counterWaits(uint64_t c) { return uint32_t(c >> 52); }

class alignas(64) JobSequence final : public JobSequenceBase {
 public:
  enum SlotState : uint32_t { kSlotFree = 0, kSlotLive = 1, kSlotDraining = 2 };

  explicit JobSequence(uint16_t index);

  uint32_t init(ManagerCore* core, uint32_t pieces, uint32_t commands, uint32_t barriers,
                uint32_t waits, uint16_t priority, uint64_t tag);
  void releaseHeadNode();

  uint32_t addJob(JobFunction function, uint64_t argument, uint32_t pieces,
                  uint64_t tag) override;
  uint32_t addBarrier() override;
  uint32_t wait() override;
  ~JobSequence() override;
  uint32_t addDispatch(const void* shader, uint64_t userData, int32_t x, int32_t y, int32_t z,
                       uint64_t tag) override;
  uint32_t addDispatchIndirect(const void* shader, uint64_t userData, uint64_t argumentAddress,
                               uint64_t tag) override;

  // Finished work: a job's last piece (pieces, 1) or a GPU label advance.
  void complete(uint32_t pieces, uint32_t commands);
  void runNode(CommandNode* node);

  // The wait of a live or draining sequence (the dispatcher's destroy).
  uint32_t waitInternal();
  // Claims a live sequence for destruction; false when it is not live.
  bool claimForDestroy() {
    uint32_t live = kSlotLive;
    return m_slotState.compare_exchange_strong(live, kSlotDraining);
  }
  void markFree() { m_slotState.store(kSlotFree); }
  bool live() const { return m_slotState.load() == kSlotLive; }

  int16_t index() const { return m_index; }
  // The GPU side's compute queue (mapped on GPU sequences only).
  ComputeQueue& computeQueue() { return m_queue; }
  uint64_t tag() const { return m_tag; }
  uint32_t error() const { return m_error.load(); }
  uint64_t recordedCounters() const { return m_recorded.load(); }
  uint64_t finishedCounters() const { return m_finished.load(); }
  uint64_t inFlight() const { return m_inFlight.load(); }
  void setSpareNode(uint16_t node) { m_spare.store(node); }
  uint16_t spareNode() const { return m_spare.load(); }

  struct FailedCall {
    uint16_t type;
    uint64_t first;   // function / shader / thread id
    uint64_t second;  // argument / user data
    uint64_t tag;     // job or dispatch tag, or the indirect argument address
    uint32_t x, y, z;  // piece count in x for a job
  };
  const FailedCall& failedCall() const { return m_failed; }

 private:
  CommandNode* node(uint16_t i) const { return m_nodeBase + i; }
  uint16_t indexOf(const CommandNode* n) const { return uint16_t(n - m_nodeBase); }
  bool takeNode(CommandNode** out);
  void fillNode(CommandNode* n, uint16_t type);
  uint32_t latch(uint32_t error, const FailedCall& call);
  bool recordable() const { return live() && m_error.load() == 0; }
  // Counts a dispatch against the command limit and takes and fills its node.
  uint32_t takeDispatchNode(const FailedCall& call, uint64_t marker, CommandNode** out);

  // The engine.
  void link(CommandNode* x, CommandNode** tail, uint64_t* replaced);
  void appendJob(CommandNode* x);
  void appendBarrier(CommandNode* x);
  uint32_t appendWait(CommandNode* x);
  // Links a barrier or a wait: true when it must wait for work in flight.
  bool appendBlocking(CommandNode* x);
  void startJobRun(CommandNode* x);
  // The GPU side: dispatches written to the sequence's compute queue, and
  // GPU-chain mode, where barriers are resolved on the GPU itself.
  void appendDispatch(CommandNode* x);
  void appendIndirect(CommandNode* x) { appendDispatch(x); }
  void startDispatchRun(CommandNode* x);
  // Starts one dispatch met on a run: in flight, written, flag cleared;
  // returns the next index.
  uint16_t startDispatch(CommandNode* n);
  void advanceGpuChain(CommandNode* n);
  void advanceGpuChainToJob(CommandNode* n);
  void writeGpuCommand(CommandNode* n);
  bool gpu() const { return m_queue.mapped(); }
  uint16_t runWaitNode(CommandNode* w);
  uint16_t runBarrierNode(CommandNode* b);
  uint16_t markStarted(CommandNode* n);
  void block(uint16_t nodeIndex);
  void mark(uint32_t kind);

  ComputeQueue m_queue;
  std::atomic<uint32_t> m_error;
  ManagerCore* m_core;
  NodePool* m_pool;
  uint32_t m_pieceLimit;
  uint32_t m_commandLimit;
  uint32_t m_barrierLimit;
  uint32_t m_waitLimit;
  uint16_t m_priority;
  int16_t m_index;
  uint8_t m_hasHead;
  CountingSemaphore* m_semaphore;
  alignas(64) std::atomic<uint64_t> m_recorded;
  alignas(64) std::atomic<uint64_t> m_finished;
  uint64_t m_tag;
  FailedCall m_failed;
  alignas(64) std::atomic<uint64_t> m_headWord;  // bits 16-31 node, 32-63 tag
  std::atomic<uint64_t> m_tailWord;
  alignas(64) std::atomic<uint64_t> m_inFlight;
  // The in-flight word changes with every job started and finished; what
  // every recording call reads stays off its line.
  alignas(64) CommandNode* m_nodeBase;
  // A destroy claims the slot by compare-exchange, so two destroys, or a
  // recording after destroy, cannot hand the head node back twice.
  std::atomic<uint32_t> m_slotState;
  // A node kept back so that a wait finds one when the pool is empty; the
  // run of the wait that used it refills it from the nodes it hands back,
  // before its caller is released. Atomic:
  // the one semaphore that serialises waits also blocks them, so a second
  // waiter can be let in while the first has yet to refill the spare.
  std::atomic<uint16_t> m_spare;
};
static_assert(sizeof(JobSequence) <= kSequenceBytes);

// Sequence i of an array laid out at kSequenceBytes strides.
inline JobSequence* sequenceAt(JobSequence* array, uint32_t i) {
  return reinterpret_cast<JobSequence*>(reinterpret_cast<uint8_t*>(array) +
                                        size_t{i} * kSequenceBytes);
}

}  // namespace taskloom
