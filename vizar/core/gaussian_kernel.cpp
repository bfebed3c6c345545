/*
 * Builds Gaussian and second-derivative kernels and applies kernel pairs to float, 32-bit integer
 * and 8-bit images. The kernel functions work in stages: sample the Gaussian, normalize it, derive
 * the second derivative from it, then balance and scale the pair. Convolution runs horizontally
 * into a scratch plane and then vertically into dst, through one template with loaders for each
 * pixel type. Vector and scalar code add the terms in the same order, so a pixel's result does not
 * depend on which of them computes it.
 */
#include "vizar/core/gaussian_kernel.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/image.h"
#include "vizar/core/mirror_pad.h"

namespace vizar {

// Eight taps per rounded unit of sigma, plus the centre: sigma 1 gives 9, sigma 2 gives 17, and
// sigma 0.3 gives 1. Negative values large enough to survive the float addition give 3. NaN and
// sigmas too large for the 32-bit result give 0.
uint32_t gaussianKernelSize(float sigma) {
  if (std::isnan(sigma)) return 0;
  if (6.0f * sigma + 1.0f < 1.0f) return 3;
  const float t = std::trunc(sigma + 0.5f);
  if (!(t <= static_cast<float>((0xFFFFFFFFu - 1) / 8 / 2))) return 0;
  return 8 * static_cast<uint32_t>(t) + 1;
}

bool buildGaussianKernel(float* k, int32_t n, float sigma) {
  if (!k) return false;
  const int32_t c = (n - 1) / 2;
  // With sigma 0 the exponent off the centre is minus infinity and exp returns 0, which leaves a
  // single 1 in the middle.
  const float twoSigma2 = sigma * sigma + sigma * sigma;
  for (int32_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i - c);
    // The centre is exactly 1; computing it would give 0 / 0 for sigma 0.
    k[i] = x == 0.0f ? 1.0f : std::exp(-(x * x) / twoSigma2);
  }
  return true;
}

void normalizeKernel(float* k, int32_t n) {
  if (n <= 0) return;
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) s += k[i];
  for (int32_t i = 0; i < n; ++i) k[i] /= s;
}

bool gaussianSecondDerivativeKernel(const float* g, float* d, int32_t n, float sigma) {
  if (!d) return false;
  const int32_t c = (n - 1) / 2;
  const float s2 = sigma * sigma;
  const float s4 = s2 * s2;
  const float inv = 1.0f / s2;
  for (int32_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i - c);
    // Negative within one sigma of the centre and positive beyond. For sigma 1 the factor is -1 at
    // x = 0, 0 at x = 1 and 3 at x = 2.
    d[i] = (x * x / s4 - inv) * g[i];
  }
  return true;
}

// Scales the negative lobe to a sum of -1/2 and the positive ones to +1/2. The kernel then sums to
// zero up to rounding, so flat regions give no response, and its absolute values sum to 1.
void normalizeSecondDerivativeKernel(float* d, int32_t n) {
  if (n <= 0) return;
  float p = 0.0f, q = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (d[i] < 0.0f) {
      q += std::fabs(d[i]);
    } else {
      p += std::fabs(d[i]);
    }
  }
  for (int32_t i = 0; i < n; ++i) d[i] = d[i] < 0.0f ? d[i] / (2.0f * q) : d[i] / (2.0f * p);
}

bool buildSecondDerivativeKernelPair(float* g, float* d, int32_t n, float sigma) {
  if (!g || !d) return false;
  if (n < 1) return true;
  // The order matters: the derivative is formed from the already normalized Gaussian, and the
  // final scaling needs both finished kernels.
  buildGaussianKernel(g, n, sigma);
  normalizeKernel(g, n);
  gaussianSecondDerivativeKernel(g, d, n, sigma);
  normalizeSecondDerivativeKernel(d, n);
  float e = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) e += std::fabs(g[i] * d[j]);
  }
  // e is the absolute sum of the 2-D kernel g x d. Dividing each factor by its square root divides
  // every product by e, which brings that sum to 1.
  const float root = std::sqrt(e);
  for (int32_t i = 0; i < n; ++i) g[i] /= root;
  for (int32_t i = 0; i < n; ++i) d[i] /= root;
  return true;
}

bool padMirrorF32(const float* src, int32_t width, int32_t height, int32_t r, float* dst) {
  return padMirror(src, width, height, r, dst);
}

