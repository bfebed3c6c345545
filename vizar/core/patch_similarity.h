// Similarity of square byte patches: sums for template statistics,
// normalised cross-correlation and sums of absolute differences.
//
// An image patch is s x s bytes read with the image's row stride; a template
// is contiguous (row stride s). Each kernel has a body for s <= 8, one for
// s <= 16 and a general one; all bodies give the same integer sums, so the
// size never changes a result. The entries (no `Kernel` suffix) are what
// callers use. The sized bodies fall back to the general kernel when s is
// above their range.
#pragma once

#include <cstdint>

namespace vizar {

// Exact sum and sum of squares of a contiguous s x s patch; 0 and 0 when s < 1.
void patchStats(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq);
void patchStatsKernel(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq);
void patchStats8Kernel(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq);
void patchStats16Kernel(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq);

// Squared correlation coefficient carrying the sign of the covariance, in
// [-1, 1]; 0 when the product of the two variances is below FLT_EPSILON
// (a flat patch) or s < 1.
float patchNcc(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s);
float patchNccKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s);
float patchNcc8Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s);
float patchNcc16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s);

// patchNcc with the template's sum and sum of squares precomputed by
// patchStats.
float patchNccWithStats(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                        uint64_t templateSum, uint64_t templateSumSq);
float patchNccWithStatsKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                              int32_t s, uint64_t templateSum, uint64_t templateSumSq);
float patchNccWithStats8Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                               int32_t s, uint64_t templateSum, uint64_t templateSumSq);
float patchNccWithStats16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                                int32_t s, uint64_t templateSum, uint64_t templateSumSq);

// Sum of absolute differences over s x s. With earlyExit non-zero the sum may
// stop after a row once it exceeds threshold and return that partial sum; it
// is exact whenever it does not exceed threshold. 0 when s < 1.
int32_t patchSad(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                 int32_t threshold, uint8_t earlyExit);
int32_t patchSadKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                       int32_t threshold, uint8_t earlyExit);
int32_t patchSad16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                         int32_t threshold, uint8_t earlyExit);

// As patchSad after removing the difference of the centre pixels: with
// c = templ(s/2, s/2) - image(s/2, s/2), the sum of |image - templ + c|.
int32_t patchSadCentred(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                        int32_t threshold, uint8_t earlyExit);
int32_t patchSadCentredKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                              int32_t s, int32_t threshold, uint8_t earlyExit);
int32_t patchSadCentred8Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                               int32_t s, int32_t threshold, uint8_t earlyExit);
int32_t patchSadCentred16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                                int32_t s, int32_t threshold, uint8_t earlyExit);

}  // namespace vizar
