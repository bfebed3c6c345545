// Separable integer Gaussians on packed 8-bit and signed 16-bit planes: a
// 5-tap [1 4 6 4 1] / 16 and a 7-tap [2 7 14 18 14 7 2] / 64, each pass
// rounded half up (the 16-bit passes toward minus infinity after adding 8).
// The two-pass blurs run horizontal (src to temp) then vertical (temp to dst)
// and replicate the outermost rows and columns from the nearest computed ones.
#pragma once

#include <cstdint>

namespace vizar {

// Horizontal passes write columns 2 to width - 3 (3 to width - 4) of every
// row, nothing when width < 5 (< 7). Vertical passes write rows 2 to
// height - 3 (3 to height - 4) and fill the border columns of those rows
// from the nearest computed column; nothing when the image is smaller than
// the kernel in either direction.
void gaussian5Horizontal(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void gaussian5Vertical(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void gaussian7Horizontal(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void gaussian7Vertical(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// Full blurs: every pixel of dst is written. temp holds width x height bytes;
// src and dst may be the same buffer. An image smaller than the kernel in
// either direction has no computed pixel to replicate and is copied as is.
void gaussianBlur5x5(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width,
                     int32_t height);
void gaussianBlur7x7(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width,
                     int32_t height);

// The same with a temporary from the allocator hooks. False, dst unwritten,
// when it cannot be allocated.
bool gaussianBlur5x5OwnTemp(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
bool gaussianBlur7x7OwnTemp(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// ksize 5: the 5 x 5 blur; any other value: the 7 x 7 blur.
bool gaussianBlur(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t ksize);

// 5-tap passes on signed 16-bit planes (sums in 32 bits, never saturating).
void gaussian5HorizontalS16(const int16_t* src, int16_t* dst, int32_t width, int32_t height);
void gaussian5VerticalS16(const int16_t* src, int16_t* dst, int32_t width, int32_t height);
void gaussian5HorizontalS16Kernel(const int16_t* src, int16_t* dst, int32_t width, int32_t height);
void gaussian5VerticalS16Kernel(const int16_t* src, int16_t* dst, int32_t width, int32_t height);

// Contiguous runs without row structure: output i filters src[i .. i + 6]
// (src[i .. i + 4]); 8 x blocks + remainder outputs.
void gaussian7Span(const uint8_t* src, uint8_t* dst, int32_t blocks, int32_t remainder);
void gaussian5Span(const uint8_t* src, uint8_t* dst, int32_t blocks, int32_t remainder);

}  // namespace vizar
