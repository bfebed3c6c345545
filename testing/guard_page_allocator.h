// Allocator hooks that put every block right before an inaccessible page, so
// that writing or reading one byte past a block faults at once. Blocks are
// mapped on demand: only the pages a test touches take memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "vizar/core/allocator_hooks.h"

namespace testing_support {

class GuardPageAllocator {
 public:
  GuardPageAllocator();   // installs itself
  ~GuardPageAllocator();  // restores the hooks that were in force before
  GuardPageAllocator(const GuardPageAllocator&) = delete;
  GuardPageAllocator& operator=(const GuardPageAllocator&) = delete;

  int64_t liveBlocks() const;
  uint64_t largestRequest() const;

 private:
  struct Mapping {
    void* base;
    size_t size;
  };
  static void* allocate(void* self, uint64_t size);
  static void release(void* self, void* block);

  mutable std::mutex mutex_;
  vizar::AllocatorHooks previous_;
  std::unordered_map<const void*, Mapping> live_;
  uint64_t largest_ = 0;
};

}  // namespace testing_support
