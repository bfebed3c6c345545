// The record that holds all of a manager's state, carved into the caller's
// memory block right after the 16-byte block header.
#pragma once

#include <atomic>
#include <cstdint>

#include "taskloom/command_node.h"
#include "taskloom/counting_semaphore.h"
#include "taskloom/taskloom.h"
#include "taskloom/worker_thread.h"

namespace taskloom {

class JobSequence;

inline constexpr uint32_t kMaxSequences = 32;
inline constexpr uint32_t kMaxThreads = 6;

enum ManagerState : uint32_t {
  kManagerStopped = 0,
  kManagerRunning = 1,
  kManagerStopping = 2,
};

struct ManagerCore {
  ManagerCore();

  // Carves the block (header and core already written), sets up the pool,
  // queues, sequences, dispatchers and semaphores, and starts the workers.
  // A failure undoes what had been started.
  // With GPU sequences it also validates the event thread's settings,
  // starts the completion-event monitor and maps one compute queue per bit
  // of the queue mask.
  uint32_t initialize(uint8_t* block, uint64_t blockSize, uint32_t threads,
                      uint32_t cpuCount, const ThreadConfig* config, uint32_t gpuCount = 0,
                      uint64_t gpuQueueMask = 0);
  // Stops and joins the workers, deletes the semaphores and returns the
  // sequences' head nodes; queued pieces are dropped. With GPU sequences it
  // first lets the GPU finish what was submitted (a bounded wait), then
  // stops the event thread and unmaps the queues, so that nothing writes
  // into the block afterwards.
  void shutdown();
  SequenceDispatcher* getDispatcher(uint16_t priority);
  SequenceDispatcher* getDispatcherB(uint16_t priority);
  uint32_t setActiveWorkerCount(uint32_t count);

  std::atomic<uint32_t> state;
  WorkerThread* workers;
  RunQueue* normalQueue;
  RunQueue* highQueue;
  NodePool* pool;
  SequenceDispatcher* dispatchers;   // priority 0, priority 1
  SequenceDispatcher* dispatchersB;  // the same again
  uint32_t nodeCount;
  CommandNode* nodeBase;
  std::atomic<uint32_t> cpuFreeMask;  // bit i set = slot i free
  std::atomic<uint32_t> gpuFreeMask;
  JobSequence* cpuSequences;
  JobSequence* gpuSequences;
  int32_t threadCount;
  uint32_t cpuSequenceCount;
  uint32_t gpuSequenceCount;
  // Kept beside the counts rather than after the pending-piece count: it fills
  // what would otherwise be padding and holds the record at 720 bytes.
  uint32_t spinMicroseconds;
  // High half: sleep permits left (signed); low half: bit i while worker i
  // holds a permit (sleeps or is about to).
  std::atomic<uint64_t> workerWord;
  // Pieces recorded into sequences and not yet pushed to a run queue (read as
  // signed: a scheduler may subtract before the recorder has added).
  std::atomic<uint64_t> pendingPieces;
  CountingSemaphore sequenceSemaphores[kMaxSequences];
  CountingSemaphore workerSemaphore;
  uint64_t* sideSlots;  // one per command node: a job's tag, a waiter's thread id
  uint64_t queueMask;
  // GPU side: the completion-event monitor, ring buffers, read pointers,
  // completion labels and the copy shader's register block.
  void* eventMonitor;
  uint8_t* rings;
  uint32_t* readPointers;
  uint64_t* labels;
  void* copyShader;
  uint32_t objectId;
  uint16_t managerId;

  RunQueue* queueFor(uint16_t priority) const { return priority ? highQueue : normalQueue; }
  uint16_t nodeIndex(const CommandNode* node) const {
    return static_cast<uint16_t>(node - nodeBase);
  }
};
static_assert(sizeof(ManagerCore) == 720);

}  // namespace taskloom
