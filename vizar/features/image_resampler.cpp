#include "vizar/features/image_resampler.h"

#include <cstring>

#include "vizar/core/image_copy.h"

namespace vizar {

namespace {

bool validResize(const uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src,
                 int32_t srcW, int32_t srcH, int32_t planes) {
  return dst && src && dstW >= 0 && dstH >= 0 && srcW >= 0 && srcH >= 0 && planes >= 1 &&
         planes <= 4;
}

// One output pixel from its four neighbours: w00 in double, the other three
// products in float, the sum in double in this order, then truncated.
inline uint8_t blend(float dx, float dy, int p00, int p01, int p10, int p11) {
  const double w00 = ((1.0 - static_cast<double>(dx)) - static_cast<double>(dy)) +
                     static_cast<double>(dx) * static_cast<double>(dy);
  const float w11 = dx * dy;
  const float w01 = dx - w11;
  const float w10 = dy - w11;
  const double v = w00 * p00 + static_cast<double>(w01 * static_cast<float>(p01)) +
                   static_cast<double>(w10 * static_cast<float>(p10)) +
                   static_cast<double>(w11 * static_cast<float>(p11));
  return static_cast<uint8_t>(static_cast<int>(v));
}

}  // namespace

void resizeBilinearReference(uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src,
                             int32_t srcW, int32_t srcH, int32_t planes) {
  if (!validResize(dst, dstW, dstH, src, srcW, srcH, planes)) return;
  const size_t dstPlane = static_cast<size_t>(dstW) * static_cast<size_t>(dstH);
  const size_t srcPlane = static_cast<size_t>(srcW) * static_cast<size_t>(srcH);
  std::memset(dst, 0, dstPlane * static_cast<size_t>(planes));
  if (dstW == 0 || dstH == 0) return;
  const float stepX = static_cast<float>(srcW) / static_cast<float>(dstW);
  const float stepY = static_cast<float>(srcH) / static_cast<float>(dstH);
  float fy = 0.0f;
  for (int32_t y = 0; y < dstH; ++y, fy += stepY) {
    float fx = 0.0f;
    for (int32_t x = 0; x < dstW; ++x, fx += stepX) {
      const int32_t x0 = static_cast<int32_t>(fx);
      const int32_t y0 = static_cast<int32_t>(fy);
      if (x0 < 0 || y0 < 0 || x0 >= srcW || y0 >= srcH) continue;
      const float dx = fx - static_cast<float>(x0);
      const float dy = fy - static_cast<float>(y0);
      const int32_t x1 = x0 == srcW - 1 ? x0 : x0 + 1;
      const int32_t y1 = y0 == srcH - 1 ? y0 : y0 + 1;
      for (int32_t p = 0; p < planes; ++p) {
        const uint8_t* s = src + static_cast<size_t>(p) * srcPlane;
        const uint8_t* r0 = s + static_cast<size_t>(y0) * static_cast<size_t>(srcW);
        const uint8_t* r1 = s + static_cast<size_t>(y1) * static_cast<size_t>(srcW);
        dst[static_cast<size_t>(p) * dstPlane + static_cast<size_t>(y) * dstW + x] =
            blend(dx, dy, r0[x0], r0[x1], r1[x0], r1[x1]);
      }
    }
  }
}

void ImageResampler::resizeBilinear(uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src,
                                    int32_t srcW, int32_t srcH, int32_t planes) const {
  if (!validResize(dst, dstW, dstH, src, srcW, srcH, planes)) return;
  const size_t dstPlane = static_cast<size_t>(dstW) * static_cast<size_t>(dstH);
  const size_t srcPlane = static_cast<size_t>(srcW) * static_cast<size_t>(srcH);
  std::memset(dst, 0, dstPlane * static_cast<size_t>(planes));
  if (dstW == 0 || dstH == 0) return;
  const float stepX = static_cast<float>(srcW) / static_cast<float>(dstW);
  const float stepY = static_cast<float>(srcH) / static_cast<float>(dstH);

  // Every row walks the same column positions, so they are worked out once
  // per block of columns; the rows then only blend.
  constexpr int32_t kBlock = 256;
  int32_t left[kBlock], right[kBlock];
  float frac[kBlock];
  float fxStart = 0.0f;
  for (int32_t bx = 0; bx < dstW; bx += kBlock) {
    const int32_t bw = dstW - bx < kBlock ? dstW - bx : kBlock;
    int32_t valid = 0;  // columns before the first one past the source
    float fx = fxStart;
    for (int32_t i = 0; i < bw; ++i, fx += stepX) {
      const int32_t x0 = static_cast<int32_t>(fx);
      if (x0 < 0 || x0 >= srcW) break;
      left[i] = x0;
      right[i] = x0 == srcW - 1 ? x0 : x0 + 1;
      frac[i] = fx - static_cast<float>(x0);
      valid = i + 1;
    }
    for (int32_t i = valid; i < bw; ++i) fx += stepX;
    fxStart = fx;
    // fx only grows, so the columns past the source form the block's tail
    // (and every later block).
    float fy = 0.0f;
    for (int32_t y = 0; y < dstH; ++y, fy += stepY) {
      const int32_t y0 = static_cast<int32_t>(fy);
      if (y0 < 0 || y0 >= srcH) continue;
      const float dy = fy - static_cast<float>(y0);
      const int32_t y1 = y0 == srcH - 1 ? y0 : y0 + 1;
      for (int32_t p = 0; p < planes; ++p) {
        const uint8_t* s = src + static_cast<size_t>(p) * srcPlane;
        const uint8_t* r0 = s + static_cast<size_t>(y0) * static_cast<size_t>(srcW);
        const uint8_t* r1 = s + static_cast<size_t>(y1) * static_cast<size_t>(srcW);
        uint8_t* out = dst + static_cast<size_t>(p) * dstPlane + static_cast<size_t>(y) * dstW + bx;
        for (int32_t i = 0; i < valid; ++i) {
          out[i] = blend(frac[i], dy, r0[left[i]], r0[right[i]], r1[left[i]], r1[right[i]]);
        }
      }
    }
  }
}

bool ImageResampler::crop(uint8_t* dst, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                          const uint8_t* src, int32_t srcWidth, int32_t srcHeight) const {
  return cropImage(this, dst, x0, y0, x1, y1, src, srcWidth, srcHeight);
}

}  // namespace vizar
