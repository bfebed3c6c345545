// The C runtime's pseudo-random source, as the libraries expect it: values in
// [0, 2^30), one module-wide sequence, reproducible after a seed.
#pragma once

#include <cstdint>

namespace platform {

// Largest value crtRand() returns.
inline constexpr int32_t kCrtRandMax = 0x3FFFFFFF;

// Next value of the module-wide sequence, in [0, 2^30).
//
// The generator is a 64-bit linear congruential generator (multiplier
// 6364136223846793005, increment 1442695040888963407, Knuth's MMIX constants);
// each call advances the state once and returns bits 34..63 of the new state.
// The state update is one atomic compare-and-swap, so concurrent callers never
// race, and every call takes exactly one step of the sequence.
int32_t crtRand();

// Restarts the sequence: the state becomes the seed. Before any call the state
// is as after crtSrand(1).
void crtSrand(uint32_t seed);

}  // namespace platform
