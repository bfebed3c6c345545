// Plain pixel operations on packed 8-bit images given as a pointer plus
// width, height and channel count: rectangle copies and crops, a strided
// plane copy, a sub-pixel crop, pasting into a canvas with replicated
// borders, fills, a two-level threshold and coordinate folding.
#pragma once

#include <cstdint>

namespace vizar {

// Copies the w x h rectangle at (x, y) of a packed source (rows of
// srcWidth x channels bytes) into dst, packed. False, nothing copied, for a
// negative origin, size or channel count, or a rectangle reaching past the
// source. True without copying for h = 0.
bool copyRect(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
              int8_t channels, int32_t x, int32_t y, int32_t w, int32_t h);

// Copies [x0, x1) x [y0, y1) of a one-channel image into a packed dst of
// (x1 - x0) bytes per row. False for an empty rectangle or one not inside
// the source. owner is not read (the calling object passes itself).
bool cropImage(const void* owner, uint8_t* dst, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
               const uint8_t* src, int32_t srcWidth, int32_t srcHeight);

// Copies height rows of width pixels; strides are in pixels.
void copyPlaneStrided(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                      int8_t channels, int32_t srcStride, int32_t dstStride);

// Samples the w x h crop whose top-left corner is at the fractional source
// position (x, y), bilinearly. The right and lower neighbours of the crop
// must exist: false when x + w >= srcWidth or y + h >= srcHeight, for a
// negative or non-finite position.
bool cropBilinear(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
                  int8_t channels, int32_t w, int32_t h, float x, float y);

// Copies a one-channel width x height image into a dstWidth x dstHeight
// canvas at (border, border); the rest of the canvas replicates the nearest
// source pixel. False, nothing written, when the image does not fit.
bool pasteIntoCanvas(const uint8_t* src, int32_t width, int32_t height, int32_t border,
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight);

// Sets width x height bytes to the low byte of value.
void fillImage(uint8_t* dst, int32_t width, int32_t height, int32_t value);

// Every byte below threshold becomes 0, every other maxValue. False for a
// null buffer or a negative size.
bool thresholdInPlace(uint8_t* buffer, int32_t width, int32_t height, uint8_t threshold,
                      uint8_t maxValue);

// The larger of a / c and b / d in single precision. owner is not read.
float maxScaleRatio(const void* owner, int32_t a, int32_t b, int32_t c, int32_t d);

// Folds a position back into the image: a coordinate below 0 is mirrored at
// 0, one at or past n - 1 at n - 1.5 (x = 9 of width 10 becomes 8). Every
// result lies in [0, n). owner is not read.
void reflectCoordinates(const void* owner, float* x, float* y, int32_t width, int32_t height);

// The scalar threshold loop: the tail of the vector path and the oracle of
// its tests.
void thresholdInPlaceReference(uint8_t* buffer, uint64_t count, uint8_t threshold,
                               uint8_t maxValue);

}  // namespace vizar
