// Resizing of 8-bit images with interleaved channels, in integer arithmetic.
//
// Enlargements and reductions by at most two per axis take one pass; larger
// reductions first halve through two scratch images, then take one pass to
// the exact size. A pass is a 2 x 2 box mean when it halves both axes exactly
// and a 10-bit fixed-point bilinear interpolation otherwise.
//
// Scratch images come from the C runtime's malloc, not the allocator hooks,
// unless a module-wide block has been reserved. No lock guards that block:
// while one is held, at most one resize may run at a time, and reserving or
// releasing must not overlap any resize.
#pragma once

#include <cstdint>

namespace vizar {

// resizeImage with packed rows and 1 (gray) or 3 (rgb) channels. Note the
// argument order: source first.
bool resizeGray(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstWidth,
                int32_t dstHeight);
bool resizeRgb(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstWidth,
               int32_t dstHeight);

// Resizes src into dst (destination first). False, with dst unwritten, when a
// scratch image cannot be allocated or a size is negative, or when a
// non-empty destination is asked of an empty source or of channels < 1. An
// empty destination is a successful no-op.
bool resizeImage(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride, const uint8_t* src,
                 int32_t srcWidth, int32_t srcHeight, int32_t srcStride, int32_t channels);

// One pass: box mean for an exact halving, bilinear otherwise. A source of
// one column or one row repeats its edge instead of reading past it; empty
// sizes do nothing.
void resizeStep(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride, const uint8_t* src,
                int32_t srcWidth, int32_t srcHeight, int32_t srcStride, int32_t channels);

// Holds one module-wide block for the halving scratch of sources up to
// width x height x channels, freeing any block held before. False (and no
// block held) when the allocation fails. A held block that turns out too
// small for a resize is not used; that resize takes its own scratch.
bool reserveResizeScratch(int32_t width, int32_t height, int32_t channels);
void releaseResizeScratch();
uint64_t resizeScratchSize();

}  // namespace vizar
