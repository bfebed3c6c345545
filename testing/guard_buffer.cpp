/*
 * Places a buffer directly against an inaccessible page, so that stepping over its guarded end
 * faults at once.
 */
#include "testing/guard_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

GuardBuffer::GuardBuffer(size_t bytes, bool guardBefore) : size_(bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 2 data pages and a mapping of
  // 3.
  const size_t dataPages = (bytes + page - 1) / page;
  mappingSize_ = (dataPages + 1) * page;
  void* m = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) std::abort();
  mapping_ = static_cast<uint8_t*>(m);
  if (guardBefore) {
    mprotect(mapping_, page, PROT_NONE);
    data_ = mapping_ + page;
  } else {
    uint8_t* guard = mapping_ + dataPages * page;
    mprotect(guard, page, PROT_NONE);
    // The data ends exactly at the guard, so its start may be unaligned: those 5000 bytes begin at
    // offset 8192 - 5000 = 3192.
    data_ = guard - bytes;
  }
}

GuardBuffer::~GuardBuffer() { munmap(mapping_, mappingSize_); }

void GuardBuffer::fill(uint8_t value) {
  if (size_) std::memset(data_, value, size_);
}

}  // namespace testing_support
