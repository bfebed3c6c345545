// The console's POSIX lock layer as libmien calls it: lock and unlock of a
// mutex record that the caller creates and owns.
//
// This host stand-in builds the record on std::mutex, so ThreadSanitizer sees
// every hand-over. Its functions carry their own names so they never clash
// with the host C library's pthread functions. Besides the two calls it offers
// failure injection for tests (fail the k-th lock or unlock), kept in the
// `pxStandIn` functions at the end.
#pragma once

#include <cstdint>
#include <mutex>

// In the global namespace: the C header of libmien forward-declares it.
struct PxMutex {
  std::mutex native;
};

namespace platform {

// Error numbers the calls return (0 is success), as the POSIX layer's own.
inline constexpr int32_t kPxErrorInvalid = 22;     // null mutex
inline constexpr int32_t kPxErrorBusy = 16;        // injected lock failure
inline constexpr int32_t kPxErrorNotOwner = 1;     // injected unlock failure

// Blocks until the mutex is held. A failed lock does not hold it.
int32_t pxMutexLock(PxMutex* mutex);
// Releases the mutex. A failed unlock leaves it released, as an
// error-checking mutex reports a fault after the fact: the caller must not
// unlock again.
int32_t pxMutexUnlock(PxMutex* mutex);

// ---- Stand-in controls for tests ---------------------------------------------

// Makes the lock (or unlock) call numbered skip (0 = the next one), counted
// over every mutex, fail with status; later calls succeed again. A negative
// skip cancels the plan.
void pxStandInFailLock(int32_t skip, int32_t status = kPxErrorBusy);
void pxStandInFailUnlock(int32_t skip, int32_t status = kPxErrorNotOwner);
void pxStandInClearFailures();
// Calls of each kind since the process started (successful or not).
uint64_t pxStandInLockCalls();
uint64_t pxStandInUnlockCalls();

}  // namespace platform
