// Releasing what an owning pointer holds and forgetting it in one step, so a
// release operation can never leave a dangling pointer behind.
#pragma once

#include "vizar/core/allocator_hooks.h"

namespace vizar {

// Frees counted blocks of plain elements and sets each pointer to null.
template <typename... T>
void releaseCountedBlocks(T*&... blocks) {
  (freeCountedBlock(const_cast<void*>(static_cast<const void*>(blocks))), ...);
  ((blocks = nullptr), ...);
}

// Destroys a counted array's elements, frees it and sets the pointer to null.
template <typename T>
void releaseCountedArray(T*& items) {
  deleteCountedArray(items);
  items = nullptr;
}

// Destroys and frees an object from hookNew and sets the pointer to null.
template <typename T>
void releaseHookObject(T*& object) {
  hookDelete(object);
  object = nullptr;
}

}  // namespace vizar
