/*
 * Brings a manager up inside the caller's memory block and takes it down again. Initialize carves
 * the block, builds the pool, queues and sequences, starts the GPU side if asked, then creates the
 * semaphores and starts the workers; a step that fails undoes the started ones before it. Shutdown
 * stops the workers first and the GPU second, and only then gives up semaphores and nodes. The GPU
 * helpers rely on gpuSequenceCount and queueMask being set before they are called.
 */
#include <cstdio>
#include <new>
#include <thread>

#include "platform/kernel_services.h"

#include "taskloom/compute_event_monitor.h"
#include "taskloom/compute_queue.h"
#include "taskloom/job_sequence.h"
#include "taskloom/manager_core.h"
#include "taskloom/memory_block.h"
#include "taskloom/workers.h"

namespace taskloom {

namespace {

constexpr int32_t kDefaultGpuThreadPriority = 256;
constexpr int32_t kDefaultGpuThreadAffinity = 0x7F;
// How long shutdown lets the GPU finish submitted work.
constexpr uint64_t kGpuDrainMicroseconds = 2000000;

void destroySequenceSemaphores(ManagerCore* core) {
  for (CountingSemaphore& s : core->sequenceSemaphores) s.destroy();
}

// Counts mask bits only while GPU sequences exist, so stopGpu does nothing on a CPU-only manager
// or after a failed GPU start.
uint32_t gpuQueueCount(const ManagerCore* core) {
  return core->gpuSequenceCount ? uint32_t(__builtin_popcountll(core->queueMask)) : 0;
}

ComputeEventMonitor* monitorOf(ManagerCore* core) {
  return static_cast<ComputeEventMonitor*>(core->eventMonitor);
}

void unmapQueues(ManagerCore* core, uint32_t count) {
  for (uint32_t j = 0; j < count; ++j) sequenceAt(core->gpuSequences, j)->computeQueue().unmap();
}

// Waits, bounded, until the GPU has executed everything rung on every queue,
// label releases included.
void drainLabels(ManagerCore* core, uint32_t count) {
  const uint64_t frequency = platform::osGetTimeCounterFrequency();
  // One deadline covers all queues together. At 100 MHz this is 100 ticks per microsecond times
  // 2000000, or two seconds in all.
  const uint64_t deadline =
      platform::osReadTimeCounter() + frequency / 1000000 * kGpuDrainMicroseconds;
  for (uint32_t j = 0; j < count; ++j) {
    ComputeQueue& q = sequenceAt(core->gpuSequences, j)->computeQueue();
    while (q.mapped() && !q.idle() && platform::osReadTimeCounter() < deadline) {
      std::this_thread::yield();
    }
  }
}

// Starts the monitor and maps GPU sequence j's queue on the j-th set bit of
// the mask; a failure undoes both.
uint32_t startGpu(ManagerCore* core, uint32_t gpuCount, const ThreadConfig* config) {
  int32_t priority = kDefaultGpuThreadPriority;
  int32_t affinity = kDefaultGpuThreadAffinity;
  // Bit 0 of the flags opts in to the caller's settings; without it the GPU thread fields are
  // neither checked nor used.
  if (config && (config->flags & 1)) {
    if (config->gpuThreadAffinity < 1 || config->gpuThreadAffinity > 0x7F ||
        config->gpuThreadPriority < 256 || config->gpuThreadPriority > 767) {
      return TASKLOOM_ERROR_INVALID_CONFIG;
    }
    priority = int32_t(config->gpuThreadPriority);
    affinity = int32_t(config->gpuThreadAffinity);
  }
  ComputeEventMonitor* monitor = new (core->eventMonitor) ComputeEventMonitor;
  // The monitor has one last-seen slot per handed-out GPU sequence.
  if (uint32_t status = monitor->start(core->gpuSequences, gpuCount, core->queueMask,
                                       core->labels, priority, affinity)) {
    return status;
  }
  uint32_t j = 0;
  // The quotient and remainder by 8 address the queue: bit 19 maps as (2, 3). Since j moves only
  // on set bits, a mask of 0b1010 gives sequence 0 bit 1 and sequence 1 bit 3.
  for (uint32_t bit = 0; bit < 56; ++bit) {
    if (!((core->queueMask >> bit) & 1)) continue;
    ComputeQueue& q = sequenceAt(core->gpuSequences, j)->computeQueue();
    const uint32_t status =
        q.map(bit / 8, bit % 8, core->rings + uint64_t{j} * computeRingSize, computeRingSize,
              core->readPointers + j, core->labels + j, monitor->eventQueue());
    if (status != 0) {
      // Only queues 0 to j - 1 were mapped, so the one that failed is left out.
      unmapQueues(core, j);
      monitor->stop();
      return status;
    }
    ++j;
  }
  return 0;
}

void stopGpu(ManagerCore* core) {
  const uint32_t queues = gpuQueueCount(core);
  if (queues == 0) return;
  // Draining comes before the monitor stops and the queues are unmapped, so submitted work still
  // has both while it finishes.
  drainLabels(core, queues);
  monitorOf(core)->stop();
  unmapQueues(core, queues);
}

}  // namespace

uint32_t ManagerCore::initialize(uint8_t* block, uint64_t blockSize, uint32_t threads,
                                 uint32_t cpuCount, const ThreadConfig* config, uint32_t gpuCount,
                                 uint64_t gpuQueueMask) {
  if (gpuCount == 0) gpuQueueMask = 0;
  if (uint32_t status =
          carveBlock(this, block, blockSize, threads, cpuCount, gpuCount, gpuQueueMask)) {
    return status;
  }
  const uint32_t queues = gpuCount ? uint32_t(__builtin_popcountll(gpuQueueMask)) : 0;

  // The pool takes the front of the node array and the reserves the tail, CPU before GPU. With 100
  // nodes, 2 CPU sequences and 1 GPU sequence, the pool gets 0 to 96 and the reserves are 97, 98
  // and 99.
  const uint16_t poolCount = uint16_t(nodeCount - cpuCount - gpuCount);
  new (pool) NodePool;
  new (normalQueue) RunQueue;
  new (highQueue) RunQueue;
  pool->init(nodeBase, poolCount);
  normalQueue->init(nodeBase);
  highQueue->init(nodeBase);
  for (uint32_t i = 0; i < cpuCount; ++i) {
    CommandNode* reserve = nodeBase + poolCount + i;
    reserve->reset();
    JobSequence* s = new (sequenceAt(cpuSequences, i)) JobSequence(uint16_t(i));
    s->setSpareNode(uint16_t(poolCount + i));
  }
  // One sequence object is built per queue in the mask, but only the first gpuCount of them get a
  // reserve node and can be handed out.
  for (uint32_t j = 0; j < queues; ++j) {
    JobSequence* s = new (sequenceAt(gpuSequences, j)) JobSequence(uint16_t(cpuCount + j));
    if (j < gpuCount) {
      CommandNode* reserve = nodeBase + poolCount + cpuCount + j;
      reserve->reset();
      s->setSpareNode(uint16_t(poolCount + cpuCount + j));
    }
  }
  for (uint32_t i = 0; i < threads; ++i) new (workers + i) WorkerThread{};
  queueMask = gpuQueueMask;
  // Set before startGpu so that later failure paths can find the queues through stopGpu, and
  // cleared again if the start itself fails, since startGpu has then undone its own work.
  gpuSequenceCount = gpuCount;
  if (queues != 0) {
    if (uint32_t status = startGpu(this, gpuCount, config)) {
      gpuSequenceCount = 0;
      return status;
    }
  }

  // Shifted in 64 bits: a 32-bit shift by 32 is undefined (0 on x86).
  cpuFreeMask.store(uint32_t((uint64_t{1} << cpuCount) - 1));
  gpuFreeMask.store(uint32_t((uint64_t{1} << gpuCount) - 1));
  for (uint16_t priority = 0; priority < 2; ++priority) {
    new (dispatchers + priority)
        SequenceDispatcher(this, cpuSequences, gpuSequences, priority, cpuCount, gpuCount);
    new (dispatchersB + priority)
        SequenceDispatcher(this, cpuSequences, gpuSequences, priority, cpuCount, gpuCount);
  }
  for (uint32_t i = 0; i < cpuCount + gpuCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "TaskloomSequenceSema%02u", i);
    if (int32_t status = sequenceSemaphores[i].create(1, 1, name)) {
      destroySequenceSemaphores(this);
      stopGpu(this);
      cpuFreeMask.store(0);
      gpuFreeMask.store(0);
      return uint32_t(status);
    }
  }
  cpuSequenceCount = cpuCount;
  // Running is set before the workers start and taken back if they fail to.
  state.store(kManagerRunning);
  if (uint32_t status = startWorkers(this, threads, config)) {
    destroySequenceSemaphores(this);
    stopGpu(this);
    cpuFreeMask.store(0);
    gpuFreeMask.store(0);
    state.store(kManagerStopped);
    return status;
  }
  return 0;
}

