/*
 * Combines a processor probe made once, on the first call, with a switch read afresh on each call.
 */
#include "platform/cpu_features.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<bool> g_avx2Allowed{true};
}

bool cpuHasAvx2() {
  // FMA is required as well, so AVX2 alone gives false.
  static const bool present = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return present && g_avx2Allowed.load(std::memory_order_relaxed);
}

void cpuSetAvx2Allowed(bool allowed) { g_avx2Allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace platform
