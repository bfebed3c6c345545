/*
 * Computes squared and mixed gradient products for the inner pixels of a grey image, eight at a
 * time with SSE2 and then one at a time for the rest of each row. Both loops use the same rounding
 * and must stay in step, since results are expected to be identical whichever loop handles a
 * pixel.
 */
#include "vizar/core/gradient_products.h"

#include <emmintrin.h>

#include <cstddef>

namespace vizar {

void computeGradientProducts(const uint8_t* image, int16_t* ixx, int16_t* iyy, int16_t* ixy,
                             int32_t stride, int32_t width, int32_t height) {
  if (!image || !ixx || !iyy || !ixy || height < 3 || width < 3 || stride < width) return;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  for (int32_t y = 1; y < height - 1; ++y) {
    const uint8_t* above = image + static_cast<ptrdiff_t>(y - 1) * stride;
    const uint8_t* row = above + stride;
    const uint8_t* below = row + stride;
    // The output planes are packed at width values per row, while the image advances by stride
    // bytes, so the two offsets must be kept apart.
    const ptrdiff_t plane = static_cast<ptrdiff_t>(y) * width;
    int32_t x = 1;
    // Eight pixels a step in 16-bit lanes: every product fits exactly
    // (|g| <= 128), so the lanes give the scalar values bit for bit. The
    // right neighbour of the last pixel of a step is x + 8, inside the row.
    for (; x + 8 < width; x += 8) {
      const auto load8 = [zero](const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
      };
      // The arithmetic shift rounds towards minus infinity like the scalar >>: a difference of -3
      // gives (-3 + 1) >> 1 = -1, and 3 gives 2.
      const __m128i gx =
          _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(load8(row + x - 1), load8(row + x + 1)), one), 1);
      const __m128i gy =
          _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(load8(above + x), load8(below + x)), one), 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ixx + plane + x), _mm_mullo_epi16(gx, gx));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(iyy + plane + x), _mm_mullo_epi16(gy, gy));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ixy + plane + x), _mm_mullo_epi16(gx, gy));
    }
    // Width 10 is the smallest that takes a vector step, covering columns 1 to 8 and leaving
    // nothing here. Width 9 leaves all seven inner columns to this loop.
    for (; x < width - 1; ++x) {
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
