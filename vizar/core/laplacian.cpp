/*
 * Runs the Laplacian over the interior rows of an image. Each kernel first checks that an interior
 * exists, then withBlurRows passes in an object whose type supplies the row functions, and
 * laplacianRows calls the one that fits the destination type.
 */
#include "vizar/core/laplacian.h"

#include "vizar/core/blur_rows.h"

namespace vizar {

namespace {

// The doubling is done in 64 bits so that a large d cannot overflow. For d = 2 both sides must be
// at least 5.
bool laplacianWrites(int32_t width, int32_t height, int32_t d) {
  return d >= 0 && width > 2 * static_cast<int64_t>(d) && height > 2 * static_cast<int64_t>(d);
}

template <class R, typename T>
void laplacianRows(const uint8_t* src, T* dst, int32_t w, int32_t h, int32_t d) {
  for (int32_t y = d; y < h - d; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(w);
    // The element size selects the row function at compile time.
    if constexpr (sizeof(T) == 2) {
      R::laplacianS16Row(src + row, dst + row, w, d, d, w - d);
    } else {
      R::laplacianS8Row(src + row, dst + row, w, d, d, w - d);
    }
  }
}

}  // namespace

void laplacianS16Kernel(const uint8_t* src, int16_t* dst, int32_t width, int32_t height, int32_t d) {
  if (!laplacianWrites(width, height, d)) return;
  withBlurRows([&](auto rows) { laplacianRows<decltype(rows)>(src, dst, width, height, d); });
}

void laplacianS8Kernel(const uint8_t* src, int8_t* dst, int32_t width, int32_t height, int32_t d) {
  if (!laplacianWrites(width, height, d)) return;
  withBlurRows([&](auto rows) { laplacianRows<decltype(rows)>(src, dst, width, height, d); });
}

void laplacianS16(const uint8_t* src, int16_t* dst, int32_t width, int32_t height, int32_t d) {
  laplacianS16Kernel(src, dst, width, height, d);
}

void laplacianS8(const uint8_t* src, int8_t* dst, int32_t width, int32_t height, int32_t d) {
  laplacianS8Kernel(src, dst, width, height, d);
}

}  // namespace vizar
