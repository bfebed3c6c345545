// One-dimensional Gaussian and second-derivative-of-Gaussian kernels, and
// separable convolution of one-channel images with symmetric float kernels.
// A kernel of n taps is used through entries 0 to r = (n - 1) / 2: entry r
// weighs the centre, entry r - d the two pixels at distance d.
#pragma once

#include <cstdint>

namespace vizar {

// 3 when 6 sigma + 1 < 1, else 8 trunc(sigma + 0.5) + 1 (1 for sigma below
// 0.5). 0 for a NaN sigma or one too large for a 32-bit tap count.
uint32_t gaussianKernelSize(float sigma);

// k[i] = exp(-x^2 / (2 sigma^2)) with x = i - (n - 1) / 2; the centre is 1
// (also for sigma 0, which gives the one-tap identity). False for a null k.
bool buildGaussianKernel(float* k, int32_t n, float sigma);

// Divides every entry by the sum of all n entries (added in index order).
void normalizeKernel(float* k, int32_t n);

// d[i] = (x^2 / sigma^4 - 1 / sigma^2) g[i]. False for a null d.
bool gaussianSecondDerivativeKernel(const float* g, float* d, int32_t n, float sigma);

// Scales the negative entries to sum to -0.5 and the others to 0.5.
void normalizeSecondDerivativeKernel(float* d, int32_t n);

// The normalised Gaussian g and second derivative d, both divided by the
// square root of the sum of |g[i] d[j]| over all pairs.
bool buildSecondDerivativeKernelPair(float* g, float* d, int32_t n, float sigma);

// Mirror padding by r with the edge pixel repeated, into (width + 2r) x
// (height + 2r) floats. False, nothing written, when width < r or height < r.
bool padMirrorF32(const float* src, int32_t width, int32_t height, int32_t r, float* dst);

// Separable convolution, horizontal into scratch (columns r to W - r - 1 of
// every row) then vertical into dst (the same columns, rows r to H - r - 1);
// other pixels keep their values. All planes have stride W. The float
// additions run in a fixed order (centre, then distance 1, 2, ...), so every
// path gives the same bits. False, nothing written, for n < 1.
bool convolveSeparableF32(const float* src, int32_t W, int32_t H, float* dst, int32_t n,
                          const float* kH, const float* kV, float* scratch);
// The same with a scratch plane from the hooks when scratch is null; false
// when it cannot be allocated.
bool convolveSeparableF32Alloc(const float* src, int32_t W, int32_t H, float* dst, int32_t n,
                               const float* kH, const float* kV, float* scratch);
// Integer sources: a symmetric pair is added as 32-bit integers (S32) or as
// floats of its bytes (U8) before it is weighted.
bool convolveSeparableS32F32(const int32_t* src, int32_t W, int32_t H, float* dst, int32_t n,
                             const float* kH, const float* kV, float* scratch);
bool convolveSeparableU8F32(const uint8_t* src, int32_t W, int32_t H, float* dst, int32_t n,
                            const float* kH, const float* kV, float* scratch);

}  // namespace vizar
