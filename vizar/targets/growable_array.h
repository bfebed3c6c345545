// The growable array of the target and tracking code: {capacity; count;
// records}. Growth replaces the storage by a zero-filled block of the next
// power of two and drops the old content; it never shrinks, so an array
// resized to the same counts every frame settles without allocating.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

// Smallest power of two at least n (1 for n 0); 0 when that exceeds 2^31.
inline uint32_t nextPowerOfTwo(uint32_t n) {
  if (n <= 1) return 1;
  if (n > 0x80000000u) return 0;
  return 1u << (32 - __builtin_clz(n - 1));
}

template <typename T>
struct GrowableArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                "records are zero-filled and copied as bytes");

  GrowableArray() = default;
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;
  ~GrowableArray() { release(); }

  // Sets count to n. When the capacity is below n the storage becomes a
  // zero-filled block of nextPowerOfTwo(n) records and the old records are
  // gone; otherwise the records stay as they are. False on a failed
  // allocation, which leaves capacity and count 0 and no storage.
  bool resize(uint32_t n) {
    if (capacity < n) {
      release();
      const uint32_t grown = nextPowerOfTwo(n);
      T* block = grown ? allocZeroedArray<T>(grown) : nullptr;
      if (!block) return false;
      data = block;
      capacity = grown;
    }
    count = n;
    return true;
  }

  // resize(other.count), then a copy of its records.
  bool assign(const GrowableArray& other) {
    if (this == &other) return true;
    if (!resize(other.count)) return false;
    if (other.count) std::memcpy(data, other.data, sizeof(T) * other.count);
    return true;
  }

  // Zeroes the first count records.
  void clear() {
    if (count) std::memset(data, 0, sizeof(T) * count);
  }

  void release() {
    if (data) freeCountedBlock(data);
    data = nullptr;
    capacity = 0;
    count = 0;
  }

  T& operator[](uint32_t i) { return data[i]; }
  const T& operator[](uint32_t i) const { return data[i]; }
  T* begin() { return data; }
  T* end() { return data + count; }
  const T* begin() const { return data; }
  const T* end() const { return data + count; }

  uint32_t capacity = 0;
  uint32_t count = 0;
  T* data = nullptr;
};

}  // namespace vizar
