/*
 * Implements the console's kernel calls inside a Linux process, on pthreads and the C++
 * synchronization types. A handle is the address of a heap object that starts with a magic word;
 * calls turn it back into a pointer through objectOf, which refuses a wrong kind. Each create call
 * asks plannedFailure for its own status and then again for the allocation, so a test can make
 * either step fail. The kernelStandIn functions at the end arm those failures, read out object
 * state and maintain the region list that osQueryMemoryRegion searches.
 */
#include "platform/kernel_services.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace platform {
namespace {

// ---- Failure injection -------------------------------------------------------

struct FailurePlan {
  // Calls that still succeed before the planned failure; -1 means none is planned.
  std::atomic<int32_t> skip{-1};
  std::atomic<int32_t> status{0};
  // Counts calls whether or not they fail, and is not reset when plans are cleared.
  std::atomic<uint64_t> calls{0};
};
// One plan per kernel call, indexed by the enum value; Count gives the array its size.
FailurePlan g_failures[static_cast<uint32_t>(KernelCall::Count)];
// Raised by newObject and lowered by freeObject, so a test can compare it before and after to find
// objects left undeleted.
std::atomic<int32_t> g_liveObjects{0};

// Counts the call and returns the status a planned failure asks for, or 0.
int32_t plannedFailure(KernelCall call) {
  FailurePlan& plan = g_failures[static_cast<uint32_t>(call)];
  plan.calls.fetch_add(1);
  int32_t skip = plan.skip.load();
  while (skip >= 0) {
    // The exchange gives each concurrent caller its own step of the countdown, so one armed plan
    // fails one call. With skip 2 the first two calls move it to 1 and 0 and succeed; the third
    // sees 0, returns the status and leaves -1.
    if (plan.skip.compare_exchange_weak(skip, skip - 1)) {
      return skip == 0 ? plan.status.load() : 0;
    }
  }
  return 0;
}

// The words differ per kind, so a mutex handle given to a semaphore call is refused.
constexpr uint32_t kSemaphoreMagic = 0x53454D41;
constexpr uint32_t kEventQueueMagic = 0x45565451;
constexpr uint32_t kThreadMagic = 0x54485244;
constexpr uint32_t kMutexMagic = 0x4D555458;
constexpr uint32_t kEventFlagMagic = 0x45564647;

// The object behind a handle, or null when the handle names no live object
// of that kind (each kind starts with its own magic word).
template <typename Object>
Object* objectOf(uint64_t handle) {
  // The handle is dereferenced to read the word, so it must be null or point to readable memory.
  // The magic has to stay the first data member of each kind, or a handle of another kind would be
  // compared at the wrong offset.
  auto* o = reinterpret_cast<Object*>(handle);
  return (o && o->magic == Object::kMagic) ? o : nullptr;
}

// A new kernel object, or null when the allocation fails (planned or not).
template <typename Object>
Object* newObject() {
  if (plannedFailure(KernelCall::Allocation) != 0) return nullptr;
  auto* o = new (std::nothrow) Object;
  if (o) g_liveObjects.fetch_add(1);
  return o;
}

// Takes an object the caller has already looked up. The magic is cleared while the storage is
// still owned, and the count drops to balance newObject.
template <typename Object>
void freeObject(Object* o) {
  o->magic = 0;
  delete o;
  g_liveObjects.fetch_sub(1);
}

// Ends a live object of that kind; its handle is invalid from then on.
template <typename Object>
int32_t deleteObject(uint64_t handle) {
  Object* o = objectOf<Object>(handle);
  if (!o) return kOsErrorInvalidArgument;
  freeObject(o);
  return 0;
}

// The same for an object that threads block in: kOsErrorBusy, and the object
// kept, while any thread is blocked in it.
template <typename Object>
int32_t deleteIdleObject(uint64_t handle) {
  Object* o = objectOf<Object>(handle);
  if (!o) return kOsErrorInvalidArgument;
  {
    // The inner scope ends the lock before the object is freed, because the mutex is a member and
    // must not be destroyed while held. Clearing the magic under the lock makes later lookups fail
    // from that moment.
    std::lock_guard<std::mutex> lock(o->mutex);
    if (o->blocked) return kOsErrorBusy;
    o->magic = 0;
  }
  freeObject(o);
  return 0;
}

// ---- Semaphores --------------------------------------------------------------

// The token count is an atomic that waits and signals change without the
// mutex; the mutex and the condition variable are taken only to block, and
// to wake threads that are blocked. A blocking waiter counts itself (blocked)
// before it looks at the tokens once more, and a signal adds its tokens
// before it looks at blocked, both as sequentially consistent operations:
// either the waiter sees the tokens or the signal sees the waiter.
struct Semaphore {
  static constexpr uint32_t kMagic = kSemaphoreMagic;
  uint32_t magic = kMagic;
  std::mutex mutex;
  std::condition_variable cv;
  // Stays between 0 and maximum: takeTokens never goes below zero and a signal that would pass the
  // maximum is refused.
  std::atomic<int32_t> tokens{0};
  int32_t maximum = 0;
  // Changed with the mutex held, but read without it by signals, hence atomic.
  std::atomic<int32_t> blocked{0};
  // The three counters serve kernelStandInSemaphoreStats: valid wait calls, those that missed the
  // first attempt, and tokens added.
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> blockingWaits{0};
  std::atomic<uint64_t> signalled{0};
};

Semaphore* semaphoreOf(OsSemaphore handle) { return objectOf<Semaphore>(handle); }

// Takes all of count or nothing. With 3 tokens, a request for 2 leaves 1, and a second request for
// 2 fails and leaves that 1 in place. A failed exchange reloads t, so the loop tests the fresh
// value.
bool takeTokens(Semaphore* s, int32_t count) {
  int32_t t = s->tokens.load();
  while (t >= count) {
    if (s->tokens.compare_exchange_weak(t, t - count)) return true;
  }
  return false;
}

// Kept as two atomics; the setter stores the data first and a signal loads the hook first, so a
// signal that sees a newly installed hook also finds its data.
std::atomic<KernelSignalHook> g_signalHook{nullptr};
std::atomic<void*> g_signalHookData{nullptr};

// ---- Event queues ------------------------------------------------------------

constexpr int32_t kEventCapacity = 256;
// Limits the user event ids registered on a queue at one time, not the events pending.
constexpr int32_t kUserEventSlots = 16;

// Pending events form a ring: the live ones are the count entries from first, wrapping at the
// capacity. With first 254 and count 3 they sit in slots 254, 255 and 0, and the next goes to 1. A
// userIds entry means something only while its userUsed flag is set. The mutex guards all of it.
struct EventQueue {
  static constexpr uint32_t kMagic = kEventQueueMagic;
  uint32_t magic = kMagic;
  std::mutex mutex;
  std::condition_variable cv;
  OsEvent pending[kEventCapacity];
  int32_t first = 0;
  int32_t count = 0;
  uint64_t userIds[kUserEventSlots];
  bool userUsed[kUserEventSlots] = {};
};

EventQueue* eventQueueOf(OsEventQueue handle) { return objectOf<EventQueue>(handle); }

// Caller holds the queue's mutex.
bool pushEvent(EventQueue* q, const OsEvent& event) {
  // A full queue refuses the new event and keeps the older ones.
  if (q->count == kEventCapacity) return false;
  q->pending[(q->first + q->count) % kEventCapacity] = event;
  ++q->count;
  q->cv.notify_all();
  return true;
}

// ---- Threads -----------------------------------------------------------------

struct Thread {
  static constexpr uint32_t kMagic = kThreadMagic;
  uint32_t magic = kMagic;
  // Filled by pthread_create and needed again by osThreadJoin.
  pthread_t thread{};
  OsThreadEntry entry = nullptr;
  void* argument = nullptr;
  // Holds what the creator asked for, not what the host granted.
  KernelThreadRecord record{};
};

// Copies at most capacity - 1 characters and terminates the copy.
void copyName(char* to, size_t capacity, const char* from) {
  // The capacity must be at least 1, because the subtraction is unsigned.
  const size_t n = strnlen(from, capacity - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

// First code on the new thread. It names itself from the record, cut to 15 characters because
// pthread_setname_np rejects longer names; an empty name leaves the host's own. The entry's return
// value becomes the result that osThreadJoin hands out.
void* threadStart(void* raw) {
  auto* t = static_cast<Thread*>(raw);
  char hostName[16];  // the host keeps 15 characters
  copyName(hostName, sizeof hostName, t->record.name);
  if (hostName[0]) pthread_setname_np(pthread_self(), hostName);
  return t->entry(t->argument);
}

// Sanitizers need far more stack than the console's threads are given.
uint64_t hostStackSize(uint64_t requested) {
  uint64_t bytes = std::max<uint64_t>(requested, kOsThreadMinimumStack);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VL_SANITIZE)
  // Raises the stack to at least 1 MiB, so the default request of 0x10000 bytes grows sixteenfold
  // in such builds.
  bytes = std::max<uint64_t>(bytes, 1u << 20);
#endif
  return bytes;
}

// Maps console core bits onto the processors this process may use: core i is
// the (i mod n)-th allowed processor.
bool hostAffinity(uint64_t mask, cpu_set_t* set) {
  // A false result is not an error for osThreadCreate, which then starts the thread without a
  // placement.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int cpus[CPU_SETSIZE];
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus[n++] = c;
  }
  // With no allowed processor the modulo below would divide by zero.
  if (n == 0 || mask == 0) return false;
  CPU_ZERO(set);
  for (int bit = 0; bit < 64; ++bit) {
    // Several console cores may share a processor: with processors 2, 5 and 7 allowed, mask 0x9
    // selects bits 0 and 3, and both give processor 2.
    if (mask & (uint64_t{1} << bit)) CPU_SET(cpus[bit % n], set);
  }
  return true;
}

// ---- Memory regions ----------------------------------------------------------

struct RegionOverride {
  uint64_t start = 0;
  uint64_t size = 0;
  int32_t protection = 0;
  int32_t type = 0;
  // When nonzero, a query that hits this region returns it as its error and reports no region.
  int32_t status = 0;
};
// Guards g_regions and g_regionCount together.
std::mutex g_regionMutex;
// GPU memory registers one region per mapped block.
constexpr int32_t kMaxRegions = 64;
// Kept in order of registration, newest last; the query relies on that order.
RegionOverride g_regions[kMaxRegions];
int32_t g_regionCount = 0;

}  // namespace

