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
// Finished pieces a worker has run of one job and not yet counted into the
// job's node: consecutive pieces of a job are counted in one atomic add, so
// workers sharing a job do not also share its node's cache line for every
// piece they finish.
struct FinishedPieces {
  CommandNode* node = nullptr;
  uint32_t count = 0;
};
// Runs at most one piece; true if it ran one. Counts the pieces carried in
// `carried` into their job before it runs a piece of another job or finds
// none, and counts a job's last handed-out piece at once.
bool runOnePiece(ManagerCore* core, FinishedPieces* carried);
// Counts the carried pieces into their job, which finishes when they are its
// last.
void countFinishedPieces(ManagerCore* core, FinishedPieces* carried);
// Pushes the batch first..last (linked through their queue links) to the
// queue of that priority and wakes sleepers for pieces pieces.
void scheduleBatch(ManagerCore* core, CommandNode* first, CommandNode* last, uint64_t pieces,
                   uint16_t priority);

// The configured spin time in ticks of the time counter.
uint64_t spinTicksOf(const ManagerCore* core);

// True when the calling thread is one of this manager's workers.
bool onWorkerOf(const ManagerCore* core);
uint32_t setActiveWorkerCount(ManagerCore* core, uint32_t count);

// Reports a job of pieces pieces whose last piece has finished to the
// sequence of that index (none for -1).
void jobFinished(ManagerCore* core, int16_t sequenceIndex, uint32_t pieces);

}  // namespace taskloom
