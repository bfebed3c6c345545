// Blobs of 8-bit grey images: strict 3 x 3 extrema of a Laplacian band-pass
// plane, kept when the image's Hessian has a large enough smaller
// eigenvalue and the band-pass plane is not ridge-like (edge ratio).
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

// Largest (trace^2 / det) of the band-pass Hessian that still counts as a
// blob rather than an edge: the f32 value 0x41200012.
inline constexpr float kBlobEdgeLimit = 10.000017f;

// Bytes of the x, y, score floats at the front of each output record.
inline constexpr int32_t kBlobRecordMinStride = 12;

// The Laplacian at distance d is formed into lap (width x height values,
// cleared first), then candidates in columns and rows [m, size - m) with
// m = max(border, d) are scanned in raster order: strict minima below
// -lapThreshold or strict maxima above lapThreshold among their eight
// neighbours, skipping the pixel right of a blob just recorded on the same
// row. testBlobCandidate decides; each blob is written as f32 x, y, score at
// the front of the next recordStride-byte record of out, at most maxCount.
// region {xMin, xMax, yMin, yMax} (or null) narrows the scan to
// [(int)(min + 0.5) + m, (int)(max + 0.5) + m) within the range above.
//
// 0 for missing buffers, d < 1 (the second derivatives at d = 0 would read
// before the image), recordStride < 12 or non-positive sizes.
int32_t detectBlobs(const uint8_t* image, int32_t width, int32_t height, int32_t border, int32_t d,
                    int32_t lapThreshold, int32_t minScore, int16_t* lap, void* out,
                    int32_t recordStride, int32_t maxCount, const float* region);

// As detectBlobs over the whole range, skipping every pixel whose mask byte
// (channels x (mask width x y + x)) is non-zero. 0 as detectBlobs, and for a
// mask smaller than the image.
int32_t detectBlobsMasked(const uint8_t* image, int32_t width, int32_t height, int32_t border,
                          int32_t d, int32_t lapThreshold, int32_t minScore, int16_t* lap,
                          void* out, int32_t recordStride, int32_t maxCount, const Image* mask);

// The scalar scan of detectBlobs, the oracle of its vector candidate search.
int32_t detectBlobsReference(const uint8_t* image, int32_t width, int32_t height, int32_t border,
                             int32_t d, int32_t lapThreshold, int32_t minScore, int16_t* lap,
                             void* out, int32_t recordStride, int32_t maxCount,
                             const float* region);

// Second derivatives at pixel p with offsets o0 (horizontal), o1 (vertical)
// and the diagonals o2, o3: Dxx = p[o0] - 2p + p[-o0], Dyy likewise with o1,
// Dxy = (p[o2] + p[-o2] - p[o3] - p[-o3]) / 4 (toward zero). *score =
// min(|e - L|, |e + L|) with e the eigenvalue spread of the image Hessian
// (0 unless its determinant is positive); the candidate passes when the
// score exceeds minScore and the band-pass Hessian at lapPixel has a positive
// determinant with trace^2 / det below edgeLimit.
bool testBlobCandidate(const uint8_t* pixel, const int16_t* lapPixel, int16_t L, int32_t* score,
                       const int32_t imageOffsets[4], const int32_t lapOffsets[4], int32_t minScore,
                       float edgeLimit);

// e = (int)sqrtf((Dxx - Dyy)^2 + 4 Dxy^2) when Dxx Dyy > Dxy^2, else 0.
bool hessianEigenSpreadU8(const uint8_t* pixel, const int32_t offsets[4], int32_t* spread);

// trace = Lxx + Lyy and det = Lxx Lyy - Lxy^2 of the band-pass Hessian.
bool hessianTraceDetS16(const int16_t* lapPixel, const int32_t offsets[4], int32_t* trace,
                        int32_t* det);

}  // namespace vizar
