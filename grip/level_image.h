// Levels of the detector's image pyramid: a 10-bit fixed-point bilinear
// reduction and an exact 2x2 mean for halving. Images are 8-bit grey with a
// row pitch in bytes.
#pragma once

#include <cstdint>

namespace grip {

// Bilinear reduction with pixel-centre sampling; the far edges are pinned so
// that the second neighbour stays inside the source. Needs
// 1 <= dstW <= srcW, 1 <= dstH <= srcH and srcW, srcH >= 2.
void resizeLevel(uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch, const uint8_t* src, int32_t srcW,
                 int32_t srcH, int32_t srcPitch);

// The mean of each 2x2 block, truncated, when the source is exactly twice the
// destination in both directions; otherwise resizeLevel.
void halveLevel(uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch, const uint8_t* src, int32_t srcW,
                int32_t srcH, int32_t srcPitch);

}  // namespace grip
