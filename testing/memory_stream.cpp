/*
 * Serves stream reads from a vector and appends stream writes to one, each callback returning the
 * count by which the caller learns of a short transfer.
 */
#include "testing/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

uint64_t MemorySource::readCallback(void* user, void* buffer, uint64_t bytes) {
  auto* self = static_cast<MemorySource*>(user);
  ++self->calls_;
  const uint64_t end = std::min<uint64_t>(self->bytes_.size(), self->shortAt_);
  // Compared first, since an end set behind position_ would wrap the unsigned difference; end 10
  // and position_ 8 leave 2.
  const uint64_t available = end > self->position_ ? end - self->position_ : 0;
  const uint64_t n = std::min(bytes, available);
  if (n) std::memcpy(buffer, self->bytes_.data() + self->position_, n);
  self->position_ += n;
  // Only the reported count grows; the copy and position_ stay at n.
  return n + self->overDeliver_;
}

uint64_t MemorySink::writeCallback(void* user, const void* buffer, uint64_t bytes) {
  auto* self = static_cast<MemorySink*>(user);
  ++self->calls_;
  const uint64_t room = self->limit_ > self->bytes_.size() ? self->limit_ - self->bytes_.size() : 0;
  const uint64_t n = std::min(bytes, room);
  const auto* b = static_cast<const uint8_t*>(buffer);
  self->bytes_.insert(self->bytes_.end(), b, b + n);
  return n;
}

}  // namespace testing_support
