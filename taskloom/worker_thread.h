// Threads of the job manager: a record with start and join, and a trampoline
// that publishes the record in a thread-local variable so scheduling code can
// tell whether it runs on one of a manager's workers.
#pragma once

#include <cstdint>

namespace taskloom {

struct WorkerThread {
  using Entry = void* (*)(void* argument);

  uint64_t handle;  // 0 when no thread runs
  Entry entry;
  void* argument;
  char name[32];
  int32_t priority;
  int32_t stackSize;
  int32_t affinityMask;

  // Returns the kernel's status; on failure no thread runs (handle 0).
  int32_t start(Entry function, void* arg, int32_t threadPriority, int32_t stackBytes,
                int32_t affinity, const char* threadName);
  void join();
  void clear() { handle = 0; }
};
static_assert(sizeof(WorkerThread) == 72);

// The running thread's record; null in threads the library did not start.
WorkerThread* currentWorkerThread();

}  // namespace taskloom