// ---- Semaphores --------------------------------------------------------------

int32_t osSemaphoreCreate(OsSemaphore* handle, const char*, uint32_t, int32_t initialCount,
                          int32_t maximumCount) {
  // Establishes the token range from the start: 0 <= initial <= maximum, with a maximum of at
  // least 1.
  if (!handle || initialCount < 0 || maximumCount < 1 || initialCount > maximumCount) {
    return kOsErrorInvalidArgument;
  }
  if (int32_t failure = plannedFailure(KernelCall::SemaphoreCreate)) return failure;
  auto* s = newObject<Semaphore>();
  if (!s) return kOsErrorNoMemory;
  // No lock is needed for these stores, since the handle has not been handed out yet.
  s->tokens = initialCount;
  s->maximum = maximumCount;
  *handle = reinterpret_cast<OsSemaphore>(s);
  return 0;
}

int32_t osSemaphoreDelete(OsSemaphore handle) { return deleteIdleObject<Semaphore>(handle); }

int32_t osSemaphoreWait(OsSemaphore handle, int32_t count, const uint32_t* timeoutMicroseconds) {
  Semaphore* s = semaphoreOf(handle);
  if (!s || count < 1) return kOsErrorInvalidArgument;
  s->waits.fetch_add(1);
  // The common case finishes here without touching the mutex.
  if (takeTokens(s, count)) return 0;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->blockingWaits.fetch_add(1);
  // Must come before the tokens are looked at again inside the wait. Counted later, a signal could
  // add tokens, see nobody blocked and skip the wake just as this thread goes to sleep.
  s->blocked.fetch_add(1);
  // The predicate takes the tokens when it succeeds, so a wait that ends with true already owns
  // them and nothing is left to claim.
  auto ready = [&] { return takeTokens(s, count); };
  bool got = true;
  if (timeoutMicroseconds) {
    // The predicate is tested even with a timeout of 0, so tokens that have just arrived are still
    // taken.
    got = s->cv.wait_for(lock, std::chrono::microseconds(*timeoutMicroseconds), ready);
  } else {
    s->cv.wait(lock, ready);
  }
  s->blocked.fetch_sub(1);
  return got ? 0 : kOsErrorAgain;
}

