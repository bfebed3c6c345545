// Photometric perturbations of 8-bit grey images for synthetic training
// views. Images are packed (row stride = width).
#pragma once

#include <cstdint>

namespace vizar {

// Adds noise in [-amplitude, amplitude - 1] to every pixel in row-major
// order, one platform::crtRand() per pixel, clamping to [0, 255]. Nothing
// happens (and no random number is drawn) when amplitude < 1.
void addUniformNoise(uint8_t* image, int32_t width, int32_t height, int32_t amplitude);

// Every pixel becomes trunc(p x gain + bias + 0.5) clamped to [0, 255], in
// single precision; the clamp happens in float, before the conversion, and a
// NaN result gives 0.
void applyGainBias(uint8_t* image, int32_t width, int32_t height, float gain, float bias);

}  // namespace vizar
