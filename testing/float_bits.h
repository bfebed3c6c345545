// The bit pattern of a float, for tests that pin exact values and NaN markers.
#pragma once

#include <cstdint>
#include <cstring>

namespace testing_support {

inline uint32_t floatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace testing_support
