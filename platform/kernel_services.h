// The console's kernel services as the job manager calls them: counting
// semaphores, threads with priority, stack size, affinity and name, mutexes,
// event-flag groups, event queues with user events, the time counter and the memory-region query.
//
// This host stand-in builds every blocking object on the C++ standard
// library's atomics, mutexes and condition variables, so ThreadSanitizer sees
// every hand-over. A semaphore's tokens are an atomic count: waits that find
// tokens and signals that find nobody blocked take no lock and make no
// system call. Besides the kernel calls it offers a few controls for tests
// (failure injection, semaphore statistics, memory-region overrides), kept in
// the `kernelStandIn` functions at the end.
#pragma once

#include <cstdint>

namespace platform {

// Status values of the kernel calls (0 is success).
inline constexpr int32_t kOsErrorInvalidArgument = static_cast<int32_t>(0x80020016);
inline constexpr int32_t kOsErrorNoMemory = static_cast<int32_t>(0x8002000C);
inline constexpr int32_t kOsErrorAgain = static_cast<int32_t>(0x80020023);
inline constexpr int32_t kOsErrorNotFound = static_cast<int32_t>(0x80020002);
inline constexpr int32_t kOsErrorBusy = static_cast<int32_t>(0x80020010);
inline constexpr int32_t kOsErrorCanceled = static_cast<int32_t>(0x80020055);

// ---- Semaphores --------------------------------------------------------------

using OsSemaphore = uint64_t;  // 0 is never a valid handle

int32_t osSemaphoreCreate(OsSemaphore* handle, const char* name, uint32_t attributes,
                          int32_t initialCount, int32_t maximumCount);
int32_t osSemaphoreDelete(OsSemaphore handle);
// Takes count tokens, blocking while there are fewer; a null time-out waits
// for ever, otherwise kOsErrorAgain after that many microseconds.
int32_t osSemaphoreWait(OsSemaphore handle, int32_t count, const uint32_t* timeoutMicroseconds);
// Adds count tokens (never above the maximum: kOsErrorBusy, nothing added).
int32_t osSemaphoreSignal(OsSemaphore handle, int32_t count);

// ---- Mutexes -----------------------------------------------------------------

struct OsMutexAttr {
  int32_t type;  // 1 plain, 3 recursive
};
using OsMutex = uint64_t;

int32_t osMutexAttrInit(OsMutexAttr* attr);
int32_t osMutexAttrSetType(OsMutexAttr* attr, int32_t type);
int32_t osMutexAttrDestroy(OsMutexAttr* attr);
int32_t osMutexCreate(OsMutex* mutex, const OsMutexAttr* attr, const char* name);
int32_t osMutexDestroy(OsMutex mutex);
int32_t osMutexLock(OsMutex mutex);
int32_t osMutexUnlock(OsMutex mutex);

// ---- Event flags -------------------------------------------------------------

// A group of 64 flag bits that threads set, clear and wait on.
using OsEventFlag = uint64_t;

// Wait modes: exactly one of All (every bit of the pattern set) or Any (at
// least one), and at most one of ClearAll (the whole group is cleared once the
// wait is met) or ClearPattern (only the pattern's bits are).
inline constexpr uint32_t kOsEventFlagWaitAll = 0x01;
inline constexpr uint32_t kOsEventFlagWaitAny = 0x02;
inline constexpr uint32_t kOsEventFlagClearAll = 0x10;
inline constexpr uint32_t kOsEventFlagClearPattern = 0x20;

// The attributes are kept but do not change how the stand-in queues waiters;
// options must be null.
int32_t osEventFlagCreate(OsEventFlag* flag, const char* name, uint32_t attributes,
                          uint64_t initialPattern, const void* options);
// kOsErrorBusy while a thread waits on the group.
int32_t osEventFlagDelete(OsEventFlag flag);
// Sets the bits of pattern and wakes the waiters it satisfies.
int32_t osEventFlagSet(OsEventFlag flag, uint64_t pattern);
// Clears the bits of pattern.
int32_t osEventFlagClear(OsEventFlag flag, uint64_t pattern);
// Blocks until the group meets the pattern in that mode; a null time-out
// waits for ever, otherwise kOsErrorAgain after that many microseconds. The
// result, when asked for, is the group as it was when the wait ended (before
// any clearing). A zero pattern or a bad mode is kOsErrorInvalidArgument;
// kOsErrorCanceled when osEventFlagCancel ended the wait.
int32_t osEventFlagWait(OsEventFlag flag, uint64_t pattern, uint32_t mode, uint64_t* result,
                        const uint32_t* timeoutMicroseconds);
// The wait without blocking: kOsErrorBusy when the pattern is not met.
int32_t osEventFlagPoll(OsEventFlag flag, uint64_t pattern, uint32_t mode, uint64_t* result);
// Sets the group to pattern and ends every wait on it with kOsErrorCanceled;
// *waitingThreads, when asked for, receives how many waits it ended.
int32_t osEventFlagCancel(OsEventFlag flag, uint64_t pattern, int32_t* waitingThreads);

// ---- Threads -----------------------------------------------------------------

inline constexpr int32_t kOsThreadPriorityLowest = 767;
inline constexpr int32_t kOsThreadPriorityHighest = 256;
inline constexpr uint64_t kOsThreadMinimumStack = 16384;

struct OsThreadAttr {
  int32_t inheritSched;  // 0: the attributes' own scheduling parameters apply
  int32_t priority;      // 256 (highest) .. 767 (lowest)
  uint64_t stackSize;
  uint64_t affinityMask;  // bit i = core i of the console
};
using OsThread = uint64_t;
using OsThreadEntry = void* (*)(void* argument);

int32_t osThreadAttrInit(OsThreadAttr* attr);
int32_t osThreadAttrDestroy(OsThreadAttr* attr);
int32_t osThreadAttrSetInheritSched(OsThreadAttr* attr, int32_t inherit);
int32_t osThreadAttrSetSchedParam(OsThreadAttr* attr, int32_t priority);
int32_t osThreadAttrSetStackSize(OsThreadAttr* attr, uint64_t bytes);
int32_t osThreadAttrSetAffinityMask(OsThreadAttr* attr, uint64_t mask);
// Starts a thread; *thread receives its handle. The name is kept whole (up to
// 31 characters) by the kernel even where the host keeps fewer.
int32_t osThreadCreate(OsThread* thread, const OsThreadAttr* attr, OsThreadEntry entry,
                       void* argument, const char* name);
int32_t osThreadJoin(OsThread thread, void** result);
uint32_t osGetCurrentThreadId();

// ---- Time --------------------------------------------------------------------

uint64_t osReadTimeCounter();
uint64_t osGetTimeCounterFrequency();  // ticks per second

// ---- System ------------------------------------------------------------------

// The console's hardware mode, 0 or 1; it does not change while a process runs.
int32_t osGetHardwareMode();

// ---- Event queues ------------------------------------------------------------

inline constexpr int16_t kOsEventFilterUser = -11;

struct OsEvent {
  uint64_t id;
  int16_t filter;
  uint16_t flags;
  uint32_t reserved;
  uint64_t data;
  void* userData;
};
using OsEventQueue = uint64_t;

int32_t osEventQueueCreate(OsEventQueue* queue, const char* name);
int32_t osEventQueueDelete(OsEventQueue queue);
// Registers user event id on the queue (kOsErrorBusy when already there).
int32_t osEventQueueAddUserEvent(OsEventQueue queue, uint64_t id);
int32_t osEventQueueDeleteUserEvent(OsEventQueue queue, uint64_t id);
// Raises a registered user event; one pending raise per id is kept.
int32_t osEventQueueTriggerUserEvent(OsEventQueue queue, uint64_t id, void* userData);
// Waits for up to maxEvents events; a null time-out waits for ever, otherwise
// kOsErrorAgain (with *received 0) after that many microseconds.
int32_t osEventQueueWait(OsEventQueue queue, OsEvent* events, int32_t maxEvents,
                         int32_t* received, const uint32_t* timeoutMicroseconds);
int16_t osEventGetFilter(const OsEvent* event);
uint64_t osEventGetId(const OsEvent* event);
uint64_t osEventGetData(const OsEvent* event);

// ---- Memory regions ----------------------------------------------------------

struct OsMemoryRegionInfo {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  int32_t protection;  // 0x01 CPU read, 0x02 CPU write, 0x10 GPU read, 0x20 GPU write
  int32_t type;        // 0 for ordinary write-back memory
  uint32_t isFlexible;
  uint32_t isDirect;
  uint32_t isStack;
  uint32_t isPooled;
  uint32_t isCommitted;
  uint32_t reserved;
  char name[16];
};
static_assert(sizeof(OsMemoryRegionInfo) == 72);

int32_t osQueryMemoryRegion(const void* address, uint32_t flags, OsMemoryRegionInfo* info);

// ---- Stand-in controls for tests ---------------------------------------------

enum class KernelCall : uint32_t {
  SemaphoreCreate,
  ThreadCreate,      // every thread start, the GPU driver stand-in's queue threads included
  EventQueueCreate,
  Allocation,        // every record a stand-in allocates (kernel objects, driver registrations)
  MutexCreate,
  EventFlagCreate,
  Count,
};

// Makes the call of that kind numbered skip (0 = the next one) fail with
// status; later calls succeed again. A negative skip cancels the plan.
void kernelStandInFailCall(KernelCall call, int32_t skip, int32_t status = kOsErrorNoMemory);
void kernelStandInClearFailures();
// Calls of that kind made since the process started, failed ones included.
uint64_t kernelStandInCallCount(KernelCall call);
// For the platform's other stand-ins: counts one call of that kind and
// returns the status a planned failure asks for, or 0.
int32_t kernelStandInPlannedFailure(KernelCall call);
// Kernel objects (semaphores, mutexes, event flags, threads, event queues)
// alive now.
int32_t kernelStandInLiveObjects();

struct KernelSemaphoreStats {
  uint64_t waits;          // calls of osSemaphoreWait
  uint64_t blockingWaits;  // of those, the ones that had to block
  uint64_t signalled;      // tokens added by osSemaphoreSignal
};
// Statistics of one live semaphore; false for an unknown handle.
bool kernelStandInSemaphoreStats(OsSemaphore handle, KernelSemaphoreStats* stats);
// Tokens held by a live semaphore and threads blocked in it.
bool kernelStandInSemaphoreState(OsSemaphore handle, int32_t* tokens, int32_t* blocked);

// Called on the signalling thread by every osSemaphoreSignal that adds
// tokens: once before they are added (tokensAdded false: no waiter can have
// been released by this call yet) and once at the end, when the woken threads
// may already run. Null removes it. Lets a test act at either moment, or hold
// a thread right after it has released another.
using KernelSignalHook = void (*)(OsSemaphore handle, bool tokensAdded, void* userData);
void kernelStandInSetSignalHook(KernelSignalHook hook, void* userData);

// Bits, attributes and waiting threads of a live event-flag group; false for
// an unknown handle. Null slots are skipped.
bool kernelStandInEventFlagState(OsEventFlag flag, uint64_t* bits, uint32_t* attributes,
                                 int32_t* waiting);

struct KernelThreadRecord {
  int32_t priority;
  uint64_t stackSize;       // as requested
  uint64_t affinityMask;    // as requested (console cores)
  char name[32];
};
bool kernelStandInThreadRecord(OsThread thread, KernelThreadRecord* record);

// Makes osQueryMemoryRegion report the given protection and type for
// addresses in [start, start + size); size 0 removes every override.
void kernelStandInSetMemoryRegion(const void* start, uint64_t size, int32_t protection,
                                  int32_t type, int32_t queryStatus = 0);

// Removes every override that starts at start.
void kernelStandInRemoveMemoryRegion(const void* start);

// Queues a kernel-raised event (not a user event) on an event queue, as a
// device driver does when its interrupts arrive.
int32_t kernelStandInPostEvent(OsEventQueue queue, int16_t filter, uint64_t id, uint64_t data);

// The mode osGetHardwareMode reports from now on (0 until set).
void kernelStandInSetHardwareMode(int32_t mode);

// Threads currently running in this process (for tests that check joins).
int32_t kernelStandInProcessThreadCount();

}  // namespace platform
