// Square template patches for frame-to-frame tracking: a patch is kept only
// when it is textured (its pixel variance clears a threshold) and unique
// among the twelve positions of a radius-2 ring around it, so a tracker that
// finds it again cannot have slid to a neighbouring position.
#pragma once

#include <cstdint>

namespace vizar {

// The ring of the uniqueness test (dx, dy): the border of the 5 x 5 square
// without its corners, in the order the positions are compared.
inline constexpr int32_t kTemplateRingSize = 12;
inline constexpr int32_t kTemplateRingDx[kTemplateRingSize] = {-1, 0,  1, -2, 2, -2,
                                                               2,  -2, 2, -1, 0, 1};
inline constexpr int32_t kTemplateRingDy[kTemplateRingSize] = {-2, -2, -2, -1, -1, 0,
                                                               0,  1,  1,  2,  2,  2};

// Pixels of an s x s patch before its centre (h1) and after it (h0): an odd
// patch is symmetric, an even one reaches one pixel further after.
inline int32_t templateHalfBefore(int32_t s) { return (s & 1) ? (s >> 1) : ((s - 1) >> 1); }
inline int32_t templateHalfAfter(int32_t s) { return templateHalfBefore(s) + ((s & 1) ? 0 : 1); }

// Cuts the s x s patch centred at (*x, *y) (origin (int)(x - h1), (int)(y -
// h1)) out of a width x height image (row stride width) into templ (own
// scratch when null), then requires patchVarianceAbove and isPatchUnique.
// False for a patch that does not lie in the image, a non-finite position,
// s < 1, missing arguments, or a failed scratch allocation.
bool selectTemplatePatch(const uint8_t* image, int32_t width, int32_t height, const float* x,
                         const float* y, int32_t s, const float* nccThreshold,
                         uint64_t varianceThreshold, uint8_t* templ);

// sumSq - sum^2 / s^2 (integer division) > threshold x s^2 over the s x s
// bytes of patch, in exact arithmetic. False for s < 1.
bool patchVarianceAbove(int32_t s, uint64_t threshold, const uint8_t* patch);

// True when no ring position around (*x, *y) whose patch lies in the image
// correlates with templ (patchNcc) at *nccThreshold or more. Ring positions
// outside the image are ignored.
bool isPatchUnique(const uint8_t* image, int32_t width, int32_t height, const float* x,
                   const float* y, int32_t s, const uint8_t* templ, const float* nccThreshold);

}  // namespace vizar
