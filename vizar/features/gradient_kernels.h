// Per-pixel image gradients for the descriptor extractor: magnitude and
// direction from two 256 x 256 tables for 8-bit planes, directly for float
// planes, and 3 x 3 Sobel responses.
#pragma once

#include <cstdint>

namespace vizar {

// Tables indexed [a * 256 + b] for a, b = 0..255: sqrt(a^2 + b^2) and
// atan2(a, b) in radians (0 for a = b = 0), each the single-precision value
// rounded to six decimals. Built once, on first use, and shared.
const float* gradientMagnitudeTable();
const float* gradientAngleTable();

// For rows 1..h-2 and columns 1..w-2 of a packed w x h plane:
// dx = I(x+1, y) - I(x-1, y), dy = I(x, y-1) - I(x, y+1) (up is positive),
// magnitude = |(dx, dy)| and angle = atan2(dy, dx) in (-pi, pi], both from
// the tables. The outer rows and columns are not written. Picks the fastest
// path; every path gives the same bits. False only for missing buffers or a
// negative size.
bool computeGradientMagnitudeAngleLut(const uint8_t* plane, int32_t width, int32_t height,
                                      float* angle, float* magnitude);
// The per-pixel definition, kept as the oracle of the vector paths.
bool computeGradientMagnitudeAngleLutReference(const uint8_t* plane, int32_t width,
                                               int32_t height, float* angle, float* magnitude);

// The same quantities from a float plane with sqrtf and atan2f.
bool computeGradientMagnitudeAngle(const float* plane, int32_t width, int32_t height, float* angle,
                                   float* magnitude);

// 3 x 3 Sobel responses gx (right minus left) and gy (bottom minus top) for
// rows 1..h-2 and columns 1..w-2; the border is not written.
bool sobelGradients(const uint8_t* plane, int32_t width, int32_t height, int32_t* gx,
                    int32_t* gy);

}  // namespace vizar
