// Worker threads and job scheduling.
//
// Each worker takes job pieces from the two run queues, high priority first.
// An idle worker may spin for the configured time while pieces are about to
// arrive, then takes a sleep permit and sleeps on the worker semaphore; the
// code that schedules a batch wakes as many permit holders as there are
// pieces. Workers beyond the permits (the active count) never sleep.
#pragma once

#include <cstdint>

#include "taskloom/manager_core.h"

namespace taskloom {

// Validates the configuration (null = defaults), creates the worker
// semaphore and starts the threads; the core's state must already be
// running. On a failed thread start the threads already started are stopped
// and joined and the kernel's status is returned.
uint32_t startWorkers(ManagerCore* core, uint32_t threads, const ThreadConfig* config);
// Stops every worker (a piece being run finishes first), joins them and
// deletes the worker semaphore. Queued pieces are left in the queues.
void stopWorkers(ManagerCore* core);

void* workerEntry(void* core);
void workerLoop(ManagerCore* core);
bool runOnePiece(ManagerCore* core);
// Pushes the batch first..last (linked through their queue links) to the
// queue of that priority and wakes sleepers for pieces pieces.
void scheduleBatch(ManagerCore* core, CommandNode* first, CommandNode* last, uint64_t pieces,
                   uint16_t priority);

// True when the calling thread is one of this manager's workers.
bool onWorkerOf(const ManagerCore* core);
uint32_t setActiveWorkerCount(ManagerCore* core, uint32_t count);

// Reports a job of pieces pieces whose last piece has finished to the
// sequence of that index (none for -1).
void jobFinished(ManagerCore* core, int16_t sequenceIndex, uint32_t pieces);

}  // namespace taskloom
