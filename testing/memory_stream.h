// Memory-backed byte streams for tests of the stream readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vizar/core/byte_stream.h"

namespace testing_support {

// Delivers bytes from a buffer. With shortAt set, the read that would cross
// that offset delivers only the bytes before it (and later reads deliver
// nothing), imitating a truncated file or a failing device.
class MemorySource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  MemorySource(const void* data, size_t size)
      : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

  vizar::ReadSource source() { return {this, &MemorySource::readCallback}; }
  vizar::StreamReader reader() { return {0, source()}; }

  void setShortAt(uint64_t offset) { shortAt_ = offset; }
  // Makes the callback claim extra bytes beyond what it was asked for.
  void setOverDeliver(uint64_t extra) { overDeliver_ = extra; }

  uint64_t position() const { return position_; }
  int calls() const { return calls_; }

 private:
  static uint64_t readCallback(void* user, void* buffer, uint64_t bytes);

  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
  uint64_t shortAt_ = UINT64_MAX;
  uint64_t overDeliver_ = 0;
  int calls_ = 0;
};

// Collects written bytes; with a limit, accepts no more than that in total.
class MemorySink {
 public:
  vizar::WriteSink sink() { return {this, &MemorySink::writeCallback}; }
  vizar::StreamWriter writer() { return {0, sink()}; }

  void setLimit(uint64_t limit) { limit_ = limit; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  int calls() const { return calls_; }

 private:
  static uint64_t writeCallback(void* user, const void* buffer, uint64_t bytes);

  std::vector<uint8_t> bytes_;
  uint64_t limit_ = UINT64_MAX;
  int calls_ = 0;
};

}  // namespace testing_support