int32_t osSemaphoreSignal(OsSemaphore handle, int32_t count) {
  Semaphore* s = semaphoreOf(handle);
  if (!s || count < 1) return kOsErrorInvalidArgument;
  KernelSignalHook hook = g_signalHook.load();
  // Runs before the tokens are added, with false; the call with true follows a successful signal.
  // A signal refused for exceeding the maximum makes only this first call.
  if (hook) hook(handle, false, g_signalHookData.load());
  int32_t t = s->tokens.load();
  do {
    // Written as a subtraction so that t + count cannot overflow. With maximum 10 and 8 tokens, a
    // count of 3 exceeds the remaining 2 and the call adds nothing.
    if (count > s->maximum - t) return kOsErrorBusy;
  } while (!s->tokens.compare_exchange_weak(t, t + count));
  s->signalled.fetch_add(static_cast<uint64_t>(count));
  // Nobody blocked: the tokens wait for the next waiter, no wake needed.
  if (const int32_t blocked = s->blocked.load()) {
    // A waiter that has counted itself holds this mutex until the condition variable puts it to
    // sleep. Taking the mutex therefore waits out that gap, and the notification cannot fall into
    // it.
    std::lock_guard<std::mutex> lock(s->mutex);
    // Wake only as many threads as there are new tokens.
    if (count >= blocked) {
      s->cv.notify_all();
    } else {
      for (int32_t i = 0; i < count; ++i) s->cv.notify_one();
    }
  }
  // Uses the pointer loaded at the start, so a hook replaced in between still gets its second
  // call.
  if (hook) hook(handle, true, g_signalHookData.load());
  return 0;
}

