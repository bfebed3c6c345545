// Procedural 8-bit test images shared by the kernel and detector tests, so
// every stage is checked on the same, reproducible pictures. Images are packed
// (row stride width x channels). Noise draws from platform::crtRand() after
// crtSrand(seed), so a seed names one picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "testing/guard_buffer.h"

namespace testing_support {

using Pixels = std::vector<uint8_t>;

// Channel k of pixel (x, y) is (x * 255 / (width - 1) + 40 k + y) & 0xFF:
// a ramp in both directions, offset per channel.
Pixels makeGradient(int width, int height, int channels = 1);

// Squares of cell x cell pixels alternating between dark and light.
Pixels makeCheckerboard(int width, int height, int cell, uint8_t dark = 0, uint8_t light = 255);

// Every byte uniformly random in [0, 256).
Pixels makeNoise(int width, int height, int channels, uint32_t seed);

// One constant value everywhere.
Pixels makeConstant(int width, int height, int channels, uint8_t value);

// count bright discs of random centre and radius (2..8) on a dark ground.
Pixels makeBlobs(int width, int height, int count, uint32_t seed);

// A grey picture with structure at several scales: gradient, checker edges,
// blobs and light noise; a stand-in for a camera frame.
Pixels makeTexturedPicture(int width, int height, uint32_t seed);

// A guard-page copy of pixels (guard after the last byte, or before the first).
std::unique_ptr<GuardBuffer> guardedCopy(const Pixels& pixels, bool guardBefore = false);

}  // namespace testing_support
