/*
 * Blurs 8-bit and signed 16-bit planes with separable 5- and 7-tap filters. The public functions
 * hand a row-kernel type to templates through withBlurRows, so that the loops over rows are
 * written once for whichever kernels it picks. The full blurs first deal with images smaller than
 * the kernel, then feed horizontally filtered rows through temp into the vertical filter and
 * finally replicate the borders. The own-temporary variants allocate that plane, run the same blur
 * and free it again.
 */
#include "vizar/core/gaussian_blur.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/blur_rows.h"
#include "vizar/core/image.h"

namespace vizar {

namespace {

// Widens before multiplying, since 50000 x 50000 does not fit in 32 bits. It also serves as the
// offset of row y, counted in elements, which is why the 16-bit passes can use it too.
size_t planeBytes(int32_t width, int32_t height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height);
}

template <class R>
void horizontal5(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  if (w < 5) return;
  for (int32_t y = 0; y < h; ++y) R::gauss5HRow(src + planeBytes(w, y), dst + planeBytes(w, y), w);
}

template <class R>
void horizontal7(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  if (w < 7) return;
  for (int32_t y = 0; y < h; ++y) R::gauss7HRow(src + planeBytes(w, y), dst + planeBytes(w, y), w);
}

// Border columns of one output row take the nearest computed column.
template <typename T>
void fillBorderColumns(T* row, int32_t w, int32_t r) {
  // Needs w >= 2r + 1, so that both source columns are computed ones. With w = 8 and r = 2,
  // columns 0 and 1 take column 2, and columns 7 and 6 take column 5.
  for (int32_t k = 0; k < r; ++k) {
    row[k] = row[r];
    row[w - 1 - k] = row[w - 1 - r];
  }
}

template <class R>
void vertical5(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  // Narrower than the kernel: no computed column to fill the border from.
  if (h < 5 || w < 5) return;
  for (int32_t y = 2; y < h - 2; ++y) {
    uint8_t* row = dst + planeBytes(w, y);
    R::gauss5VRow(src + planeBytes(w, y), row, w, 2, w - 2);
    fillBorderColumns(row, w, 2);
  }
}

template <class R>
void vertical7(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  if (h < 7 || w < 7) return;
  for (int32_t y = 3; y < h - 3; ++y) {
    uint8_t* row = dst + planeBytes(w, y);
    R::gauss7VRow(src + planeBytes(w, y), row, w, 3, w - 3);
    fillBorderColumns(row, w, 3);
  }
}

// Copies whole rows, so the corners come out right only if the border columns of rows r and h - 1
// - r were filled before. With h = 6 and r = 2, rows 0 and 1 copy row 2, and rows 5 and 4 copy row
// 3.
void fillBorderRows(uint8_t* dst, int32_t w, int32_t h, int32_t r) {
  const size_t row = static_cast<size_t>(w);
  for (int32_t k = 0; k < r; ++k) {
    std::memcpy(dst + row * static_cast<size_t>(k), dst + row * static_cast<size_t>(r), row);
    std::memcpy(dst + row * static_cast<size_t>(h - 1 - k), dst + row * static_cast<size_t>(h - 1 - r), row);
  }
}

// The two passes interleaved row by row: output row y - r is filtered as soon
// as the horizontal pass has written temp row y + r, so the rows it reads are
// still in cache. Same results as running the passes one after the other;
// with src equal to dst, a source row is always read before its output row
// is written.
template <class R>
void blur5(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    R::gauss5HRow(src + planeBytes(w, y), temp + planeBytes(w, y), w);
    // The vertical filter trails by two rows because it needs two temp rows below its centre. With
    // h = 6, y = 4 produces output row 2 and y = 5 produces row 3, the last computed one.
    const int32_t out = y - 2;
    if (out >= 2) {
      uint8_t* row = dst + planeBytes(w, out);
      R::gauss5VRow(temp + planeBytes(w, out), row, w, 2, w - 2);
      fillBorderColumns(row, w, 2);
    }
  }
  // Has to wait for the loop to end: in place, rows 0 and 1 of dst are also source rows, and the
  // bottom border copies a row that is finished last.
  fillBorderRows(dst, w, h, 2);
}

template <class R>
void blur7(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    R::gauss7HRow(src + planeBytes(w, y), temp + planeBytes(w, y), w);
    // Same scheme with a lag of three: the first output, row 3, appears at y = 6, once temp rows 0
    // to 6 exist.
    const int32_t out = y - 3;
    if (out >= 3) {
      uint8_t* row = dst + planeBytes(w, out);
      R::gauss7VRow(temp + planeBytes(w, out), row, w, 3, w - 3);
      fillBorderColumns(row, w, 3);
    }
  }
  fillBorderRows(dst, w, h, 3);
}

// An image smaller than the kernel keeps its pixels (and a non-positive size
// writes nothing): true when the caller is done.
bool blurTooSmall(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int32_t k) {
  if (w <= 0 || h <= 0) return true;
  if (w >= k && h >= k) return false;
  if (src != dst) std::memmove(dst, src, planeBytes(w, h));
  return true;
}