// ---- Mutexes -----------------------------------------------------------------

namespace {
struct Mutex {
  static constexpr uint32_t kMagic = kMutexMagic;
  uint32_t magic = kMagic;
  bool recursive = false;
  // The owning thread may lock again and must then unlock as many times; other threads wait until
  // the last unlock.
  std::recursive_mutex lock;
};
Mutex* mutexOf(OsMutex handle) { return objectOf<Mutex>(handle); }
}  // namespace

int32_t osMutexAttrInit(OsMutexAttr* attr) {
  if (!attr) return kOsErrorInvalidArgument;
  attr->type = 1;
  return 0;
}

// Accepts 1 to 3; osMutexCreate singles out type 3 as the recursive one.
int32_t osMutexAttrSetType(OsMutexAttr* attr, int32_t type) {
  if (!attr || type < 1 || type > 3) return kOsErrorInvalidArgument;
  attr->type = type;
  return 0;
}

// The attributes own nothing, so there is nothing to release.
int32_t osMutexAttrDestroy(OsMutexAttr* attr) { return attr ? 0 : kOsErrorInvalidArgument; }

int32_t osMutexCreate(OsMutex* mutex, const OsMutexAttr* attr, const char*) {
  if (!mutex) return kOsErrorInvalidArgument;
  if (int32_t failure = plannedFailure(KernelCall::MutexCreate)) return failure;
  auto* m = newObject<Mutex>();
  if (!m) return kOsErrorNoMemory;
  m->recursive = attr && attr->type == 3;
  *mutex = reinterpret_cast<OsMutex>(m);
  return 0;
}

// The mutex must be unlocked and out of use, since destroying a held std::recursive_mutex is
// undefined.
int32_t osMutexDestroy(OsMutex mutex) { return deleteObject<Mutex>(mutex); }

int32_t osMutexLock(OsMutex mutex) {
  Mutex* m = mutexOf(mutex);
  if (!m) return kOsErrorInvalidArgument;
  m->lock.lock();
  return 0;
}

// Must be called by the thread that holds the lock, as std::recursive_mutex requires.
int32_t osMutexUnlock(OsMutex mutex) {
  Mutex* m = mutexOf(mutex);
  if (!m) return kOsErrorInvalidArgument;
  m->lock.unlock();
  return 0;
}

// ---- Event flags -------------------------------------------------------------

namespace {
// Unlike the semaphore, everything here changes only under the mutex, so plain integers suffice,
// blocked included.
struct EventFlag {
  static constexpr uint32_t kMagic = kEventFlagMagic;
  uint32_t magic = kMagic;
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t bits = 0;
  // Stored for kernelStandInEventFlagState to report; waits do not consult it.
  uint32_t attributes = 0;
  int32_t blocked = 0;
  // Advanced by every cancel: a waiter that sees it change was cancelled.
  uint64_t cancelRound = 0;
};
EventFlag* eventFlagOf(OsEventFlag handle) { return objectOf<EventFlag>(handle); }

// Accepts exactly one of the two match bits, at most one of the two clear bits, and no other bit.
bool validWaitMode(uint32_t mode) {
  constexpr uint32_t kMatch = kOsEventFlagWaitAll | kOsEventFlagWaitAny;
  constexpr uint32_t kClear = kOsEventFlagClearAll | kOsEventFlagClearPattern;
  const uint32_t match = mode & kMatch;
  return (mode & ~(kMatch | kClear)) == 0 && match != 0 && match != kMatch &&
         (mode & kClear) != kClear;
}

// Caller holds the group's mutex. When the pattern is met, reports the group
// and then clears it as the mode asks.
bool takeFlags(EventFlag* f, uint64_t pattern, uint32_t mode, uint64_t* result) {
  // With bits 0110 and pattern 0011, waiting for all fails because only 0010 matches, while
  // waiting for any succeeds, reports 0110, and leaves 0100 if the pattern is to be cleared.
  const bool met = (mode & kOsEventFlagWaitAll) ? (f->bits & pattern) == pattern
                                                : (f->bits & pattern) != 0;
  if (!met) return false;
  // Written before the clearing below, so the caller sees the bits that met the wait. An unmet
  // pattern leaves the result untouched.
  if (result) *result = f->bits;
  if (mode & kOsEventFlagClearAll) f->bits = 0;
  if (mode & kOsEventFlagClearPattern) f->bits &= ~pattern;
  return true;
}
}  // namespace

int32_t osEventFlagCreate(OsEventFlag* flag, const char*, uint32_t attributes,
                          uint64_t initialPattern, const void* options) {
  if (!flag || options) return kOsErrorInvalidArgument;
  if (int32_t failure = plannedFailure(KernelCall::EventFlagCreate)) return failure;
  auto* f = newObject<EventFlag>();
  if (!f) return kOsErrorNoMemory;
  f->bits = initialPattern;
  f->attributes = attributes;
  *flag = reinterpret_cast<OsEventFlag>(f);
  return 0;
}

