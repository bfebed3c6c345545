// A manager in a block of exactly the queried size, for the job manager's
// tests.
#pragma once

#include <cstdlib>
#include <cstring>

#include "platform/kernel_services.h"
#include "taskloom/job_sequence.h"
#include "taskloom/manager_core.h"
#include "taskloom/taskloom.h"
#include "testing/deadline.h"

namespace taskloom {

// A joined thread can linger in the process's task list for a moment.
inline bool threadCountReaches(int32_t expected) {
  return testing_support::eventually(
      [&] { return platform::kernelStandInProcessThreadCount() == expected; });
}

struct TestManager {
  // An uncreated manager with room for the given capacities.
  explicit TestManager(uint32_t threadCount, uint32_t sequenceCount = 4,
                       uint32_t commands = 64, uint32_t barriers = 16, uint32_t waits = 16)
      : threads(threadCount), sequences(sequenceCount) {
    ManagerParams p{0, threads, sequences, 0, commands, barriers, waits, 0, 0};
    size = Taskloom::getRequiredMemorySize(&p);
    block = static_cast<uint8_t*>(std::aligned_alloc(256, (size + 255) & ~uint64_t{255}));
    std::memset(block, 0xCD, size);  // nothing may rely on a zeroed block
  }
  ~TestManager() {
    handle.destroy();
    std::free(block);
  }

  uint32_t create(const ThreadConfig* config = nullptr) {
    return handle.create(block, size, threads, sequences, config);
  }
  ManagerCore* core() const { return handle.attachedCore(); }
  SequenceDispatcher* dispatcher(uint16_t priority = 0) { return handle.getDispatcher(priority); }

  JobSequence* sequence(uint32_t pieces = 32767, uint32_t commands = 1023, uint32_t barriers = 255,
                        uint32_t waits = 63, uint16_t priority = 0, uint64_t tag = 0) {
    JobSequenceBase* s = nullptr;
    if (dispatcher(priority)->createSequence(&s, pieces, commands, barriers, waits, tag) != 0) {
      return nullptr;
    }
    return static_cast<JobSequence*>(s);
  }

  // Nodes the pool can hand out now (drains and restores it; call only
  // while nothing else uses the pool).
  uint32_t freeNodes() {
    NodePool* pool = core()->pool;
    CommandNode* first = nullptr;
    CommandNode* last = nullptr;
    CommandNode* n = nullptr;
    uint32_t count = 0;
    while (pool->pop(&n)) {
      if (last) chainQueueLink(last, pool->indexOf(n));
      else first = n;
      last = n;
      ++count;
    }
    if (first) pool->push(first, last);
    return count;
  }

  uint32_t threads;
  uint32_t sequences;
  uint64_t size = 0;
  uint8_t* block = nullptr;
  Taskloom handle;
};

}  // namespace taskloom
