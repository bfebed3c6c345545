// Whole-image summed-area tables of the detector's feature channels, and
// block copies of 32-bit tables. The window scan keeps the same tables in a
// sliding strip (level_strip.h); these builders are their definition and
// serve the tools and tests. Every table has (height + 1) rows of width + 1
// values, row 0 and column 0 zero, computed modulo 2^32.
#pragma once

#include <cstdint>

namespace grip {

// out(r, c) = sum of image(y, x) over y < r, x < c. The image is packed.
void buildIntegralImage(int32_t width, int32_t height, const uint8_t* image, int32_t* out);

// out(r, c) = sum over the triangle that opens to the left from pixel
// (r - 1, c - 1): x <= c - 1 and |y - (r - 1)| <= (c - 1) - x.
void buildLeftTiltedIntegral(int32_t width, int32_t height, const uint8_t* image, int32_t* out);

// out(r, c) = sum over the triangle that opens upwards from pixel
// (r - 1, c - 1): y <= r - 1 and |x - (c - 1)| <= (r - 1) - y. Needs width >= 2.
void buildTiltedIntegral(int32_t width, int32_t height, const uint8_t* image, int32_t* out);

// Copies `cols` values of each of `rows` rows.
void copyBlock32(int32_t srcStride, int32_t rows, int32_t cols, int32_t dstStride, const int32_t* src,
                 int32_t* dst);

// dst[r * dstStride + j] = src[r * srcStride + j + srcOffset] for j in [end - count, end).
void copyColumnRange32(int32_t srcStride, int32_t rows, int32_t srcOffset, int32_t count, int32_t end,
                       int32_t dstStride, const int32_t* src, int32_t* dst);

}  // namespace grip
