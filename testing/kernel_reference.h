// Plain scalar definitions of the integer smoothing and reduction kernels,
// one loop per formula. They are the oracle of the vector paths in the tests
// and the baseline of the benchmarks; the library itself runs the vector
// paths (the 5-tap shift passes forward to the library's own scalar
// definition, which it keeps as a fallback).
#pragma once

#include <cstdint>

namespace vizar::reference {

void gaussian5Horizontal(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void gaussian5Vertical(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void gaussian7Horizontal(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void gaussian7Vertical(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void gaussianBlur5x5(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width, int32_t height);
void gaussianBlur7x7(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width, int32_t height);
void gaussian5HorizontalS16(const int16_t* src, int16_t* dst, int32_t width, int32_t height);
void gaussian5VerticalS16(const int16_t* src, int16_t* dst, int32_t width, int32_t height);
void laplacianS16(const uint8_t* src, int16_t* dst, int32_t width, int32_t height, int32_t d);
void laplacianS8(const uint8_t* src, int8_t* dst, int32_t width, int32_t height, int32_t d);
void downsample2x2(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, uint8_t channels);
bool decimate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, uint8_t channels,
              int32_t step);
void pyramidDown(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width, int32_t height);
void smooth5HorizontalU8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                         const uint8_t* taps);
void smooth5VerticalU8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                       const uint8_t* taps);
// Normalised passes of 2r + 1 taps (r = 2 or 3); false for a tap sum of 0.
bool smoothNormHorizontalU8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                            const uint8_t* taps, int32_t r);
bool smoothNormVerticalU8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                          const uint8_t* taps, int32_t r);

// RGB to grey: (306 c0 + 601 c1 + 117 c2 + 512) >> 10 per packed pixel.
void convertRgbToGray(const uint8_t* src, uint8_t* dst, uint64_t count);
// Gradient products per interior pixel: g = (left - right + 1) >> 1 and
// (above - below + 1) >> 1 with arithmetic shifts; planes packed at stride width.
void computeGradientProducts(const uint8_t* image, int16_t* ixx, int16_t* iyy, int16_t* ixy,
                             int32_t stride, int32_t width, int32_t height);
// Separable float convolution with the n taps centred: centre times k[r],
// then each symmetric pair (summed first) times k[r - d], d = 1..r; false for
// n < 1. The horizontal pass goes into scratch, the vertical one into dst.
bool convolveSeparableF32(const float* src, int32_t W, int32_t H, float* dst, int32_t n,
                          const float* kH, const float* kV, float* scratch);

}  // namespace vizar::reference
