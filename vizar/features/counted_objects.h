// Counted arrays of objects that need constructor arguments (image planes of
// a given size), in the layout of the allocator hooks' counted blocks, so
// deleteCountedArray destroys them last to first and frees the block.
#pragma once

#include <cstdint>
#include <new>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

template <typename T, typename... Args>
T* newCountedArrayOf(uint64_t count, const Args&... args) {
  void* elements = allocCountedBlockRaw(count, sizeof(T));
  if (!elements) return nullptr;
  T* items = static_cast<T*>(elements);
  for (uint64_t i = 0; i < count; ++i) new (items + i) T(args...);
  return items;
}

}  // namespace vizar
