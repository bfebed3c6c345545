// A standard allocator over the module's allocator hooks, for the standard
// containers of the recognition database and its retrieval.
//
// The library is built without exceptions, so a container cannot report a
// failed allocation by throwing. Every growth therefore goes through
// reserveChecked: it takes the block from the hooks first (reporting false
// when they fail) and hands it to the container's own reserve, which then
// cannot fail. Growth within the reserved capacity allocates nothing. A
// container grown any other way that meets a failing hook ends the program,
// as the standard library does when it runs out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace hook_allocator_detail {

// A block taken by reserveChecked, waiting for the container's allocate call
// on the same thread.
struct PendingBlock {
  void* block;
  size_t bytes;
};
inline thread_local PendingBlock pendingBlock{nullptr, 0};

inline void* takeBlock(size_t bytes) {
  PendingBlock& p = pendingBlock;
  if (p.block && p.bytes == bytes) {
    void* block = p.block;
    p = {nullptr, 0};
    return block;
  }
  void* block = hookAlloc(bytes);
  if (!block) std::abort();
  return block;
}

}  // namespace hook_allocator_detail

template <typename T>
class HookAllocator {
 public:
  using value_type = T;

  HookAllocator() noexcept = default;
  template <typename U>
  HookAllocator(const HookAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) std::abort();
    return static_cast<T*>(hook_allocator_detail::takeBlock(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { hookFree(p); }

  template <typename U>
  bool operator==(const HookAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using HookVector = std::vector<T, HookAllocator<T>>;

// Makes room for at least n elements without ever dereferencing a failed
// allocation: false, with v unchanged, when n exceeds what the vector can
// hold or the hooks fail.
template <typename T>
bool reserveChecked(HookVector<T>& v, size_t n) {
  if (n <= v.capacity()) return true;
  if (n > v.max_size()) return false;
  const size_t bytes = n * sizeof(T);
  void* block = hookAlloc(bytes);
  if (!block) return false;
  hook_allocator_detail::pendingBlock = {block, bytes};
  v.reserve(n);
  // reserve asks for exactly n elements, so the block is always taken; this
  // only guards against a library that asks for more.
  hook_allocator_detail::PendingBlock& p = hook_allocator_detail::pendingBlock;
  if (p.block) {
    hookFree(p.block);
    p = {nullptr, 0};
  }
  return true;
}

// resize through reserveChecked: false, with v unchanged, on failure.
template <typename T>
bool resizeChecked(HookVector<T>& v, size_t n) {
  if (!reserveChecked(v, n)) return false;
  v.resize(n);
  return true;
}

// push_back that grows by doubling through reserveChecked.
template <typename T>
bool pushBackChecked(HookVector<T>& v, const T& value) {
  if (v.size() == v.capacity()) {
    const size_t grown = v.capacity() < 4 ? 4 : v.capacity() * 2;
    if (!reserveChecked(v, grown) && !reserveChecked(v, v.size() + 1)) return false;
  }
  v.push_back(value);
  return true;
}

}  // namespace vizar
