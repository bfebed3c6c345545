// Described keypoints of an image target or a camera frame: the strongest
// corners of an even grid, each with the 32-float gradient-histogram
// descriptor of the 5 x 5-blurred image at its rounded position.
#pragma once

#include <cstdint>

#include "vizar/core/corner_point.h"
#include "vizar/features/gradient_histogram_descriptor.h"
#include "vizar/targets/growable_array.h"
#include "vizar/targets/image_target_model.h"

namespace vizar {

// Buffers reused from call to call; they only grow.
struct GridKeypointScratch {
  GrowableArray<uint8_t> cornerWork;  // corner work area, then the blurred image
  GrowableArray<uint8_t> blurTemp;
  GrowableArray<CornerPoint> corners;
};

// The grid covers the image inside a 10-pixel border with
// round((size - 20) / cell) cells each way; at most perCell corners of
// response above 10 per cell. With max >= 0 the corners are sorted strongest
// first and, for max > 0, only the max strongest are described; max < 0
// keeps all in grid order. Returns the number of described keypoints in out
// (those too near the border for a descriptor are dropped), or -1 with out
// empty when fewer than 12 corners are found, the grid has no cell (images
// below about 29 pixels), an argument is missing or not positive, or a
// buffer cannot grow.
int32_t detectGridKeypoints(const uint8_t* image, int32_t width, int32_t height, int32_t cellWidth,
                            int32_t cellHeight, int32_t perCell,
                            GradientHistogramDescriptor* descriptor, GridKeypointScratch* scratch,
                            ImageKeypointSet* out, int32_t max);

// The frame's keypoints for image-target search: cells of 18 x 18, 8 per
// cell, the 2048 strongest.
int32_t detectImageTargetKeypoints(const uint8_t* image, int32_t width, int32_t height,
                                   GradientHistogramDescriptor* descriptor,
                                   GridKeypointScratch* scratch, ImageKeypointSet* out);

}  // namespace vizar
