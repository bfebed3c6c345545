/*
 * Keeps one shared 64-bit state that each draw advances atomically and seeding overwrites.
 */
#include "platform/crt_random.h"

#include <atomic>

namespace platform {
namespace {

constexpr uint64_t kMultiplier = 6364136223846793005ull;
constexpr uint64_t kIncrement = 1442695040888963407ull;

std::atomic<uint64_t> g_state{1};

}  // namespace

int32_t crtRand() {
  uint64_t current = g_state.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    // Unsigned overflow supplies the modulo 2^64. A failed exchange reloads current, so the step
    // is recomputed from the newer state.
    next = current * kMultiplier + kIncrement;
  } while (!g_state.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return static_cast<int32_t>(next >> 34);
}

void crtSrand(uint32_t seed) { g_state.store(seed, std::memory_order_relaxed); }

}  // namespace platform
