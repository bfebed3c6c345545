// Smoothing with small symmetric kernels over a mirrored border: the image is
// padded by the kernel radius, filtered horizontally then vertically, and the
// centre copied out. 8-bit images use integer taps; float images a Gaussian.
//
// An 8-bit kernel is given by its left half with the centre: (a, b, c) for 5
// taps (a at offsets +-2, b at +-1, c at 0), (a, b, c, d) for 7 taps. Shift
// arithmetic divides by 128 (for taps with 2a + 2b + c <= 128; larger sums
// saturate); normalised arithmetic divides by the tap sum S, rounded half up.
#pragma once

#include <cstdint>

namespace vizar {

class ImageSmoother {
 public:
  ImageSmoother() = default;
  virtual ~ImageSmoother() = default;

  // 6 (width + b) (height + b) bytes, b = 2 floor((ksize - 1) / 2); 0 when
  // that does not fit 32 bits or a size is negative.
  uint32_t smoothU8WorkSize(int32_t width, int32_t height, int32_t ksize) const;

  // Smooths src into dst (width x height, src may equal dst). ksize 5 uses
  // shift arithmetic, 7 the normalised one. work holds smoothU8WorkSize bytes
  // or is null (then three temporaries come from the hooks). False, dst
  // untouched, for another ksize, an image smaller than the radius, 7 taps
  // summing to 0, or a failed allocation.
  bool smoothU8(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst,
                const uint8_t* taps, int32_t ksize, uint8_t* work) const;

  // 12 (width + b) (height + b) bytes for the kernel of sigma; 0 when it
  // does not fit.
  uint32_t smoothF32WorkSize(int32_t width, int32_t height, float sigma) const;

  // Gaussian blur of a float image with mirrored borders; work (4-byte
  // aligned, smoothF32WorkSize bytes) may be null. False, dst
  // untouched, when the image is smaller than the radius, sigma gives no
  // kernel, or an allocation fails.
  bool gaussianBlurF32(const float* src, int32_t width, int32_t height, float* dst, uint8_t* work,
                       float sigma) const;
};

// Mirror padding by r into (width + 2r) x (height + 2r) bytes. False, nothing
// written, when width < r or height < r.
bool padMirrorU8(const uint8_t* src, int32_t width, int32_t height, int32_t r, uint8_t* dst);

// Both passes over a padded plane (pw x ph) into out; scratch holds pw x ph
// bytes or is null (then taken from the hooks; false when that fails).
// smooth5U8 is the shift arithmetic, smooth7U8 the normalised one (false
// for taps summing to 0).
bool smooth5U8(const uint8_t* padded, int32_t pw, int32_t ph, uint8_t* out, const uint8_t* taps,
               uint8_t* scratch);
bool smooth7U8(const uint8_t* padded, int32_t pw, int32_t ph, uint8_t* out, const uint8_t* taps,
               uint8_t* scratch);

// Stand-alone passes, stride W. Horizontal passes write columns r to W - r - 1
// of every row, vertical ones rows r to H - r - 1 (the shift pass then fills
// its border columns). The normalised ones return false, writing nothing,
// for taps summing to 0.
void smooth5HorizontalU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H, const uint8_t* taps);
void smooth5VerticalU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H, const uint8_t* taps);
// The same two passes one pixel at a time: the definition, and the path for
// taps whose sums do not fit the vector arithmetic.
void smooth5HorizontalU8Scalar(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                               const uint8_t* taps);
void smooth5VerticalU8Scalar(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                             const uint8_t* taps);
bool smooth5HorizontalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                             const uint8_t* taps);
bool smooth5VerticalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                           const uint8_t* taps);
bool smooth7HorizontalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                             const uint8_t* taps);
bool smooth7VerticalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                           const uint8_t* taps);

// Normalised 5-tap smoothing and halving: dst rows and columns 1 to
// half - 2 (scratch holds width x (height / 2) bytes). False for taps
// summing to 0.
bool pyramidReduce5NormU8(const uint8_t* src, uint8_t* scratch, uint8_t* dst, int32_t width,
                          int32_t height, const uint8_t* taps);

// 3 x width x height; 0 when that does not fit 32 bits.
uint32_t tripleAreaSize(int32_t width, int32_t height);

}  // namespace vizar
