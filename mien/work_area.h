// Carving the caller's work block into areas, in order.
#pragma once

#include <cstdint>

namespace mien {

inline constexpr int64_t roundUp8(int64_t bytes) { return (bytes + 7) & ~int64_t{7}; }

// Hands out consecutive areas, each rounded up to 8 bytes so the next one
// holds 32-bit and 64-bit records aligned.
struct WorkCursor {
  uint8_t* next;

  template <typename T = uint8_t>
  T* carve(int64_t bytes) {
    T* area = reinterpret_cast<T*>(next);
    next += roundUp8(bytes);
    return area;
  }
};

}  // namespace mien
