// Inspection and drawing aids beside the exported calls, with their
// conventions (status 0 or GRIPSCAN_ERROR_INVALID_ARGUMENT, the work block
// last): a hand's grid points with its per-point arrays, a one-frame mask
// from a float image, the number of hands, and a colour ramp for weights.
#pragma once

#include <cstdint>

namespace gripscan {

// A float image (row-major) over a normalised rectangle of the frame
// (top-left corner and size).
struct HandMaskImage {
  const float* data;
  int32_t dataWidth, dataHeight;
  float x, y, width, height;
};

// Lists the in-frame grid points of hand id, in grid order: position
// (normalised), grid index and, where the array is not null, the point's
// combined, accumulated, foreground and depth values. Fails when maxPoints
// <= 0 or count, xs, ys or the tracker is null, and when a point (in the
// frame or not) comes after maxPoints listed ones; what was listed stays. An
// unknown id lists nothing and succeeds.
int32_t getHandPoints(uint32_t id, int32_t maxPoints, int32_t* count, float* xs, float* ys, int32_t* indices,
                      float* combined, float* accumulated, float* foreground, float* depth, void* tracker);

// Writes hand id's mask from the image for the next update only: points
// inside the rectangle take the image value under them, the others 1.
// Refuses a null image or data, a size of 0 or less, a rectangle that is not
// finite or of no positive extent, and an unknown id.
int32_t setHandMask(uint32_t id, const HandMaskImage* mask, void* tracker);

// Number of hands; 0 for a null or uninitialised block.
int32_t handCount(void* tracker);

// The weight ramp: black, red, yellow, green, white, cyan for value 0..1,
// washed toward white as saturation falls. Always 0.
int32_t weightToColour(uint8_t* c0, uint8_t* c1, uint8_t* c2, float value, float saturation);

}  // namespace gripscan