namespace {

inline size_t at(int32_t x, int32_t y, int32_t w) {
  return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
}

// Source access per pixel type: the centre alone, and a symmetric pair added
// the way the type prescribes.
inline float centreOf(float v) { return v; }
inline float centreOf(int32_t v) { return static_cast<float>(v); }
inline float centreOf(uint8_t v) { return static_cast<float>(v); }
inline float pairOf(float a, float b) { return a + b; }
// Adds as integers and converts once, just as pair4 does for this type; converting first could
// round large values differently.
inline float pairOf(int32_t a, int32_t b) { return static_cast<float>(a + b); }
inline float pairOf(uint8_t a, uint8_t b) { return static_cast<float>(a) + static_cast<float>(b); }

inline __m128 load4(const float* p) { return _mm_loadu_ps(p); }
inline __m128 load4(const int32_t* p) {
  return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m128 load4(const uint8_t* p) {
  int32_t word;
  // Reads exactly four bytes, so a load at the end of a row does not reach past the pixels being
  // filtered, and p need not be aligned.
  __builtin_memcpy(&word, p, 4);
  return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}
inline __m128 pair4(const float* a, const float* b) { return _mm_add_ps(load4(a), load4(b)); }
inline __m128 pair4(const int32_t* a, const int32_t* b) {
  const __m128i s = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm_cvtepi32_ps(s);
}
inline __m128 pair4(const uint8_t* a, const uint8_t* b) { return _mm_add_ps(load4(a), load4(b)); }

// One output: centre times k[r], then each pair times k[r - d], d = 1..r.
template <typename T>
inline float convolveAt(const T* p, ptrdiff_t step, const float* k, int32_t r) {
  float t = centreOf(p[0]) * k[r];
  // Only k[0] to k[r] are read, and each serves both sides, so the kernel has to be symmetric.
  for (int32_t d = 1; d <= r; ++d) t += pairOf(p[-d * step], p[d * step]) * k[r - d];
  return t;
}

// Four neighbouring outputs with the same operation order as convolveAt.
// R > 0 fixes the radius at compile time (the 9- and 17-tap kernels).
template <int R, typename T>
inline __m128 convolve4(const T* p, ptrdiff_t step, const float* k, int32_t r) {
  const int32_t radius = R > 0 ? R : r;
  __m128 t = _mm_mul_ps(load4(p), _mm_set1_ps(k[radius]));
  for (int32_t d = 1; d <= radius; ++d) {
    t = _mm_add_ps(t, _mm_mul_ps(pair4(p - d * step, p + d * step), _mm_set1_ps(k[radius - d])));
  }
  return t;
}

template <int R, typename T>
void convolveRun(const T* c, float* out, ptrdiff_t step, int32_t x0, int32_t x1, const float* k,
                 int32_t r) {
  int32_t x = x0;
  // Vectors are used while four outputs remain, then single ones. With W = 21 and r = 4 the run
  // covers 13 columns: three vectors and one scalar.
  for (; x + 4 <= x1; x += 4) _mm_storeu_ps(out + x, convolve4<R>(c + x, step, k, r));
  for (; x < x1; ++x) out[x] = convolveAt(c + x, step, k, r);
}

template <int R, typename T>
void convolvePlanes(const T* src, int32_t W, int32_t H, float* dst, const float* kH,
                    const float* kV, float* scratch, int32_t r) {
  // Too narrow for a single output, so nothing is written. If only the height is too small,
  // scratch is still filled but dst stays untouched.
  if (W <= 2 * r) return;
  // Every row is filtered, including the outer r, because the vertical pass reads them as
  // neighbours. It starts after this loop has finished, so src is no longer needed once dst is
  // written.
  for (int32_t y = 0; y < H; ++y) {
    convolveRun<R>(src + at(0, y, W), scratch + at(0, y, W), 1, r, W - r, kH, r);
  }
  for (int32_t y = r; y < H - r; ++y) {
    convolveRun<R>(scratch + at(0, y, W), dst + at(0, y, W), W, r, W - r, kV, r);
  }
}

template <typename T>
bool convolveDispatch(const T* src, int32_t W, int32_t H, float* dst, int32_t n, const float* kH,
                      const float* kV, float* scratch) {
  if (n < 1) return false;
  const int32_t r = (n - 1) / 2;
  // These branches only fix the loop count at compile time, 4 for 9 taps and 8 for 17; the
  // arithmetic is that of the general case. True means the length was accepted, even if the image
  // was too small for any output.
  if (n == 9) {
    convolvePlanes<4>(src, W, H, dst, kH, kV, scratch, r);
  } else if (n == 17) {
    convolvePlanes<8>(src, W, H, dst, kH, kV, scratch, r);
  } else {
    convolvePlanes<0>(src, W, H, dst, kH, kV, scratch, r);
  }
  return true;
}

}  // namespace

bool convolveSeparableF32(const float* src, int32_t W, int32_t H, float* dst, int32_t n,
                          const float* kH, const float* kV, float* scratch) {
  return convolveDispatch(src, W, H, dst, n, kH, kV, scratch);
}

bool convolveSeparableF32Alloc(const float* src, int32_t W, int32_t H, float* dst, int32_t n,
                               const float* kH, const float* kV, float* scratch) {
  if (scratch) return convolveSeparableF32(src, W, H, dst, n, kH, kV, scratch);
  uint64_t count = 0;
  // Negative sizes are refused before the casts, which would turn them into huge unsigned values.
  if (W < 0 || H < 0 || !imageByteCount(static_cast<uint64_t>(W), static_cast<uint64_t>(H), 4, &count)) {
    return false;
  }
  // The count is in bytes, four per float. An empty image still asks for one element, so the null
  // check below does not hinge on a zero-length request.
  float* own = allocZeroedArray<float>(count / 4 ? count / 4 : 1);
  if (!own) return false;
  const bool ok = convolveSeparableF32(src, W, H, dst, n, kH, kV, own);
  freeCountedBlock(own);
  return ok;
}

bool convolveSeparableS32F32(const int32_t* src, int32_t W, int32_t H, float* dst, int32_t n,
                             const float* kH, const float* kV, float* scratch) {
  return convolveDispatch(src, W, H, dst, n, kH, kV, scratch);
}

bool convolveSeparableU8F32(const uint8_t* src, int32_t W, int32_t H, float* dst, int32_t n,
                            const float* kH, const float* kV, float* scratch) {
  return convolveDispatch(src, W, H, dst, n, kH, kV, scratch);
}

}  // namespace vizar
