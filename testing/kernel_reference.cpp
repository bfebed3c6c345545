/*
 * Computes blurs, Laplacians, reductions, grey conversion, gradient products and float convolution
 * with plain loops, one pixel at a time. Apart from the gradient input, images are packed with no
 * gap between rows. The single passes work where the whole window fits, and the complete blurs
 * chain a horizontal pass into temp, a vertical pass into dst and a fill of the border rows. Much
 * of the per-pixel arithmetic comes from the included vizar headers, so a change there changes
 * these results too.
 */
#include "testing/kernel_reference.h"

#include <cstddef>
#include <cstring>

#include "vizar/core/blur_pixels.h"
#include "vizar/core/image_smoother.h"

namespace vizar::reference {

namespace {

// Widens before multiplying, so a large image does not overflow int32_t. Coordinates must not be
// negative.
size_t idx(int32_t x, int32_t y, int32_t w) {
  return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
}

// Repeats the outermost computed pixel of a row over the r columns on each side. It needs w > 2 *
// r: for w = 7 and r = 2, columns 0 and 1 copy column 2, and columns 5 and 6 copy column 4.
template <typename T>
void fillColumns(T* dst, int32_t w, int32_t y, int32_t r) {
  for (int32_t k = 0; k < r; ++k) {
    dst[idx(k, y, w)] = dst[idx(r, y, w)];
    dst[idx(w - 1 - k, y, w)] = dst[idx(w - 1 - r, y, w)];
  }
}

// Copies whole rows, so rows r and h - 1 - r must already have their border columns filled; that
// gives the corners their values.
void fillRows(uint8_t* dst, int32_t w, int32_t h, int32_t r) {
  for (int32_t x = 0; x < w; ++x) {
    for (int32_t k = 0; k < r; ++k) {
      dst[idx(x, k, w)] = dst[idx(x, r, w)];
      dst[idx(x, h - 1 - k, w)] = dst[idx(x, h - 1 - r, w)];
    }
  }
}

// True tells the caller to stop: the image is empty, or it is smaller than k in one direction and
// was copied unchanged. With k = 5, a 4 x 100 image is copied and a 5 x 5 one is left to the blur.
bool copiedWhenSmall(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int32_t k) {
  if (w <= 0 || h <= 0) return true;
  if (w >= k && h >= k) return false;
  for (size_t i = 0; i < idx(0, h, w); ++i) dst[i] = src[i];
  return true;
}

}  // namespace

// Leaves the two outer columns on each side unwritten; gaussian5Vertical does not read them.
void gaussian5Horizontal(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  if (w < 5) return;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 2; x < w - 2; ++x) dst[idx(x, y, w)] = gauss5At(src + idx(x, y, w), 1);
  }
}

void gaussian5Vertical(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  if (h < 5 || w < 5) return;
  for (int32_t y = 2; y < h - 2; ++y) {
    for (int32_t x = 2; x < w - 2; ++x) dst[idx(x, y, w)] = gauss5At(src + idx(x, y, w), w);
    fillColumns(dst, w, y, 2);
  }
}

void gaussian7Horizontal(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  if (w < 7) return;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 3; x < w - 3; ++x) dst[idx(x, y, w)] = gauss7At(src + idx(x, y, w), 1);
  }
}

void gaussian7Vertical(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  if (h < 7 || w < 7) return;
  for (int32_t y = 3; y < h - 3; ++y) {
    for (int32_t x = 3; x < w - 3; ++x) dst[idx(x, y, w)] = gauss7At(src + idx(x, y, w), w);
    fillColumns(dst, w, y, 3);
  }
}

// temp must hold w * h bytes and overlap neither src nor dst, since each pass reads neighbours it
// would otherwise have overwritten. dst may be src, which is no longer read once temp is filled.
void gaussianBlur5x5(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t w, int32_t h) {
  if (copiedWhenSmall(src, dst, w, h, 5)) return;
  gaussian5Horizontal(src, temp, w, h);
  gaussian5Vertical(temp, dst, w, h);
  fillRows(dst, w, h, 2);
}

void gaussianBlur7x7(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t w, int32_t h) {
  if (copiedWhenSmall(src, dst, w, h, 7)) return;
  gaussian7Horizontal(src, temp, w, h);
  gaussian7Vertical(temp, dst, w, h);
  fillRows(dst, w, h, 3);
}

void gaussian5HorizontalS16(const int16_t* src, int16_t* dst, int32_t w, int32_t h) {
  if (w < 5) return;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 2; x < w - 2; ++x) dst[idx(x, y, w)] = gauss5S16At(src + idx(x, y, w), 1);
  }
}

