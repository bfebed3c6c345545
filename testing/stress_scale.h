// Iteration counts of the concurrency stress tests: the full counts in an
// optimised build, a tenth under the sanitizers (which slow every atomic
// operation down by an order of magnitude or more).
#pragma once

#include <cstdint>

namespace testing_support {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(VL_SANITIZE)
inline constexpr uint32_t kStressDivisor = 10;
#else
inline constexpr uint32_t kStressDivisor = 1;
#endif

inline constexpr uint32_t stressCount(uint32_t full) { return full / kStressDivisor; }

}  // namespace testing_support
