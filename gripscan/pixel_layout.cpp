/*
 * Reduces each memory layout to strides, steps, shifts and offsets, so that sampling uses one
 * formula with no branch on the layout. setFromCode has to run before sampleYuv, since a default
 * layout has stride 0 and would read row 0 for any y.
 */
#include "gripscan/pixel_layout.h"

#include <cstddef>

namespace gripscan {

void PixelLayout::setFromCode(int32_t code, int32_t width, int32_t height, int32_t pitch) {
  const int32_t plane = width * height;
  lumaRowFactor = 1;
  chromaRowFactor = 1;
  switch (code) {
    case kLayoutGrey:
      lumaStride = chromaStride = pitch > 0 ? pitch : width;
      lumaStep = chromaStep = 1;
      uOffset = vOffset = 0;
      chromaShiftX = chromaShiftY = 0;
      break;
    case kLayoutInterleaved:
      lumaStride = chromaStride = pitch > 0 ? pitch : 3 * width;
      lumaStep = chromaStep = 3;
      uOffset = 1;
      vOffset = 2;
      chromaShiftX = chromaShiftY = 0;
      break;
    case kLayoutPlanar444:
      lumaStride = chromaStride = width;
      lumaStep = chromaStep = 1;
      uOffset = plane;
      vOffset = 2 * plane;
      chromaShiftX = chromaShiftY = 1;
      break;
    // Two pixels share one 4-byte group, hence a luma step of 2 and a chroma step of 4 after
    // halving x. Pixel 5 has Y at byte 10, U at 9 and V at 11.
    case kLayoutYuyv:
      lumaStride = chromaStride = pitch > 0 ? pitch : 2 * width;
      lumaStep = 2;
      chromaStep = 4;
      uOffset = 1;
      vOffset = 3;
      chromaShiftX = 1;
      chromaShiftY = 0;
      break;
    case kLayoutPlanar420:
      lumaStride = width;
      lumaStep = 1;
      chromaStride = width / 2;
      chromaStep = 1;
      uOffset = plane;
      vOffset = plane + (width / 2) * (height / 2);
      chromaShiftX = chromaShiftY = 1;
      break;
    default:
      break;
  }
}

void sampleYuv(const PixelLayout& layout, const uint8_t* image, int32_t width, int32_t height, uint8_t* luma,
               uint8_t* u, uint8_t* v, const int32_t* xs, const int32_t* ys, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t x = xs[i];
    const int32_t y = ys[i];
    // Tested before any index is formed, and zeros are still written so that entry i keeps
    // belonging to point i.
    if (x < 0 || x >= width || y < 0 || y >= height) {
      luma[i] = u[i] = v[i] = 0;
      continue;
    }
    // The casts come first so that the products are computed in ptrdiff_t and not in 32 bits.
    const ptrdiff_t lumaIndex = static_cast<ptrdiff_t>(layout.lumaRowFactor) * y * layout.lumaStride +
                                static_cast<ptrdiff_t>(layout.lumaStep) * x;
    const ptrdiff_t chromaIndex =
        static_cast<ptrdiff_t>(x >> layout.chromaShiftX) * layout.chromaStep +
        static_cast<ptrdiff_t>(y >> layout.chromaShiftY) * layout.chromaRowFactor * layout.chromaStride;
    luma[i] = image[lumaIndex];
    u[i] = image[chromaIndex + layout.uOffset];
    v[i] = image[chromaIndex + layout.vOffset];
  }
}

}  // namespace gripscan