// Fills the border columns but leaves the first and last two rows of dst unwritten.
void gaussian5VerticalS16(const int16_t* src, int16_t* dst, int32_t w, int32_t h) {
  if (h < 5 || w < 5) return;
  for (int32_t y = 2; y < h - 2; ++y) {
    for (int32_t x = 2; x < w - 2; ++x) dst[idx(x, y, w)] = gauss5S16At(src + idx(x, y, w), w);
    fillColumns(dst, w, y, 2);
  }
}

// A border of d pixels stays unwritten. With d = 2, a width of 5 still gives one column, x = 2,
// while a width of 4 gives none.
void laplacianS16(const uint8_t* src, int16_t* dst, int32_t w, int32_t h, int32_t d) {
  if (d < 0 || w <= 2 * d || h <= 2 * d) return;
  for (int32_t y = d; y < h - d; ++y) {
    for (int32_t x = d; x < w - d; ++x) dst[idx(x, y, w)] = laplacianAt(src + idx(x, y, w), w, d);
  }
}

void laplacianS8(const uint8_t* src, int8_t* dst, int32_t w, int32_t h, int32_t d) {
  if (d < 0 || w <= 2 * d || h <= 2 * d) return;
  for (int32_t y = d; y < h - d; ++y) {
    for (int32_t x = d; x < w - d; ++x) {
      dst[idx(x, y, w)] = laplacianS8Of(laplacianAt(src + idx(x, y, w), w, d));
    }
  }
}

// Adding 2 before the shift rounds the mean to nearest, halves upwards: 1, 1, 2, 2 sum to 6 and
// give 2. An odd last row or column is dropped.
void downsample2x2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, uint8_t channels) {
  const int32_t outW = w / 2, outH = h / 2, c = channels;
  for (int32_t y = 0; y < outH; ++y) {
    for (int32_t x = 0; x < outW; ++x) {
      for (int32_t k = 0; k < c; ++k) {
        const size_t a = idx(2 * x, 2 * y, w) * static_cast<size_t>(c) + static_cast<size_t>(k);
        const size_t below = static_cast<size_t>(w) * static_cast<size_t>(c);
        dst[idx(x, y, outW) * static_cast<size_t>(c) + static_cast<size_t>(k)] = static_cast<uint8_t>(
            (src[a] + src[a + static_cast<size_t>(c)] + src[a + below] + src[a + below + static_cast<size_t>(c)] + 2) >> 2);
      }
    }
  }
}

// Keeps the top-left pixel of each step x step cell: width 7 with step 2 takes columns 0, 2 and 4.
// A step that is not positive is refused before it can divide.
bool decimate(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, uint8_t channels,
              int32_t step) {
  if (step <= 0) return false;
  const int32_t outW = w / step, outH = h / step, c = channels;
  for (int32_t y = 0; y < outH; ++y) {
    for (int32_t x = 0; x < outW; ++x) {
      for (int32_t k = 0; k < c; ++k) {
        dst[idx(x, y, outW) * static_cast<size_t>(c) + static_cast<size_t>(k)] =
            src[idx(x * step, y * step, w) * static_cast<size_t>(c) + static_cast<size_t>(k)];
      }
    }
  }
  return true;
}

// Filters vertically at every second source row into temp, then horizontally at every second
// column into dst, and copies the edges from their neighbours. An 8 x 8 image gives 4 x 4: rows
// and columns 1 and 2 are computed, 0 and 3 are copies.
void pyramidDown(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t w, int32_t h) {
  if (w < 2 || h < 2) return;
  if (w < 5 || h < 5) {
    decimate(src, dst, w, h, 1, 2);
    return;
  }
  const int32_t outW = w / 2, outH = h / 2;
  int32_t lastRow = 0;
  // The bound amounts to 2k + 2 < h, which keeps two source rows below the centre row. For h = 8,
  // k takes 1 and 2.
  for (int32_t k = 1; 2 * k - 2 < h - 4; ++k) {
    for (int32_t x = 0; x < w; ++x) temp[idx(x, k, w)] = gauss5At(src + idx(x, 2 * k, w), w);
    lastRow = k;
  }
  // The largest x with 2x + 2 < w: 2 for a width of 8, 3 for 9.
  const int32_t last = (w - 4 + 1) / 2;
  for (int32_t j = 1; j <= lastRow && j < outH; ++j) {
    for (int32_t x = 1; x <= last; ++x) dst[idx(x, j, outW)] = gauss5At(temp + idx(2 * x, j, w), 1);
    dst[idx(0, j, outW)] = dst[idx(1, j, outW)];
    // With an even width the last output column would be centred on w - 2, too close to the edge
    // to filter; with an odd width the loop has already computed it.
    if (w % 2 == 0) dst[idx(outW - 1, j, outW)] = dst[idx(outW - 2, j, outW)];
  }
  for (int32_t x = 0; x < outW; ++x) {
    dst[idx(x, 0, outW)] = dst[idx(x, 1, outW)];
    dst[idx(x, outH - 1, outW)] = dst[idx(x, outH - 2, outW)];
  }
}

