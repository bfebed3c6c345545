// 4-neighbour Laplacian at distance d, the band-pass of the blob detector:
// src(x - d, y) + src(x + d, y) + src(x, y - d) + src(x, y + d) - 4 src(x, y)
// for d <= x < width - d and d <= y < height - d; every other destination
// pixel keeps its value. Nothing is written for d < 0, width <= 2d or
// height <= 2d.
#pragma once

#include <cstdint>

namespace vizar {

// Signed 16-bit results in [-1020, 1020].
void laplacianS16(const uint8_t* src, int16_t* dst, int32_t width, int32_t height, int32_t d);
void laplacianS16Kernel(const uint8_t* src, int16_t* dst, int32_t width, int32_t height, int32_t d);

// floor((sum + 4) / 8) as a signed byte; +1020 saturates to 127.
void laplacianS8(const uint8_t* src, int8_t* dst, int32_t width, int32_t height, int32_t d);
void laplacianS8Kernel(const uint8_t* src, int8_t* dst, int32_t width, int32_t height, int32_t d);

}  // namespace vizar
