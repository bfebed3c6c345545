// A zero-filled counted block from the allocator hooks that lives for one
// scope: the per-call work arrays of the solvers.
#pragma once

#include <cstdint>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

template <typename T>
class ScopedArray {
 public:
  // count 0 allocates nothing (get() is then null).
  explicit ScopedArray(uint64_t count) : items_(count ? allocZeroedArray<T>(count) : nullptr) {}
  ~ScopedArray() { freeCountedBlock(items_); }
  ScopedArray(const ScopedArray&) = delete;
  ScopedArray& operator=(const ScopedArray&) = delete;
  T* get() const { return items_; }

 private:
  T* items_;
};

}  // namespace vizar
