/*
 * Puts call counting and planned failures in front of a std::mutex. Each call on a non-null mutex
 * goes through plannedFailure first; a failed lock then returns without locking, while unlock
 * releases the mutex whatever the status. The plans are global, so calls on all mutexes use up the
 * same countdown.
 */
#include "platform/posix_mutex.h"

#include <atomic>

namespace platform {
namespace {

struct FailurePlan {
  std::atomic<int32_t> skip{-1};
  std::atomic<int32_t> status{0};
  std::atomic<uint64_t> calls{0};
};
FailurePlan g_lockPlan;
FailurePlan g_unlockPlan;

// Counts the call and returns the status a planned failure asks for, or 0.
int32_t plannedFailure(FailurePlan& plan) {
  plan.calls.fetch_add(1);
  int32_t skip = plan.skip.load();
  while (skip >= 0) {
    // A failed exchange reloads skip and retries, so concurrent calls each take their own step.
    // From skip 2, three calls see 2, 1 and 0; the third returns the status and leaves -1, which
    // means no plan.
    if (plan.skip.compare_exchange_weak(skip, skip - 1)) {
      return skip == 0 ? plan.status.load() : 0;
    }
  }
  return 0;
}

void plan(FailurePlan& p, int32_t skip, int32_t status) {
  // Status is stored first because a non-negative skip arms the plan, and another thread may read
  // status right after.
  p.status.store(status);
  p.skip.store(skip < 0 ? -1 : skip);
}

}  // namespace

int32_t pxMutexLock(PxMutex* mutex) {
  if (!mutex) return kPxErrorInvalid;
  if (int32_t status = plannedFailure(g_lockPlan)) return status;
  mutex->native.lock();
  return 0;
}

int32_t pxMutexUnlock(PxMutex* mutex) {
  if (!mutex) return kPxErrorInvalid;
  int32_t status = plannedFailure(g_unlockPlan);
  mutex->native.unlock();
  return status;
}

void pxStandInFailLock(int32_t skip, int32_t status) { plan(g_lockPlan, skip, status); }
void pxStandInFailUnlock(int32_t skip, int32_t status) { plan(g_unlockPlan, skip, status); }

void pxStandInClearFailures() {
  plan(g_lockPlan, -1, 0);
  plan(g_unlockPlan, -1, 0);
}

uint64_t pxStandInLockCalls() { return g_lockPlan.calls.load(); }
uint64_t pxStandInUnlockCalls() { return g_unlockPlan.calls.load(); }

}  // namespace platform
