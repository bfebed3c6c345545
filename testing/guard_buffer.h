// Exact-size buffers with an inaccessible page right after the last byte, so
// that a kernel reading or writing one byte too far faults at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testing_support {

class GuardBuffer {
 public:
  // bytes may be 0 (then data() points at the guard page itself). With
  // guardBefore the inaccessible page sits right before the first byte
  // instead, to catch under-runs.
  explicit GuardBuffer(size_t bytes, bool guardBefore = false);
  ~GuardBuffer();
  GuardBuffer(const GuardBuffer&) = delete;
  GuardBuffer& operator=(const GuardBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  template <typename T>
  T* as() { return reinterpret_cast<T*>(data_); }

  void fill(uint8_t value);

 private:
  uint8_t* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace testing_support
