// Grey-level histograms of image rectangles, for inspection.
#pragma once

#include <cstdint>

namespace vizar {

// Sets the 2^bits bins to 0, then counts pixel p of every row y0..y1 and
// column x0..x1 (both inclusive) into bin p >> (8 - bits). The row stride is
// in bytes. Nothing is written when bits > 8.
void grayHistogram(const uint8_t* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t stride,
                   uint32_t bits, uint32_t* bins);

// The same bins, shifting 16 pixels at a time.
void grayHistogramFast(const uint8_t* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t stride,
                       uint32_t bits, uint32_t* bins);

}  // namespace vizar
