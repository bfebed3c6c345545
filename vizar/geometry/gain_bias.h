// The per-byte gain and bias of rendered views: t = trunc(p gain + bias + 0.5),
// stored as 0 when t < 1 (or not a number), 255 when t > 255, else t.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vizar {

// The definition, one byte at a time: the test oracle.
void applyGainBiasReference(uint8_t* bytes, size_t count, float gain, float bias);
// Sixteen bytes per step with SSE4.1; equal to the reference byte for byte.
void applyGainBiasBytes(uint8_t* bytes, size_t count, float gain, float bias);

}  // namespace vizar