int32_t osEventFlagDelete(OsEventFlag flag) { return deleteIdleObject<EventFlag>(flag); }

int32_t osEventFlagSet(OsEventFlag flag, uint64_t pattern) {
  EventFlag* f = eventFlagOf(flag);
  if (!f) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(f->mutex);
  f->bits |= pattern;
  // Wakes everyone, because waiters may hold different patterns and each must test its own. A
  // waiter that clears bits on success can send the others back to sleep.
  if (f->blocked) f->cv.notify_all();
  return 0;
}

int32_t osEventFlagClear(OsEventFlag flag, uint64_t pattern) {
  EventFlag* f = eventFlagOf(flag);
  if (!f) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(f->mutex);
  // The bits set in pattern are the ones removed. No wake is needed, since removing bits cannot
  // satisfy a waiter.
  f->bits &= ~pattern;
  return 0;
}

int32_t osEventFlagWait(OsEventFlag flag, uint64_t pattern, uint32_t mode, uint64_t* result,
                        const uint32_t* timeoutMicroseconds) {
  EventFlag* f = eventFlagOf(flag);
  // A zero pattern is refused: waiting for all of it would succeed at once, and waiting for any of
  // it would never succeed.
  if (!f || pattern == 0 || !validWaitMode(mode)) return kOsErrorInvalidArgument;
  std::unique_lock<std::mutex> lock(f->mutex);
  // Remembered under the lock, so only cancels that come after this wait began can end it.
  const uint64_t round = f->cancelRound;
  bool met = false;
  auto ready = [&] {
    // Tested before the bits, so a cancelled waiter neither reports nor clears any, even if the
    // pattern set by the cancel would satisfy it.
    if (f->cancelRound != round) return true;
    met = takeFlags(f, pattern, mode, result);
    return met;
  };
  ++f->blocked;
  if (timeoutMicroseconds) {
    // The return value is not needed: met and the cancel round tell success, cancellation and
    // timeout apart.
    f->cv.wait_for(lock, std::chrono::microseconds(*timeoutMicroseconds), ready);
  } else {
    f->cv.wait(lock, ready);
  }
  --f->blocked;
  if (met) return 0;
  return f->cancelRound != round ? kOsErrorCanceled : kOsErrorAgain;
}

int32_t osEventFlagPoll(OsEventFlag flag, uint64_t pattern, uint32_t mode, uint64_t* result) {
  EventFlag* f = eventFlagOf(flag);
  if (!f || pattern == 0 || !validWaitMode(mode)) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(f->mutex);
  // An unmet poll reports kOsErrorBusy, where a wait that times out reports kOsErrorAgain.
  return takeFlags(f, pattern, mode, result) ? 0 : kOsErrorBusy;
}

int32_t osEventFlagCancel(OsEventFlag flag, uint64_t pattern, int32_t* waitingThreads) {
  EventFlag* f = eventFlagOf(flag);
  if (!f) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(f->mutex);
  // Replaces the whole group, where osEventFlagSet only adds bits.
  f->bits = pattern;
  ++f->cancelRound;
  // Exact at this point, because waiters need the mutex held here before they can leave and lower
  // the count.
  if (waitingThreads) *waitingThreads = f->blocked;
  f->cv.notify_all();
  return 0;
}

// ---- Threads -----------------------------------------------------------------

int32_t osThreadAttrInit(OsThreadAttr* attr) {
  if (!attr) return kOsErrorInvalidArgument;
  // The defaults also serve osThreadCreate when it gets no attributes: a 64 KiB stack and console
  // cores 0 to 6.
  attr->inheritSched = 1;
  attr->priority = 700;
  attr->stackSize = 0x10000;
  attr->affinityMask = 0x7F;
  return 0;
}

int32_t osThreadAttrDestroy(OsThreadAttr* attr) { return attr ? 0 : kOsErrorInvalidArgument; }

int32_t osThreadAttrSetInheritSched(OsThreadAttr* attr, int32_t inherit) {
  if (!attr) return kOsErrorInvalidArgument;
  attr->inheritSched = inherit;
  return 0;
}

int32_t osThreadAttrSetSchedParam(OsThreadAttr* attr, int32_t priority) {
  // A smaller number is a higher priority, so the highest priority is the lower bound of the
  // range.
  if (!attr || priority < kOsThreadPriorityHighest || priority > kOsThreadPriorityLowest) {
    return kOsErrorInvalidArgument;
  }
  attr->priority = priority;
  return 0;
}

