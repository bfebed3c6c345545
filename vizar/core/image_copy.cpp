/*
 * Copies, crops, pastes, fills and thresholds packed 8-bit images with plain pointer arithmetic.
 * The functions that return bool check their arguments before the first write, so false leaves the
 * destination untouched. Offsets are computed in size_t after those checks, because a negative int
 * cast to size_t would become a huge value. No state is kept between calls; the caller owns the
 * buffers and must size them.
 */
#include "vizar/core/image_copy.h"

#include <emmintrin.h>
#include <smmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace vizar {

bool copyRect(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
              int8_t channels, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (x < 0 || y < 0) return false;
  // Negative sizes are refused here because the size_t casts below would turn them into huge
  // counts. A zero w or channels passes and leads to zero-byte copies.
  if (w < 0 || h < 0 || channels < 0) return false;
  // 64-bit sums: x + w must not wrap past the source's end.
  if (static_cast<int64_t>(x) + w > srcWidth || static_cast<int64_t>(y) + h > srcHeight) {
    return false;
  }
  if (h == 0) return true;
  const size_t c = static_cast<size_t>(channels);
  const size_t stride = static_cast<size_t>(srcWidth) * c;
  const size_t rowBytes = static_cast<size_t>(w) * c;
  // Pixels before the rectangle, times the bytes per pixel: at (2, 1) in a 3-channel image 9 wide,
  // (1 x 9 + 2) x 3 = 33.
  const uint8_t* s = src + (static_cast<size_t>(y) * static_cast<size_t>(srcWidth) +
                            static_cast<size_t>(x)) * c;
  for (int32_t r = 0; r < h; ++r) {
    std::memcpy(dst, s, rowBytes);
    dst += rowBytes;
    s += stride;
  }
  return true;
}

bool cropImage(const void* /*owner*/, uint8_t* dst, int32_t x0, int32_t y0, int32_t x1,
               int32_t y1, const uint8_t* src, int32_t srcWidth, int32_t srcHeight) {
  // With x0 >= 0 and x1 > x0 established, x1 - x0 below is positive and cannot overflow. The end
  // is exclusive, so x1 may equal srcWidth.
  if (!(x1 > x0) || x0 < 0 || y0 < 0 || !(y1 > y0) || x1 > srcWidth || y1 > srcHeight) {
    return false;
  }
  // Every destination byte is copied, so no zero fill is needed first.
  const size_t rowBytes = static_cast<size_t>(x1 - x0);
  const uint8_t* s = src + static_cast<size_t>(y0) * static_cast<size_t>(srcWidth) +
                     static_cast<size_t>(x0);
  for (int32_t r = y0; r < y1; ++r) {
    std::memcpy(dst, s, rowBytes);
    dst += rowBytes;
    s += srcWidth;
  }
  return true;
}

void copyPlaneStrided(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                      int8_t channels, int32_t srcStride, int32_t dstStride) {
  if (width <= 0 || height <= 0 || channels <= 0) return;
  const size_t c = static_cast<size_t>(channels);
  const size_t rowBytes = static_cast<size_t>(width) * c;
  // Only when both strides equal the width do the rows lie back to back, so one copy covers the
  // plane. Otherwise the gaps between rows must stay unwritten.
  if (width == srcStride && width == dstStride) {
    std::memcpy(dst, src, rowBytes * static_cast<size_t>(height));
    return;
  }
  const ptrdiff_t srcStep = static_cast<ptrdiff_t>(srcStride) * static_cast<ptrdiff_t>(c);
  const ptrdiff_t dstStep = static_cast<ptrdiff_t>(dstStride) * static_cast<ptrdiff_t>(c);
  for (int32_t r = 0; r < height; ++r) {
    std::memcpy(dst, src, rowBytes);
    src += srcStep;
    dst += dstStep;
  }
}

bool cropBilinear(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
                  int8_t channels, int32_t w, int32_t h, float x, float y) {
  // Written so that NaN fails every test: only a finite position inside the
  // source passes.
  if (!(x >= 0.0f) || !(y >= 0.0f)) return false;
  if (!(static_cast<float>(w) + x < static_cast<float>(srcWidth)) ||
      !(static_cast<float>(h) + y < static_cast<float>(srcHeight))) {
    return false;
  }
  if (h < 1) return true;
  if (w < 1 || channels < 1) return true;
  const int32_t ix = static_cast<int32_t>(x);
  const int32_t iy = static_cast<int32_t>(y);
  // The float sums above may round; the neighbours read must exist exactly.
  if (static_cast<int64_t>(ix) + w >= srcWidth || static_cast<int64_t>(iy) + h >= srcHeight) {
    return false;
  }
  const float fx = x - static_cast<float>(ix);
  const float fy = y - static_cast<float>(iy);
  // One fraction holds for the whole crop, so the weights are computed once. They add up to 1
  // apart from rounding, which keeps v within the byte range. For x = 0.5, y = 0 they are 0.5,
  // 0.5, 0, 0, and pixels 10 and 20 give 15.
  const float w00 = (1.0f - fx) * (1.0f - fy);
  const float w10 = fx * (1.0f - fy);
  const float w01 = (1.0f - fx) * fy;
  const float w11 = fx * fy;
  const size_t c = static_cast<size_t>(channels);
  const size_t stride = static_cast<size_t>(srcWidth) * c;
  const size_t rowBytes = static_cast<size_t>(w) * c;
  const uint8_t* base =
      src + (static_cast<size_t>(iy) * static_cast<size_t>(srcWidth) + static_cast<size_t>(ix)) * c;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* p0 = base + static_cast<size_t>(r) * stride;
    const uint8_t* p1 = p0 + stride;
    for (size_t i = 0; i < rowBytes; ++i) {
      // i + c is the same channel one pixel to the right. Neighbours are read even at weight 0, so
      // whole-number positions need them too. Adding 0.5 makes the truncating cast round to
      // nearest.
      const float v = w00 * static_cast<float>(p0[i]) + w10 * static_cast<float>(p0[i + c]) +
                      w01 * static_cast<float>(p1[i]) + w11 * static_cast<float>(p1[i + c]) + 0.5f;
      *dst++ = static_cast<uint8_t>(static_cast<int32_t>(v));
    }
  }
  return true;
}