// Forwards to the smoother's own scalar kernel, so a comparison with this function cannot reveal
// an error in that kernel.
void smooth5HorizontalU8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h,
                         const uint8_t* taps) {
  smooth5HorizontalU8Scalar(src, dst, w, h, taps);
}

void smooth5VerticalU8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, const uint8_t* taps) {
  smooth5VerticalU8Scalar(src, dst, w, h, taps);
}

// False means that the taps sum to 0 and dst is untouched. An image narrower than the window
// returns true, also with nothing written.
bool smoothNormHorizontalU8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h,
                            const uint8_t* taps, int32_t r) {
  const uint32_t S = normTapSum(taps, r);
  if (S == 0) return false;
  if (w < 2 * r + 1) return true;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = r; x < w - r; ++x) dst[idx(x, y, w)] = smoothNormAt(src + idx(x, y, w), 1, taps, r, S);
  }
  return true;
}

bool smoothNormVerticalU8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, const uint8_t* taps,
                          int32_t r) {
  const uint32_t S = normTapSum(taps, r);
  if (S == 0) return false;
  if (h < 2 * r + 1 || w < 2 * r + 1) return true;
  for (int32_t y = r; y < h - r; ++y) {
    for (int32_t x = r; x < w - r; ++x) dst[idx(x, y, w)] = smoothNormAt(src + idx(x, y, w), w, taps, r, S);
  }
  return true;
}

void convertRgbToGray(const uint8_t* src, uint8_t* dst, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t c0 = src[3 * i], c1 = src[3 * i + 1], c2 = src[3 * i + 2];
    // The weights add up to 1024, so the shift divides by their sum and 512 rounds. Three values
    // of 255 give 261632 >> 10 = 255, which still fits a byte.
    dst[i] = static_cast<uint8_t>((306 * c0 + 601 * c1 + 117 * c2 + 512) >> 10);
  }
}

// stride applies to image only; the three outputs are packed at width. Unusable arguments return
// silently, and the one-pixel border of the outputs is not written.
void computeGradientProducts(const uint8_t* image, int16_t* ixx, int16_t* iyy, int16_t* ixy,
                             int32_t stride, int32_t width, int32_t height) {
  if (!image || !ixx || !iyy || !ixy || height < 3 || width < 3 || stride < width) return;
  for (int32_t y = 1; y < height - 1; ++y) {
    const uint8_t* above = image + static_cast<ptrdiff_t>(y - 1) * stride;
    const uint8_t* row = above + stride;
    const uint8_t* below = row + stride;
    const ptrdiff_t plane = static_cast<ptrdiff_t>(y) * width;
    for (int32_t x = 1; x < width - 1; ++x) {
      // Arithmetic shifts: the floor of half the negated central difference.
      const int32_t gx = (row[x - 1] - row[x + 1] + 1) >> 1;
      // The added 1 makes halves round up: 10 above and 13 below give -2 >> 1 = -1, the reverse
      // gives 4 >> 1 = 2.
      const int32_t gy = (above[x] - below[x] + 1) >> 1;
      // Both gradients lie in -127 to 128, so a product is at most 16384 and fits int16_t.
      ixx[plane + x] = static_cast<int16_t>(gx * gx);
      iyy[plane + x] = static_cast<int16_t>(gy * gy);
      ixy[plane + x] = static_cast<int16_t>(gx * gy);
    }
  }
}

namespace {

// Reads only the first r + 1 taps and uses each outer one for both sides, so the kernel must be
// symmetric. With r = 1 and taps 1, 2, 1 it forms 2 * p[0] + 1 * (p[-step] + p[step]).
float convolveAt(const float* p, ptrdiff_t step, const float* k, int32_t r) {
  float t = p[0] * k[r];
  for (int32_t d = 1; d <= r; ++d) t += (p[-d * step] + p[d * step]) * k[r - d];
  return t;
}

}  // namespace

bool convolveSeparableF32(const float* src, int32_t W, int32_t H, float* dst, int32_t n,
                          const float* kH, const float* kV, float* scratch) {
  if (n < 1) return false;
  const int32_t r = (n - 1) / 2;
  if (W <= 2 * r) return true;
  // This pass covers all rows, border ones included, because the vertical pass reads r rows above
  // and below its centre.
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = r; x < W - r; ++x) scratch[idx(x, y, W)] = convolveAt(src + idx(x, y, W), 1, kH, r);
  }
  for (int32_t y = r; y < H - r; ++y) {
    for (int32_t x = r; x < W - r; ++x) dst[idx(x, y, W)] = convolveAt(scratch + idx(x, y, W), W, kV, r);
  }
  return true;
}

}  // namespace vizar::reference
