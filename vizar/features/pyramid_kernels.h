// The two byte kernels of the detector's pyramid build besides smoothing and
// resizing: the float-weighted grey conversion of three planes and the 2:1
// decimation. Each has its scalar definition (the test oracle) and an AVX2
// path with the same bytes, picked once per call.
#pragma once

#include <cstdint>

namespace vizar {

// dst[i] = trunc(min(255, (0.212671 p0 + 0.71516 p1) + 0.072169 p2)) in
// float, for count pixels of three separate planes.
void convertPlanesToLuma(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                         uint8_t* dst, uint64_t count);
void convertPlanesToLumaReference(const uint8_t* plane0, const uint8_t* plane1,
                                  const uint8_t* plane2, uint8_t* dst, uint64_t count);

// dst(x, y) = src(2x, 2y) for a dstW x dstH result (packed) of a source with
// srcW columns (its row stride) and srcH rows. False, nothing written, when
// the result would read outside the source (dstW > ceil(srcW / 2) or
// dstH > ceil(srcH / 2)), a size is negative or a buffer is missing.
bool decimateHalf(const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst, int32_t dstW,
                  int32_t dstH);
bool decimateHalfReference(const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst,
                           int32_t dstW, int32_t dstH);

}  // namespace vizar
