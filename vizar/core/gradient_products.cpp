#include "vizar/core/gradient_products.h"

#include <cstddef>

namespace vizar {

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
      const int32_t gy = (above[x] - below[x] + 1) >> 1;
      ixx[plane + x] = static_cast<int16_t>(gx * gx);
      iyy[plane + x] = static_cast<int16_t>(gy * gy);
      ixy[plane + x] = static_cast<int16_t>(gx * gy);
    }
  }
}

void gradientProducts(const uint8_t* image, int16_t* ixx, int16_t* iyy, int16_t* ixy,
                      int32_t stride, int32_t width, int32_t height) {
  computeGradientProducts(image, ixx, iyy, ixy, stride, width, height);
}

}  // namespace vizar
