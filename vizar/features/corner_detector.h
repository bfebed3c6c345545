// Corners of 8-bit grey images from the smoothed products of the gradient:
// response (Ixx Iyy - Ixy^2) / (Ixx + Iyy + FLT_EPSILON), strict 5 x 5 local
// maxima above a threshold. The staged form lets a caller spread one
// detection over several calls with the same buffers; the grid form keeps
// the best corners of each image cell.
#pragma once

#include <cstdint>

#include "vizar/core/corner_point.h"
#include "vizar/core/image.h"

namespace vizar {

// Distance from every plane edge inside which maxima are looked for. The
// smoothing leaves the three outermost rows and columns stale; a 5 x 5 test
// at this border reads none of them.
inline constexpr int32_t kCornerBorder = 5;

// Bytes of work per pixel: four i16 planes and one f32 response plane.
inline constexpr int32_t kCornerWorkBytesPerPixel = 12;

// R = (float)(Ixx Iyy - Ixy^2) / ((float)(Ixx + Iyy) + FLT_EPSILON) for every
// pixel of width x height planes, products and sums in 32-bit integers. The
// vector path gives the bits of the reference loop.
void computeCornerResponse(float* response, const int16_t* ixx, const int16_t* iyy,
                           const int16_t* ixy, int32_t width, int32_t height);
void computeCornerResponseReference(float* response, const int16_t* ixx, const int16_t* iyy,
                                    const int16_t* ixy, int32_t width, int32_t height);

// Strict maxima of the 5 x 5 neighbourhood that exceed *threshold, scanned in
// raster order over rows and columns border .. size - 1 - border (border is
// raised to 2, the least the neighbourhood needs). A value above the
// threshold and above the two values on either side of it on its row makes
// the next two columns skip. Writes at most maxCount corners (x, y, value).
int32_t selectCornerMaxima(CornerPoint* out, int32_t maxCount, const float* response, int32_t width,
                           int32_t height, const float* threshold, int32_t border = kCornerBorder);
int32_t selectCornerMaximaReference(CornerPoint* out, int32_t maxCount, const float* response,
                                    int32_t width, int32_t height, const float* threshold,
                                    int32_t border = kCornerBorder);

// One stage of the pipeline on planes P0 (Ixx), P1 (Ixy), P2 (Iyy), P3
// (scratch) of width x height values each, back to back in work:
//   1 gradient products, horizontal smoothing of P0 into P3
//   2 vertical P3 into P0, horizontal P1 into P3, vertical P3 into P1
//   3 horizontal P2 into P3, vertical P3 into P2
//   4 response plane
//   5 maxima selection
//   0 all of them.
// Stages 1 to 4 return -1; 0 and 5 the number of corners written (unsorted,
// raster order). Missing buffers, sizes below 1 and unknown stages give 0.
int32_t detectCornersStaged(const uint8_t* image, int32_t stride, int32_t width, int32_t height,
                            const float* threshold, CornerPoint* out, int32_t maxCount,
                            int16_t* work, float* response, int32_t stage);

// The whole pipeline, then the corners sorted by descending score.
int32_t detectCorners(const uint8_t* image, int32_t stride, int32_t width, int32_t height,
                      const float* threshold, CornerPoint* out, int32_t maxCount, int16_t* work,
                      float* response);

// Corners per cell of a cellsX x cellsY grid of cellWidth x cellHeight cells
// whose origin is (margin, margin); each cell is searched on a patch widened
// by the 5-pixel selection border on each side, so the detection areas of
// neighbouring cells tile the image. The image's row stride is width.
//
// work holds kCornerWorkBytesPerPixel bytes per pixel of (cellWidth + 10) x
// (cellHeight + 10), 4-byte aligned (the response plane follows the four i16
// planes); null allocates one from the allocator hooks for the call. Only
// cells whose cellMask byte is non-zero are searched (every cell without a
// mask); with maskImage a corner is kept only where the mask byte is 255.
// At most perCell corners per cell (no limit for perCell <= 0) and maxTotal
// in all. The output is grouped by cell in raster order, each group in
// descending score.
//
// 0 for a missing image, output or threshold, non-positive cell sizes, a
// negative margin, a mask image smaller than the image, or a failed
// allocation.
int32_t detectCornersGrid(const uint8_t* image, int32_t width, int32_t height,
                          const float* threshold, int32_t cellWidth, int32_t cellHeight,
                          int32_t cellsX, int32_t cellsY, int32_t perCell, CornerPoint* out,
                          int32_t maxTotal, int16_t* work, int32_t margin, const Image* maskImage,
                          const uint8_t* cellMask);

}  // namespace vizar