int32_t osThreadAttrSetStackSize(OsThreadAttr* attr, uint64_t bytes) {
  if (!attr || bytes < kOsThreadMinimumStack) return kOsErrorInvalidArgument;
  attr->stackSize = bytes;
  return 0;
}

int32_t osThreadAttrSetAffinityMask(OsThreadAttr* attr, uint64_t mask) {
  // An empty mask would leave the thread no core to run on.
  if (!attr || mask == 0) return kOsErrorInvalidArgument;
  attr->affinityMask = mask;
  return 0;
}

int32_t osThreadCreate(OsThread* thread, const OsThreadAttr* attr, OsThreadEntry entry,
                       void* argument, const char* name) {
  if (!thread || !entry) return kOsErrorInvalidArgument;
  if (int32_t failure = plannedFailure(KernelCall::ThreadCreate)) return failure;
  OsThreadAttr defaults;
  osThreadAttrInit(&defaults);
  if (!attr) attr = &defaults;
  auto* t = newObject<Thread>();
  if (!t) return kOsErrorNoMemory;
  t->entry = entry;
  t->argument = argument;
  // The priority is only recorded; the host thread receives the stack size and the affinity.
  t->record.priority = attr->priority;
  t->record.stackSize = attr->stackSize;
  t->record.affinityMask = attr->affinityMask;
  if (name) copyName(t->record.name, sizeof t->record.name, name);

  pthread_attr_t host;
  pthread_attr_init(&host);
  pthread_attr_setstacksize(&host, hostStackSize(attr->stackSize));
  cpu_set_t cpus;
  bool pinned = hostAffinity(attr->affinityMask, &cpus) &&
                pthread_attr_setaffinity_np(&host, sizeof cpus, &cpus) == 0;
  // The object must be complete by now, as the new thread may read it before this call returns.
  // The caller's handle is written only afterwards, so the entry function cannot count on finding
  // it there.
  int rc = pthread_create(&t->thread, &host, threadStart, t);
  if (rc != 0 && pinned) {
    // The host may refuse the placement (a restricted container); the
    // console's affinity is a hint here, so start the thread unpinned.
    pthread_attr_destroy(&host);
    pthread_attr_init(&host);
    pthread_attr_setstacksize(&host, hostStackSize(attr->stackSize));
    rc = pthread_create(&t->thread, &host, threadStart, t);
  }
  pthread_attr_destroy(&host);
  if (rc != 0) {
    // No thread was started, so nothing else refers to the object.
    freeObject(t);
    return rc == EAGAIN ? kOsErrorAgain : kOsErrorNoMemory;
  }
  *thread = reinterpret_cast<OsThread>(t);
  return 0;
}

int32_t osThreadJoin(OsThread thread, void** result) {
  Thread* t = objectOf<Thread>(thread);
  if (!t) return kOsErrorInvalidArgument;
  void* value = nullptr;
  // A failed join keeps the object, and the handle stays usable.
  if (pthread_join(t->thread, &value) != 0) return kOsErrorInvalidArgument;
  if (result) *result = value;
  // A started thread's object is released only here, so a thread that is never joined stays in the
  // live-object count. The handle must not be used after this.
  freeObject(t);
  return 0;
}

uint32_t osGetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// ---- Time --------------------------------------------------------------------