// Workers go first, so that none is still running jobs while the semaphores and head nodes are
// given up.
void ManagerCore::shutdown() {
  stopWorkers(this);
  stopGpu(this);
  destroySequenceSemaphores(this);
  for (uint32_t i = 0; i < cpuSequenceCount + gpuSequenceCount; ++i) {
    // Indices run over CPU sequences and then GPU ones: with two CPU sequences, index 2 is GPU
    // sequence 0.
    JobSequence* s = i < cpuSequenceCount ? sequenceAt(cpuSequences, i)
                                          : sequenceAt(gpuSequences, i - cpuSequenceCount);
    s->releaseHeadNode();
    s->markFree();
  }
  cpuFreeMask.store(0);
  gpuFreeMask.store(0);
  state.store(kManagerStopped);
}

SequenceDispatcher* ManagerCore::getDispatcher(uint16_t priority) {
  return priority <= 1 ? dispatchers + priority : nullptr;
}

SequenceDispatcher* ManagerCore::getDispatcherB(uint16_t priority) {
  return priority <= 1 ? dispatchersB + priority : nullptr;
}

uint32_t ManagerCore::setActiveWorkerCount(uint32_t count) {
  // The qualifier is needed because the member of the same name hides the free function here.
  return taskloom::setActiveWorkerCount(this, count);
}

}  // namespace taskloom
