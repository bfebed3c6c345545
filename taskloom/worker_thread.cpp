/*
 * Starts and joins a kernel thread described by a WorkerThread record. start fills the record and
 * passes it to the trampoline, which stores it in a thread-local before calling the entry, so
 * currentWorkerThread works from the entry's first line. The record must stay in place while the
 * thread runs.
 */
#include "taskloom/worker_thread.h"

#include <cstring>

#include "platform/kernel_services.h"

namespace taskloom {

namespace {

thread_local WorkerThread* t_current = nullptr;

void* threadTrampoline(void* raw) {
  auto* record = static_cast<WorkerThread*>(raw);
  t_current = record;
  record->entry(record->argument);
  return nullptr;
}

}  // namespace

WorkerThread* currentWorkerThread() { return t_current; }

int32_t WorkerThread::start(Entry function, void* arg, int32_t threadPriority,
                            int32_t stackBytes, int32_t affinity, const char* threadName) {
  platform::OsThreadAttr attr;
  platform::osThreadAttrInit(&attr);
  platform::osThreadAttrSetInheritSched(&attr, 0);
  platform::osThreadAttrSetSchedParam(&attr, threadPriority);
  platform::osThreadAttrSetStackSize(&attr, static_cast<uint64_t>(stackBytes));
  platform::osThreadAttrSetAffinityMask(&attr, static_cast<uint32_t>(affinity));
  name[0] = 0;
  if (threadName) {
    // Keeps at most 31 characters, leaving one byte for the terminator.
    const size_t n = strnlen(threadName, sizeof name - 1);
    std::memcpy(name, threadName, n);
    name[n] = 0;
  }
  entry = function;
  argument = arg;
  priority = threadPriority;
  stackSize = stackBytes;
  affinityMask = affinity;
  handle = 0;
  int32_t status = platform::osThreadCreate(&handle, &attr, threadTrampoline, this, threadName);
  // A failed create may not leave a handle behind, or join would wait for a thread that does not
  // exist.
  if (status != 0) handle = 0;
  platform::osThreadAttrDestroy(&attr);
  return status;
}

void WorkerThread::join() {
  if (handle) platform::osThreadJoin(handle, nullptr);
  handle = 0;
}

}  // namespace taskloom