uint64_t osReadTimeCounter() {
  // Counts nanoseconds of a clock that never runs backwards, matching the frequency reported
  // below: a difference of 2,500,000,000 is 2.5 seconds.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t osGetTimeCounterFrequency() { return 1000000000u; }

// ---- System ------------------------------------------------------------------

namespace {
std::atomic<int32_t> g_hardwareMode{0};
}

int32_t osGetHardwareMode() { return g_hardwareMode.load(); }

// ---- Event queues ------------------------------------------------------------

int32_t osEventQueueCreate(OsEventQueue* queue, const char*) {
  if (!queue) return kOsErrorInvalidArgument;
  if (int32_t failure = plannedFailure(KernelCall::EventQueueCreate)) return failure;
  auto* q = newObject<EventQueue>();
  if (!q) return kOsErrorNoMemory;
  *queue = reinterpret_cast<OsEventQueue>(q);
  return 0;
}

// Waits on the queue must have ended first, because the mutex and condition variable they use are
// destroyed with it.
int32_t osEventQueueDelete(OsEventQueue queue) { return deleteObject<EventQueue>(queue); }

int32_t osEventQueueAddUserEvent(OsEventQueue queue, uint64_t id) {
  EventQueue* q = eventQueueOf(queue);
  if (!q) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(q->mutex);
  int32_t freeSlot = -1;
  for (int32_t i = 0; i < kUserEventSlots; ++i) {
    // The search goes on after a free slot is found, since the same id may be registered in a
    // later one.
    if (q->userUsed[i] && q->userIds[i] == id) return kOsErrorBusy;
    if (!q->userUsed[i] && freeSlot < 0) freeSlot = i;
  }
  if (freeSlot < 0) return kOsErrorNoMemory;
  q->userUsed[freeSlot] = true;
  q->userIds[freeSlot] = id;
  return 0;
}

int32_t osEventQueueDeleteUserEvent(OsEventQueue queue, uint64_t id) {
  EventQueue* q = eventQueueOf(queue);
  if (!q) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(q->mutex);
  for (int32_t i = 0; i < kUserEventSlots; ++i) {
    if (q->userUsed[i] && q->userIds[i] == id) {
      // Frees the slot only; an event of this id that is already pending can still be received.
      q->userUsed[i] = false;
      return 0;
    }
  }
  return kOsErrorNotFound;
}

int32_t osEventQueueTriggerUserEvent(OsEventQueue queue, uint64_t id, void* userData) {
  EventQueue* q = eventQueueOf(queue);
  if (!q) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(q->mutex);
  bool registered = false;
  for (int32_t i = 0; i < kUserEventSlots; ++i) {
    registered = registered || (q->userUsed[i] && q->userIds[i] == id);
  }
  if (!registered) return kOsErrorNotFound;
  for (int32_t i = 0; i < q->count; ++i) {
    const OsEvent& e = q->pending[(q->first + i) % kEventCapacity];
    // Triggers merge while one is pending: a second trigger succeeds, adds no event, and the first
    // one's userData is what the receiver gets.
    if (e.filter == kOsEventFilterUser && e.id == id) return 0;  // already raised
  }
  OsEvent event{};
  event.id = id;
  event.filter = kOsEventFilterUser;
  event.userData = userData;
  return pushEvent(q, event) ? 0 : kOsErrorBusy;
}

int32_t osEventQueueWait(OsEventQueue queue, OsEvent* events, int32_t maxEvents,
                         int32_t* received, const uint32_t* timeoutMicroseconds) {
  EventQueue* q = eventQueueOf(queue);
  if (!q || !events || maxEvents < 1 || !received) return kOsErrorInvalidArgument;
  *received = 0;
  std::unique_lock<std::mutex> lock(q->mutex);
  auto ready = [&] { return q->count > 0; };
  if (timeoutMicroseconds) {
    // On a timeout the received count stays at the 0 stored above.
    if (!q->cv.wait_for(lock, std::chrono::microseconds(*timeoutMicroseconds), ready)) {
      return kOsErrorAgain;
    }
  } else {
    q->cv.wait(lock, ready);
  }
  int32_t n = std::min(maxEvents, q->count);
  // Copies the oldest events first and then advances the ring. With first 254, count 5 and room
  // for 3, slots 254, 255 and 0 are copied, first becomes 1 and 2 events remain.
  for (int32_t i = 0; i < n; ++i) events[i] = q->pending[(q->first + i) % kEventCapacity];
  q->first = (q->first + n) % kEventCapacity;
  q->count -= n;
  *received = n;
  return 0;
}

// The three accessors accept null and answer 0 for it.
int16_t osEventGetFilter(const OsEvent* event) { return event ? event->filter : 0; }
uint64_t osEventGetId(const OsEvent* event) { return event ? event->id : 0; }
uint64_t osEventGetData(const OsEvent* event) { return event ? event->data : 0; }

// ---- Memory regions ----------------------------------------------------------

int32_t osQueryMemoryRegion(const void* address, uint32_t, OsMemoryRegionInfo* info) {
  if (!info) return kOsErrorInvalidArgument;
  // Cleared up front, so a region registered with an error status leaves zeros and no stale data.
  std::memset(info, 0, sizeof *info);
  const uint64_t a = reinterpret_cast<uint64_t>(address);
  {
    std::lock_guard<std::mutex> lock(g_regionMutex);
    // The latest override of an address wins.
    for (int32_t i = g_regionCount - 1; i >= 0; --i) {
      const RegionOverride& r = g_regions[i];
      // Compares the offset, so a region near the top of the address range cannot overflow the
      // sum.
      if (a >= r.start && a - r.start < r.size) {
        if (r.status) return r.status;
        info->start = r.start;
        info->end = r.start + r.size;
        info->protection = r.protection;
        info->type = r.type;
        info->isCommitted = 1;
        return 0;
      }
    }
  }
  // Everything else is ordinary memory for the CPU only; memory the GPU may
  // use is mapped through platform/gpu_memory.h, which registers its regions.
  info->start = a & ~uint64_t{0x3FFF};
  // Reports the 16 KiB unit around the address: 0x12345 gives 0x10000 to 0x14000.
  info->end = info->start + 0x4000;
  info->protection = 0x03;
  info->type = 0;
  info->isCommitted = 1;
  return 0;
}

// ---- Stand-in controls -------------------------------------------------------

void kernelStandInFailCall(KernelCall call, int32_t skip, int32_t status) {
  FailurePlan& plan = g_failures[static_cast<uint32_t>(call)];
  // The status goes in before the countdown is armed, so a call that reaches the failure finds the
  // matching status. A skip of 0 fails the very next call, and a negative one disarms the plan.
  plan.status.store(status);
  plan.skip.store(skip < 0 ? -1 : skip);
}

void kernelStandInClearFailures() {
  for (FailurePlan& plan : g_failures) plan.skip.store(-1);
}

uint64_t kernelStandInCallCount(KernelCall call) {
  return g_failures[static_cast<uint32_t>(call)].calls.load();
}

// Lets code outside this unit take part in the same plans; each use counts as a call and consumes
// a step.
int32_t kernelStandInPlannedFailure(KernelCall call) { return plannedFailure(call); }

int32_t kernelStandInLiveObjects() { return g_liveObjects.load(); }

bool kernelStandInSemaphoreStats(OsSemaphore handle, KernelSemaphoreStats* stats) {
  Semaphore* s = semaphoreOf(handle);
  if (!s || !stats) return false;
  // The counters are loaded one by one, so the values may not belong to the same instant while
  // threads still use the semaphore.
  stats->waits = s->waits.load();
  stats->blockingWaits = s->blockingWaits.load();
  stats->signalled = s->signalled.load();
  return true;
}

bool kernelStandInSemaphoreState(OsSemaphore handle, int32_t* tokens, int32_t* blocked) {
  Semaphore* s = semaphoreOf(handle);
  if (!s) return false;
  // Either output may be null when the caller needs only the other.
  if (tokens) *tokens = s->tokens.load();
  if (blocked) *blocked = s->blocked.load();
  return true;
}

void kernelStandInSetSignalHook(KernelSignalHook hook, void* userData) {
  // Stored before the hook, the reverse of the order in which a signal loads them.
  g_signalHookData.store(userData);
  g_signalHook.store(hook);
}

bool kernelStandInEventFlagState(OsEventFlag flag, uint64_t* bits, uint32_t* attributes,
                                 int32_t* waiting) {
  EventFlag* f = eventFlagOf(flag);
  if (!f) return false;
  std::lock_guard<std::mutex> lock(f->mutex);
  if (bits) *bits = f->bits;
  if (attributes) *attributes = f->attributes;
  if (waiting) *waiting = f->blocked;
  return true;
}

bool kernelStandInThreadRecord(OsThread thread, KernelThreadRecord* record) {
  Thread* t = objectOf<Thread>(thread);
  if (!t || !record) return false;
  *record = t->record;
  return true;
}

void kernelStandInSetMemoryRegion(const void* start, uint64_t size, int32_t protection,
                                  int32_t type, int32_t queryStatus) {
  std::lock_guard<std::mutex> lock(g_regionMutex);
  // A size of zero is the request to forget all regions, those of mapped GPU blocks included.
  if (size == 0) {
    g_regionCount = 0;
    return;
  }
  if (g_regionCount == kMaxRegions) return;
  g_regions[g_regionCount++] = {reinterpret_cast<uint64_t>(start), size, protection, type,
                                queryStatus};
}

void kernelStandInRemoveMemoryRegion(const void* start) {
  std::lock_guard<std::mutex> lock(g_regionMutex);
  for (int32_t i = g_regionCount - 1; i >= 0; --i) {
    if (g_regions[i].start != reinterpret_cast<uint64_t>(start)) continue;
    // Shifts the later entries down instead of swapping in the last one, because the query needs
    // the newest last. Scanning from the end means only entries already examined move, so each
    // region with this start is removed.
    for (int32_t j = i + 1; j < g_regionCount; ++j) g_regions[j - 1] = g_regions[j];
    --g_regionCount;
  }
}

int32_t kernelStandInPostEvent(OsEventQueue queue, int16_t filter, uint64_t id, uint64_t data) {
  EventQueue* q = eventQueueOf(queue);
  // User events must go through osEventQueueTriggerUserEvent, which checks registration and merges
  // repeats. Events posted here do neither: posting twice queues two.
  if (!q || filter == kOsEventFilterUser) return kOsErrorInvalidArgument;
  std::lock_guard<std::mutex> lock(q->mutex);
  OsEvent event{};
  event.id = id;
  event.filter = filter;
  event.data = data;
  return pushEvent(q, event) ? 0 : kOsErrorBusy;
}

void kernelStandInSetHardwareMode(int32_t mode) { g_hardwareMode.store(mode); }

int32_t kernelStandInProcessThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int32_t count = 0;
  while (dirent* entry = readdir(dir)) {
    // Each thread has a numeric entry, the caller's included; the test skips the two dot entries.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace platform
