/*
 * Puts a manager's record into its stopped state before initialize carves the block: pointers are
 * null, counts are zero and both free masks are empty, so no sequence slot is marked free.
 */
#include "taskloom/manager_core.h"

#include "taskloom/workers.h"

namespace taskloom {

ManagerCore::ManagerCore()
    : workers(nullptr),
      normalQueue(nullptr),
      highQueue(nullptr),
      pool(nullptr),
      dispatchers(nullptr),
      dispatchersB(nullptr),
      nodeCount(0),
      nodeBase(nullptr),
      cpuSequences(nullptr),
      gpuSequences(nullptr),
      threadCount(0),
      cpuSequenceCount(0),
      gpuSequenceCount(0),
      spinMicroseconds(0),
      sideSlots(nullptr),
      queueMask(0),
      eventMonitor(nullptr),
      rings(nullptr),
      readPointers(nullptr),
      labels(nullptr),
      copyShader(nullptr),
      objectId(0),
      managerId(0) {
  state.store(kManagerStopped);
  cpuFreeMask.store(0);
  gpuFreeMask.store(0);
  workerWord.store(0);
  pendingPieces.store(0);
  // Creates no kernel semaphore; initialize does that for the sequences it sets up.
  for (CountingSemaphore& s : sequenceSemaphores) s.reset(0, 0);
  workerSemaphore.reset(0, 0);
}

}  // namespace taskloom
