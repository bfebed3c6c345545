// Reductions of packed 8-bit images: 2 x 2 block means, decimation, the
// [1 4 6 4 1] pyramid step, and blur-then-decimate chains. Output row r of a
// reduction by s always starts at source row r x s, whatever the width.
#pragma once

#include <cstdint>

namespace vizar {

// (width / 2) x (height / 2) block means (a + b + c + d + 2) >> 2, per channel.
void downsample2x2(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                   uint8_t channels);
void downsample2x2Kernel(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                         uint8_t channels);

// (width / step) x (height / step) pixels: output (x, y) copies source pixel
// (x step, y step). False for step <= 0.
bool decimate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, uint8_t channels,
              int32_t step);
bool decimateKernel(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                    uint8_t channels, int32_t step);

// [1 4 6 4 1] / 16 reduction to (width / 2) x (height / 2) through temp
// ((height / 2) x width bytes). Border rows and columns take the nearest
// computed ones; images smaller than the kernel (width or height < 5) are
// decimated instead.
void pyramidDown(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width, int32_t height);
// The same with a temporary from the hooks; false, dst unwritten, when that fails.
bool pyramidDownOwnTemp(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// The horizontal pyramid step of one row of width bytes: output columns 1 to
// min(8 x blocks + remainder, the last computable one), then the end fill.
void pyrDownHorizontalRow(const uint8_t* src, uint8_t* dst, int32_t width, int32_t blocks,
                          int32_t remainder);

// gaussianBlur5x5 of src into work (temp as its temporary), then decimation
// by 2 into dst. work and temp hold width x height bytes.
void blurDecimate5x5(const uint8_t* src, uint8_t* dst, uint8_t* work, uint8_t* temp, int32_t width,
                     int32_t height);
bool blurDecimate5x5OwnTemp(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                            int32_t height);
bool blurDecimate5x5OwnBuffers(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// Chains of blurDecimate5x5 (halving with integer division at each stage);
// the last stage's bytes are copied to out.
void reduceImageHalf(const uint8_t* src, int32_t width, int32_t height, uint8_t* out, uint8_t* half,
                     uint8_t* work, uint8_t* temp);
void reduceImageQuarter(const uint8_t* src, int32_t width, int32_t height, uint8_t* out,
                        uint8_t* half, uint8_t* quarter, uint8_t* work, uint8_t* temp);
void reduceImageEighth(const uint8_t* src, int32_t width, int32_t height, uint8_t* out,
                       uint8_t* bufferA, uint8_t* bufferB, uint8_t* work, uint8_t* temp);

}  // namespace vizar
