// Counts heap calls made by the code of a test binary: malloc, calloc,
// realloc, free and every operator new and delete. Libraries that take no
// allocator hooks show with it that a path never touches the heap.
//
// The counting works by link-time wrapping (ld --wrap), so it sees every
// call from objects and static libraries linked into the executable; link
// the code under test statically (the subsystem's internal library), not
// through its shared library. Link `vl_heap_counter` to get the wrapping. It
// works under the sanitizers: the wrapped calls still reach their allocator.
#pragma once

#include <cstdint>

namespace testing_support {

// Counts the calls of all threads while at least one counter lives.
class HeapCallCounter {
 public:
  HeapCallCounter();
  ~HeapCallCounter();
  HeapCallCounter(const HeapCallCounter&) = delete;
  HeapCallCounter& operator=(const HeapCallCounter&) = delete;

  // Calls since this counter started (or since the last reset).
  int64_t calls() const;
  void reset();

 private:
  int64_t start_;
};

// True when the binary was linked with the wrapping (the counter sees calls).
bool heapCallsAreWrapped();

}  // namespace testing_support
