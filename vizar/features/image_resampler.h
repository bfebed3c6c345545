// Bilinear resizing of packed 8-bit planes, and the region crop, as the
// keypoint detector and the recognition context use them.
#pragma once

#include <cstdint>

namespace vizar {

class ImageResampler {
 public:
  virtual ~ImageResampler() = default;

  // Resizes up to four planes of srcW x srcH (consecutive in src) to
  // dstW x dstH (consecutive in dst). Sampling positions step by
  // srcW / dstW and srcH / dstH in float from 0; the last column and row
  // repeat their own pixel as the right and lower neighbour; the result is
  // truncated. Other plane counts, null buffers or negative sizes: nothing.
  void resizeBilinear(uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src, int32_t srcW,
                      int32_t srcH, int32_t planes) const;

  // Copies [x0, x1) x [y0, y1) of a one-channel image; false when the
  // rectangle is empty or leaves the source.
  bool crop(uint8_t* dst, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const uint8_t* src,
            int32_t srcWidth, int32_t srcHeight) const;
};

// The per-pixel definition of resizeBilinear, kept as the test oracle.
void resizeBilinearReference(uint8_t* dst, int32_t dstW, int32_t dstH, const uint8_t* src,
                             int32_t srcW, int32_t srcH, int32_t planes);

}  // namespace vizar