template <class R>
void horizontalS16(const int16_t* src, int16_t* dst, int32_t w, int32_t h) {
  if (w < 5) return;
  for (int32_t y = 0; y < h; ++y) {
    // Step 1 takes the taps from neighbouring columns. The two columns at each end are left as
    // they were, unlike in the vertical pass, which fills them.
    R::gauss5S16Run(src + planeBytes(w, y), dst + planeBytes(w, y), 1, 2, w - 2);
  }
}

template <class R>
void verticalS16(const int16_t* src, int16_t* dst, int32_t w, int32_t h) {
  if (h < 5 || w < 5) return;
  for (int32_t y = 2; y < h - 2; ++y) {
    int16_t* row = dst + planeBytes(w, y);
    // A step of w elements turns the same run into a vertical filter, reaching two rows up and
    // down; hence the row range 2 to h - 3.
    R::gauss5S16Run(src + planeBytes(w, y), row, w, 2, w - 2);
    fillBorderColumns(row, w, 2);
  }
}

// Expects positive sizes, because a negative one would become huge in the unsigned cast; both
// callers have already returned for those. A byte count that cannot be formed gives null, which
// they report like a failed allocation.
uint8_t* allocTemp(int32_t width, int32_t height) {
  uint64_t bytes = 0;
  if (!imageByteCount(static_cast<uint64_t>(width), static_cast<uint64_t>(height), 1, &bytes)) {
    return nullptr;
  }
  return allocZeroedArray<uint8_t>(bytes);
}

}  // namespace

void gaussian5Horizontal(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  // The generic lambda receives an object only for its type; decltype passes that type on as the
  // template argument R.
  withBlurRows([&](auto rows) { horizontal5<decltype(rows)>(src, dst, width, height); });
}

void gaussian5Vertical(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  withBlurRows([&](auto rows) { vertical5<decltype(rows)>(src, dst, width, height); });
}

void gaussian7Horizontal(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  withBlurRows([&](auto rows) { horizontal7<decltype(rows)>(src, dst, width, height); });
}

void gaussian7Vertical(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  withBlurRows([&](auto rows) { vertical7<decltype(rows)>(src, dst, width, height); });
}

void gaussianBlur5x5(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width,
                     int32_t height) {
  if (blurTooSmall(src, dst, width, height, 5)) return;
  withBlurRows([&](auto rows) { blur5<decltype(rows)>(src, dst, temp, width, height); });
}

void gaussianBlur7x7(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width,
                     int32_t height) {
  if (blurTooSmall(src, dst, width, height, 7)) return;
  withBlurRows([&](auto rows) { blur7<decltype(rows)>(src, dst, temp, width, height); });
}

bool gaussianBlur5x5OwnTemp(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  // Tested before allocating, so an image that is merely copied needs no temporary and cannot fail
  // for lack of memory.
  if (blurTooSmall(src, dst, width, height, 5)) return true;
  uint8_t* temp = allocTemp(width, height);
  if (!temp) return false;
  gaussianBlur5x5(src, dst, temp, width, height);
  freeCountedBlock(temp);
  return true;
}

bool gaussianBlur7x7OwnTemp(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  if (blurTooSmall(src, dst, width, height, 7)) return true;
  uint8_t* temp = allocTemp(width, height);
  if (!temp) return false;
  gaussianBlur7x7(src, dst, temp, width, height);
  freeCountedBlock(temp);
  return true;
}

bool gaussianBlur(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t ksize) {
  if (ksize == 5) return gaussianBlur5x5OwnTemp(src, dst, width, height);
  return gaussianBlur7x7OwnTemp(src, dst, width, height);
}

void gaussian5HorizontalS16Kernel(const int16_t* src, int16_t* dst, int32_t width, int32_t height) {
  withBlurRows([&](auto rows) { horizontalS16<decltype(rows)>(src, dst, width, height); });
}

void gaussian5VerticalS16Kernel(const int16_t* src, int16_t* dst, int32_t width, int32_t height) {
  withBlurRows([&](auto rows) { verticalS16<decltype(rows)>(src, dst, width, height); });
}

void gaussian5HorizontalS16(const int16_t* src, int16_t* dst, int32_t width, int32_t height) {
  gaussian5HorizontalS16Kernel(src, dst, width, height);
}

void gaussian5VerticalS16(const int16_t* src, int16_t* dst, int32_t width, int32_t height) {
  gaussian5VerticalS16Kernel(src, dst, width, height);
}

void gaussian7Span(const uint8_t* src, uint8_t* dst, int32_t blocks, int32_t remainder) {
  // Computed in 64 bits because 8 * blocks can exceed the 32-bit range. Two blocks and a remainder
  // of 3 give 19 outputs, which read 25 source bytes, six more than are written.
  const int64_t n = 8 * static_cast<int64_t>(blocks) + remainder;
  for (int64_t i = 0; i < n; ++i) dst[i] = gauss7At(src + i + 3, 1);
}

void gaussian5Span(const uint8_t* src, uint8_t* dst, int32_t blocks, int32_t remainder) {
  const int64_t n = 8 * static_cast<int64_t>(blocks) + remainder;
  // The centre tap lies at i + 2, so the caller must supply n + 4 readable source bytes.
  for (int64_t i = 0; i < n; ++i) dst[i] = gauss5At(src + i + 2, 1);
}

}  // namespace vizar
