// Products of the image gradient, the first stage of the corner detector.
// They live with the image kernels so that the patch entry points can reach
// them without the image layer depending on the detectors.
#pragma once

#include <cstdint>

namespace vizar {

// For rows 1 .. height-2 and columns 1 .. width-2 of a grey image whose rows
// are stride bytes apart: gx = (p(x-1,y) - p(x+1,y) + 1) >> 1, gy likewise
// vertically, and Ixx = gx^2, Iyy = gy^2, Ixy = gx*gy as 16-bit values in
// planes laid out like the image (row stride width). Other plane values are
// left untouched; nothing happens when height < 3 or width < 3.
void computeGradientProducts(const uint8_t* image, int16_t* ixx, int16_t* iyy, int16_t* ixy,
                             int32_t stride, int32_t width, int32_t height);


// The entry the patch code exposes; forwards its arguments unchanged.
void gradientProducts(const uint8_t* image, int16_t* ixx, int16_t* iyy, int16_t* ixy,
                      int32_t stride, int32_t width, int32_t height);

}  // namespace vizar
