// Bilinear resampling of 8-bit grey images through a 3 x 3 homography
// (9 floats in row order) or a 2 x 3 affine map.
//
// A bilinear sample at (sx, sy) exists when 0 <= sx < width - 1 and
// 0 <= sy < height - 1 (tested in float, so positions just above or left of
// the image and non-finite positions have none). Its value is
// ((1-fx)(1-fy) p00 + fx (1-fy) p10) + (1-fx) fy p01 + fx fy p11 in single
// precision, truncated. Images are packed (row stride = width).
#pragma once

#include <cstdint>

namespace vizar {

// Fills a patchWidth x patchHeight patch (row stride patchWidth) with the
// frame sampled at H applied to (centreX + u, centreY + v); the source pixel
// is (offsetX + floor(x), offsetY + floor(y)) with fractions x - floor(x) and
// y - floor(y) (truncation for x, y >= 0). Offsets u run from -left to +right with left = right =
// width / 2 for an odd width and left = (width - 1) / 2, right = left + 1 for
// an even one; v alike. Patch bytes without a sample get 128.
void warpPatchHomography(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                         uint8_t* dst, int32_t patchWidth, int32_t patchHeight, int32_t offsetX,
                         int32_t offsetY, float centreX, float centreY);

// Renders dst by inverse mapping through H. With clear non-zero the whole
// destination is first set to 128. Pixels without a source sample keep their
// value; a singular (det 0) H writes nothing but the clear.
void warpPerspective(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight, uint8_t clear);

// As warpPerspective over the rectangle [x0, x1) x [y0, y1) of dst (clipped
// to dst); the clear still covers the whole destination.
void warpPerspectiveRect(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                         uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t x0, int32_t y0,
                         int32_t x1, int32_t y1, uint8_t clear);

// As warpPerspective, restricted to the bounding box of the mapped source
// corners.
void warpPerspectiveBounded(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float H[9],
                            uint8_t* dst, int32_t dstWidth, int32_t dstHeight, uint8_t clear);

// Maps four (x, y) pairs through H.
void transformQuad(const float points[8], const float H[9], float out[8]);

// A = [a0 a1 a2; a3 a4 a5] maps source to destination; dst is set to 128 and
// every pixel with a source sample under the inverse map is written.
void warpPatchAffine(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const float A[6],
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight);

// A homography for the next coarser pyramid level (rows 0 and 1 become
// 0.5 row - 0.25 row 2) and back (2 row + 0.5 row 2); row 2 is copied.
void homographyHalfScale(const float H[9], float out[9]);
void homographyDoubleScale(const float H[9], float out[9]);

}  // namespace vizar
