/*
 * Counts heap calls by standing between callers and the real allocator: each __wrap_ function
 * calls note() and then passes its arguments unchanged to its __real_ twin. The total in g_calls
 * is shared by all counters and only grows while at least one of them lives. A counter reports the
 * difference from its own start_, so counters can nest or overlap without disturbing one another.
 */
#include "testing/heap_counter.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace testing_support {

namespace {

// Constant-initialised, so heap calls made by static constructors before main find a valid zero.
std::atomic<int64_t> g_calls{0};
// A count rather than a flag, so that the end of one counter does not stop the counting for
// another.
std::atomic<int32_t> g_counters{0};
std::atomic<bool> g_wrapped{false};

// Must not use the heap: a wrapped call from here would come straight back and recurse without
// end. Relaxed order is enough, because the atomic add loses no increments and no other data is
// published through these variables.
inline void note() {
  g_wrapped.store(true, std::memory_order_relaxed);
  if (g_counters.load(std::memory_order_relaxed) > 0) g_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The count of live counters goes up before the start is read, so no call made after that reading
// is missed.
HeapCallCounter::HeapCallCounter() {
  g_counters.fetch_add(1);
  start_ = g_calls.load();
}

HeapCallCounter::~HeapCallCounter() { g_counters.fetch_sub(1); }

int64_t HeapCallCounter::calls() const { return g_calls.load() - start_; }

// Moves only this counter's start; the shared total stays, so other live counters keep their
// results.
void HeapCallCounter::reset() { start_ = g_calls.load(); }

// Needs no live counter, since note() sets the flag before it looks at g_counters.
bool heapCallsAreWrapped() {
  // Any wrapped call sets the flag; make one.
  void* probe = ::operator new(1);
  ::operator delete(probe);
  return g_wrapped.load();
}

}  // namespace testing_support

using testing_support::note;

// The linker sends each call of X to __wrap_X, and __real_X to the real X.
extern "C" {

// The linker resolves these names only for symbols given to --wrap, so the list of options and the
// wrappers here must change together.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);

void* __wrap_malloc(size_t size) {
  note();
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  note();
  return __real_calloc(count, size);
}
// Adds one to the count whether the block grows in place or moves.
void* __wrap_realloc(void* block, size_t size) {
  note();
  return __real_realloc(block, size);
}
// A free of null counts too, as note() does not look at the block.
void __wrap_free(void* block) {
  note();
  __real_free(block);
}

// operator new and delete by their mangled names.
void* __real__Znwm(size_t);
// In these names nw and na stand for new and new[], dl and da for delete and delete[], and m is a
// size_t that is unsigned long. A platform with another size_t type mangles them differently.
void* __real__Znam(size_t);
void* __real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t&);
void* __real__ZnamRKSt9nothrow_t(size_t, const std::nothrow_t&);
void* __real__ZnwmSt11align_val_t(size_t, std::align_val_t);
void* __real__ZnamSt11align_val_t(size_t, std::align_val_t);
void* __real__ZnwmSt11align_val_tRKSt9nothrow_t(size_t, std::align_val_t, const std::nothrow_t&);
void* __real__ZnamSt11align_val_tRKSt9nothrow_t(size_t, std::align_val_t, const std::nothrow_t&);
void __real__ZdlPv(void*);
void __real__ZdaPv(void*);
void __real__ZdlPvm(void*, size_t);
void __real__ZdaPvm(void*, size_t);
void __real__ZdlPvSt11align_val_t(void*, std::align_val_t);
void __real__ZdaPvSt11align_val_t(void*, std::align_val_t);
void __real__ZdlPvmSt11align_val_t(void*, size_t, std::align_val_t);
void __real__ZdaPvmSt11align_val_t(void*, size_t, std::align_val_t);
void __real__ZdlPvRKSt9nothrow_t(void*, const std::nothrow_t&);
void __real__ZdaPvRKSt9nothrow_t(void*, const std::nothrow_t&);
void __real__ZdlPvSt11align_val_tRKSt9nothrow_t(void*, std::align_val_t, const std::nothrow_t&);
void __real__ZdaPvSt11align_val_tRKSt9nothrow_t(void*, std::align_val_t, const std::nothrow_t&);

// The call is noted first, so one that ends in std::bad_alloc is counted as well.
void* __wrap__Znwm(size_t n) {
  note();
  return __real__Znwm(n);
}
void* __wrap__Znam(size_t n) {
  note();
  return __real__Znam(n);
}
void* __wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
  note();
  return __real__ZnwmRKSt9nothrow_t(n, t);
}
void* __wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
  note();
  return __real__ZnamRKSt9nothrow_t(n, t);
}
void* __wrap__ZnwmSt11align_val_t(size_t n, std::align_val_t a) {
  note();
  return __real__ZnwmSt11align_val_t(n, a);
}
void* __wrap__ZnamSt11align_val_t(size_t n, std::align_val_t a) {
  note();
  return __real__ZnamSt11align_val_t(n, a);
}
void* __wrap__ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a, const std::nothrow_t& t) {
  note();
  return __real__ZnwmSt11align_val_tRKSt9nothrow_t(n, a, t);
}
void* __wrap__ZnamSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a, const std::nothrow_t& t) {
  note();
  return __real__ZnamSt11align_val_tRKSt9nothrow_t(n, a, t);
}
void __wrap__ZdlPv(void* p) {
  note();
  __real__ZdlPv(p);
}
void __wrap__ZdaPv(void* p) {
  note();
  __real__ZdaPv(p);
}
// Compilers may pick the sized or the unsized delete for the same source line, so both need a
// wrapper.
void __wrap__ZdlPvm(void* p, size_t n) {
  note();
  __real__ZdlPvm(p, n);
}
void __wrap__ZdaPvm(void* p, size_t n) {
  note();
  __real__ZdaPvm(p, n);
}
void __wrap__ZdlPvSt11align_val_t(void* p, std::align_val_t a) {
  note();
  __real__ZdlPvSt11align_val_t(p, a);
}
void __wrap__ZdaPvSt11align_val_t(void* p, std::align_val_t a) {
  note();
  __real__ZdaPvSt11align_val_t(p, a);
}
void __wrap__ZdlPvmSt11align_val_t(void* p, size_t n, std::align_val_t a) {
  note();
  __real__ZdlPvmSt11align_val_t(p, n, a);
}
void __wrap__ZdaPvmSt11align_val_t(void* p, size_t n, std::align_val_t a) {
  note();
  __real__ZdaPvmSt11align_val_t(p, n, a);
}
// A new expression uses this form when the constructor throws after a nothrow new; an ordinary
// delete does not.
void __wrap__ZdlPvRKSt9nothrow_t(void* p, const std::nothrow_t& t) {
  note();
  __real__ZdlPvRKSt9nothrow_t(p, t);
}
void __wrap__ZdaPvRKSt9nothrow_t(void* p, const std::nothrow_t& t) {
  note();
  __real__ZdaPvRKSt9nothrow_t(p, t);
}
void __wrap__ZdlPvSt11align_val_tRKSt9nothrow_t(void* p, std::align_val_t a, const std::nothrow_t& t) {
  note();
  __real__ZdlPvSt11align_val_tRKSt9nothrow_t(p, a, t);
}
void __wrap__ZdaPvSt11align_val_tRKSt9nothrow_t(void* p, std::align_val_t a, const std::nothrow_t& t) {
  note();
  __real__ZdaPvSt11align_val_tRKSt9nothrow_t(p, a, t);
}

}  // extern "C"
