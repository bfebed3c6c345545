// Allocator hooks for tests: count blocks and bytes, fail a chosen allocation,
// and report what is still alive. Installing one replaces the library's
// current hooks until it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "vizar/core/allocator_hooks.h"

namespace testing_support {

class CountingAllocator {
 public:
  CountingAllocator();   // installs itself
  ~CountingAllocator();  // restores the hooks that were in force before
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;

  // Makes allocation number k (0-based, counted from now) fail; -1 disables.
  void failAt(int64_t k);
  // Makes every allocation from number k on fail.
  void failFrom(int64_t k);
  void reset();  // counters to zero, no failure planned (live blocks stay tracked)

  int64_t allocations() const;  // attempts since the last reset
  int64_t failures() const;     // attempts that were failed on purpose
  int64_t liveBlocks() const;
  uint64_t liveBytes() const;
  uint64_t lastRequestSize() const;
  // Size of a live block, 0 when the pointer is not a live block.
  uint64_t blockSize(const void* block) const;
  // The hooks record that routes through this allocator, for a caller that
  // installs hooks itself (vizarInit).
  vizar::AllocatorHooks hooks() {
    return {this, &CountingAllocator::allocate, &CountingAllocator::release};
  }

 private:
  static void* allocate(void* self, uint64_t size);
  static void release(void* self, void* block);

  mutable std::mutex mutex_;
  vizar::AllocatorHooks previous_;
  std::unordered_map<const void*, uint64_t> live_;
  uint64_t liveBytes_ = 0;
  uint64_t lastSize_ = 0;
  int64_t attempts_ = 0;
  int64_t failures_ = 0;
  int64_t failAt_ = -1;
  bool failFrom_ = false;
};

// What the clean run of runWithEachAllocationFailing must have allocated.
enum class ExpectedAllocations {
  AtLeastOne,  // a body that allocates nothing through the hooks tests no failure
  MayBeNone,   // the caller knows the body may not allocate at all
};

// Runs body once with no failure to count its allocations, then once with
// each of those allocations failing in turn. After every run nothing may stay
// alive. body gets the allocator and must clean up what it built. Unless the
// caller says otherwise, the clean run must allocate at least once, so a test
// cannot pass because the code stopped allocating through the hooks.
// Returns the number of allocations of the clean run.
int64_t runWithEachAllocationFailing(const std::function<void(CountingAllocator&)>& body,
                                     ExpectedAllocations expected = ExpectedAllocations::AtLeastOne);

}  // namespace testing_support
