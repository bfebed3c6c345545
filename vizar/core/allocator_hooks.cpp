#include "vizar/core/allocator_hooks.h"

#include <cstdlib>

namespace vizar {
namespace {

// Written only by the init and term entry points, which callers never overlap
// with other library calls, so no lock guards it.
AllocatorHooks g_hooks = {nullptr, defaultAlloc, defaultFree};

}  // namespace

void* defaultAlloc(void*, uint64_t size) {
  if (size > SIZE_MAX) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}

void defaultFree(void*, void* block) { std::free(block); }

bool setAllocatorHooks(const AllocatorHooks* hooks) {
  if (!hooks || !hooks->alloc || !hooks->free) return false;
  g_hooks = *hooks;
  return true;
}

const AllocatorHooks& currentAllocatorHooks() { return g_hooks; }

void freeCountedBlock(void* elementPointer) {
  if (!elementPointer) return;
  hookFree(static_cast<unsigned char*>(elementPointer) - kCountedBlockHeader);
}

}  // namespace vizar
