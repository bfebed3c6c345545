/*
 * Hands out blocks from private anonymous mappings whose last page is made inaccessible, and
 * records each block's mapping so that release can unmap the whole of it. The constructor saves
 * the hooks in force before it installs its own and the destructor puts them back, so nested
 * instances must end in reverse order. The static hooks find their instance through self, and its
 * mutex guards the block table and the largest size.
 */
#include "testing/guard_page_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

namespace testing_support {

GuardPageAllocator::GuardPageAllocator() : previous_(vizar::currentAllocatorHooks()) {
  const vizar::AllocatorHooks hooks{this, &GuardPageAllocator::allocate, &GuardPageAllocator::release};
  vizar::setAllocatorHooks(&hooks);
}

GuardPageAllocator::~GuardPageAllocator() { vizar::setAllocatorHooks(&previous_); }

void* GuardPageAllocator::allocate(void* self, uint64_t size) {
  auto* me = static_cast<GuardPageAllocator*>(self);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Blocks stay 16-byte aligned, so a block ends at most 15 bytes before its
  // guard page.
  const uint64_t rounded = (size + 15) & ~uint64_t{15};
  // With 4096-byte pages a size of 100 rounds to 112 and takes one data page plus the guard; the
  // block starts at offset 3984.
  const size_t dataPages = static_cast<size_t>((rounded + page - 1) / page);
  const size_t mappingSize = (dataPages + 1) * page;
  void* m = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(m);
  uint8_t* guard = base + dataPages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(m, mappingSize);
    return nullptr;
  }
  uint8_t* block = guard - rounded;
  std::lock_guard<std::mutex> lock(me->mutex_);
  me->live_[block] = {m, mappingSize};
  if (size > me->largest_) me->largest_ = size;
  return block;
}

void GuardPageAllocator::release(void* self, void* block) {
  auto* me = static_cast<GuardPageAllocator*>(self);
  Mapping mapping{};
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    auto it = me->live_.find(block);
    // A pointer that is not in the table is ignored.
    if (it == me->live_.end()) return;
    mapping = it->second;
    me->live_.erase(it);
  }
  // The entry is erased before the unmapping: otherwise another thread could be given the same
  // address and lose its new entry.
  munmap(mapping.base, mapping.size);
}

int64_t GuardPageAllocator::liveBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(live_.size());
}

uint64_t GuardPageAllocator::largestRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return largest_;
}

}  // namespace testing_support