bool pasteIntoCanvas(const uint8_t* src, int32_t width, int32_t height, int32_t border,
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight) {
  if (width < 1 || height < 1 || border < 0) return false;
  if (static_cast<int64_t>(border) + width > dstWidth ||
      static_cast<int64_t>(border) + height > dstHeight) {
    return false;
  }
  const size_t left = static_cast<size_t>(border);
  const size_t w = static_cast<size_t>(width);
  // Not negative thanks to the fit check, and free to differ from border.
  const size_t right = static_cast<size_t>(dstWidth) - left - w;
  for (int32_t r = 0; r < dstHeight; ++r) {
    // Rows above and below the image replicate its first and last row; the
    // columns left and right replicate that row's end pixels.
    int32_t sy = r - border;
    // Clamping picks the source row: with border 1, height 2 and 4 canvas rows, r = 0, 1, 2, 3
    // gives sy = 0, 0, 1, 1.
    if (sy < 0) sy = 0;
    if (sy > height - 1) sy = height - 1;
    const uint8_t* s = src + static_cast<size_t>(sy) * w;
    uint8_t* d = dst + static_cast<size_t>(r) * static_cast<size_t>(dstWidth);
    std::memset(d, s[0], left);
    std::memcpy(d + left, s, w);
    std::memset(d + left + w, s[w - 1], right);
  }
  return true;
}

void fillImage(uint8_t* dst, int32_t width, int32_t height, int32_t value) {
  if (width <= 0 || height <= 0) return;
  std::memset(dst, value & 0xFF, static_cast<size_t>(width) * static_cast<size_t>(height));
}

void thresholdInPlaceReference(uint8_t* buffer, uint64_t count, uint8_t threshold,
                               uint8_t maxValue) {
  for (uint64_t i = 0; i < count; ++i) buffer[i] = buffer[i] < threshold ? 0 : maxValue;
}

bool thresholdInPlace(uint8_t* buffer, int32_t width, int32_t height, uint8_t threshold,
                      uint8_t maxValue) {
  if (!buffer || width < 0 || height < 0) return false;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
  const __m128i m = _mm_set1_epi8(static_cast<char>(maxValue));
  size_t i = 0;
  // Whole blocks of 16; the 0 to 15 bytes left go to the scalar loop. With 17 bytes, i stops at 16
  // and one byte remains.
  for (; i + 16 <= count; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
    // v >= t exactly when max(v, t) == v (unsigned).
    __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(v, t), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + i), _mm_and_si128(ge, m));
  }
  thresholdInPlaceReference(buffer + i, count - i, threshold, maxValue);
  return true;
}

float maxScaleRatio(const void* /*owner*/, int32_t a, int32_t b, int32_t c, int32_t d) {
  const float p = static_cast<float>(a) / static_cast<float>(c);
  const float q = static_cast<float>(b) / static_cast<float>(d);
  return p < q ? q : p;
}

namespace {

// Reflects v with a direct formula while one or two mirrorings are enough, and with a modulo
// beyond that. A non-finite v, or an image with a single position, gives 0.
float foldCoordinate(float v, int32_t n) {
  if (n <= 1 || !std::isfinite(v)) return 0.0f;
  const float last = static_cast<float>(n - 1);
  const float mirror = static_cast<float>(n - 3);
  const float nf = static_cast<float>(n);
  if (v < 0.0f) {
    v = -v;
    // mirror - (v - nf) equals 2n - 3 - v. For n = 10, v = -9 becomes 9, which is already at last,
    // and then 8.
    if (v >= last) v = mirror - (v - nf);
  } else if (v >= last) {
    v = mirror - (v - nf);
    // One more reflection at 0: for n = 10, v = 19 gives -2, then 2.
    if (v < 0.0f) v = -v;
  }
  if (v >= 0.0f && v < nf) return v;
  // Far outside: the two mirrors (at 0 and n - 1.5) repeat with period
  // 2n - 3; fold the distance into one period, then into the image.
  const float period = static_cast<float>(2 * n - 3);
  // For n = 10 the period is 17: v = 100 arrives here as 83, leaves 15, and 17 - 15 = 2.
  float r = std::fmod(std::fabs(v), period);
  if (r >= last) r = period - r;
  if (!(r >= 0.0f && r < nf)) r = 0.0f;
  return r;
}

}  // namespace

void reflectCoordinates(const void* /*owner*/, float* x, float* y, int32_t width, int32_t height) {
  *x = foldCoordinate(*x, width);
  *y = foldCoordinate(*y, height);
}

}  // namespace vizar
