#include <cstdio>
#include <new>

#include "taskloom/job_sequence.h"
#include "taskloom/manager_core.h"
#include "taskloom/memory_block.h"
#include "taskloom/workers.h"

namespace taskloom {

namespace {

void destroySequenceSemaphores(ManagerCore* core) {
  for (CountingSemaphore& s : core->sequenceSemaphores) s.destroy();
}

}  // namespace

uint32_t ManagerCore::initialize(uint8_t* block, uint64_t blockSize, uint32_t threads,
                                 uint32_t cpuCount, const ThreadConfig* config) {
  if (uint32_t status = carveBlock(this, block, blockSize, threads, cpuCount)) return status;

  const uint16_t poolCount = uint16_t(nodeCount - cpuCount);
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
  for (uint32_t i = 0; i < threads; ++i) new (workers + i) WorkerThread{};

  // Shifted in 64 bits: a 32-bit shift by 32 is undefined (0 on x86).
  cpuFreeMask.store(uint32_t((uint64_t{1} << cpuCount) - 1));
  gpuFreeMask.store(0);
  for (uint16_t priority = 0; priority < 2; ++priority) {
    new (dispatchers + priority)
        SequenceDispatcher(this, cpuSequences, nullptr, priority, cpuCount, 0);
    new (dispatchersB + priority)
        SequenceDispatcher(this, cpuSequences, nullptr, priority, cpuCount, 0);
  }
  for (uint32_t i = 0; i < cpuCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "TaskloomSequenceSema%02u", i);
    if (int32_t status = sequenceSemaphores[i].create(1, 1, name)) {
      destroySequenceSemaphores(this);
      return uint32_t(status);
    }
  }
  cpuSequenceCount = cpuCount;
  gpuSequenceCount = 0;
  queueMask = 0;
  state.store(kManagerRunning);
  if (uint32_t status = startWorkers(this, threads, config)) {
    destroySequenceSemaphores(this);
    cpuFreeMask.store(0);
    state.store(kManagerStopped);
    return status;
  }
  return 0;
}

void ManagerCore::shutdown() {
  stopWorkers(this);
  destroySequenceSemaphores(this);
  for (uint32_t i = 0; i < cpuSequenceCount; ++i) {
    JobSequence* s = sequenceAt(cpuSequences, i);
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
  return taskloom::setActiveWorkerCount(this, count);
}

}  // namespace taskloom
