/*
 * Smooths byte and float images with separable kernels: the source is padded with a mirrored
 * border, a horizontal pass fills a middle plane, a vertical pass fills an output plane, and its
 * interior is copied to the caller. Work planes lie in the caller's block, sized by the matching
 * WorkSize method, or in counted blocks freed on return. Byte kernels of five and seven taps take
 * separate paths. A further function smooths while halving both sides for a pyramid.
 */
#include "vizar/core/image_smoother.h"

#include <cstddef>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/blur_pixels.h"
#include "vizar/core/blur_rows.h"
#include "vizar/core/gaussian_kernel.h"
#include "vizar/core/mirror_pad.h"

namespace vizar {

namespace {

inline size_t at(int32_t x, int32_t y, int32_t w) {
  return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
}

// factor x (width + b) x (height + b) in 64 bits; false when negative or
// beyond 32 bits.
bool paddedBytes(int32_t width, int32_t height, int32_t b, uint64_t factor, uint64_t* out) {
  if (width < 0 || height < 0) return false;
  // With b not negative, each sum stays below 2^32 and the 64-bit product cannot wrap. Dividing
  // the limit below, rather than multiplying n first, avoids a wrap there too.
  const uint64_t n = (static_cast<uint64_t>(width) + static_cast<uint64_t>(b)) *
                     (static_cast<uint64_t>(height) + static_cast<uint64_t>(b));
  if (n > 0xFFFFFFFFu / factor) return false;
  *out = n * factor;
  return true;
}

template <class R>
void shiftHorizontal(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, const uint8_t* taps) {
  for (int32_t y = 0; y < h; ++y) R::smooth5ShiftHRow(src + at(0, y, w), dst + at(0, y, w), w, taps);
}

template <class R>
void shiftVertical(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, const uint8_t* taps) {
  for (int32_t y = 2; y < h - 2; ++y) {
    uint8_t* row = dst + at(0, y, w);
    R::smooth5ShiftRun(src + at(0, y, w), row, w, 2, w - 2, taps);
    // Columns outside 2 to w - 3 copy the nearest computed one, so w must be at least 5; at w = 5
    // column 2 fills the whole row.
    row[0] = row[1] = row[2];
    row[w - 1] = row[w - 2] = row[w - 3];
  }
}

// R is the kernel radius here, for 2R + 1 taps. A zero tap sum is refused before any write; a
// plane too small for one full window returns true with dst untouched. The R columns at either end
// are not written.
template <int R>
bool normHorizontal(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, const uint8_t* taps) {
  const uint32_t S = normTapSum(taps, R);
  if (S == 0) return false;
  if (h < 1 || w < 2 * R + 1) return true;
  withBlurRows([&](auto rows) {
    for (int32_t y = 0; y < h; ++y) {
      decltype(rows)::template normRun<R>(src + at(0, y, w), dst + at(0, y, w), 1, R, w - R, taps, S);
    }
  });
  return true;
}

template <int R>
bool normVertical(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, const uint8_t* taps) {
  const uint32_t S = normTapSum(taps, R);
  if (S == 0) return false;
  if (h < 2 * R + 1 || w < 2 * R + 1) return true;
  withBlurRows([&](auto rows) {
    // Keeps the window inside the plane: h = 10 with R = 3 gives rows 3 to 6. The step w passed
    // below reaches the rows above and below.
    for (int32_t y = R; y < h - R; ++y) {
      decltype(rows)::template normRun<R>(src + at(0, y, w), dst + at(0, y, w), w, R, w - R, taps, S);
    }
  });
  return true;
}

// Three counted blocks, or none: the work areas of one smoothing call.
struct OwnBlocks {
  void* blocks[3] = {nullptr, nullptr, nullptr};
  // Runs on each return path, so an early return after a failed allocation still gives back the
  // blocks already obtained. A copy of this struct would free the same blocks twice.
  ~OwnBlocks() {
    for (void* b : blocks) {
      if (b) freeCountedBlock(b);
    }
  }
};

}  // namespace

void smooth5HorizontalU8Scalar(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                               const uint8_t* taps) {
  if (H < 1 || W < 5) return;
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 2; x < W - 2; ++x) dst[at(x, y, W)] = smooth5ShiftAt(src + at(x, y, W), 1, taps);
  }
}

void smooth5VerticalU8Scalar(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                             const uint8_t* taps) {
  if (H < 5 || W < 5) return;
  for (int32_t y = 2; y < H - 2; ++y) {
    uint8_t* row = dst + at(0, y, W);
    for (int32_t x = 2; x < W - 2; ++x) row[x] = smooth5ShiftAt(src + at(x, y, W), W, taps);
    row[0] = row[1] = row[2];
    row[W - 1] = row[W - 2] = row[W - 3];
  }
}

bool padMirrorU8(const uint8_t* src, int32_t width, int32_t height, int32_t r, uint8_t* dst) {
  return padMirror(src, width, height, r, dst);
}

void smooth5HorizontalU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H, const uint8_t* taps) {
  if (H < 1 || W < 5) return;
  if (!smooth5TapsFitShift(taps)) {
    smooth5HorizontalU8Scalar(src, dst, W, H, taps);
  } else {
    withBlurRows([&](auto rows) { shiftHorizontal<decltype(rows)>(src, dst, W, H, taps); });
  }
}

void smooth5VerticalU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H, const uint8_t* taps) {
  // Narrower than the kernel: no computed column to fill the border from.
  if (H < 5 || W < 5) return;
  if (!smooth5TapsFitShift(taps)) {
    smooth5VerticalU8Scalar(src, dst, W, H, taps);
  } else {
    withBlurRows([&](auto rows) { shiftVertical<decltype(rows)>(src, dst, W, H, taps); });
  }
}

bool smooth5HorizontalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                             const uint8_t* taps) {
  return normHorizontal<2>(src, dst, W, H, taps);
}

bool smooth5VerticalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                           const uint8_t* taps) {
  return normVertical<2>(src, dst, W, H, taps);
}

bool smooth7HorizontalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                             const uint8_t* taps) {
  return normHorizontal<3>(src, dst, W, H, taps);
}

bool smooth7VerticalNormU8(const uint8_t* src, uint8_t* dst, int32_t W, int32_t H,
                           const uint8_t* taps) {
  return normVertical<3>(src, dst, W, H, taps);
}

namespace {

uint8_t* scratchOrOwn(uint8_t* scratch, int32_t pw, int32_t ph, OwnBlocks* own) {
  if (scratch) return scratch;
  uint64_t bytes = 0;
  if (!paddedBytes(pw, ph, 0, 4, &bytes)) return nullptr;
  own->blocks[0] = allocZeroedArray<uint32_t>(bytes / 4 ? bytes / 4 : 1);
  return static_cast<uint8_t*>(own->blocks[0]);
}

}  // namespace

// The two outer rows of out at top and bottom stay unwritten. Given a middle plane, a size below 5
// in either direction writes nothing and still returns true.
bool smooth5U8(const uint8_t* padded, int32_t pw, int32_t ph, uint8_t* out, const uint8_t* taps,
               uint8_t* scratch) {
  OwnBlocks own;
  uint8_t* mid = scratchOrOwn(scratch, pw, ph, &own);
  if (!mid) return false;
  if (!smooth5TapsFitShift(taps) || pw < 5 || ph < 5) {
    smooth5HorizontalU8(padded, mid, pw, ph, taps);
    smooth5VerticalU8(mid, out, pw, ph, taps);
    return true;
  }
  // The two passes interleaved row by row (as in the Gaussian blur), so the
  // five rows the vertical pass reads are still in cache.
  withBlurRows([&](auto rows) {
    using R = decltype(rows);
    for (int32_t y = 0; y < ph; ++y) {
      R::smooth5ShiftHRow(padded + at(0, y, pw), mid + at(0, y, pw), pw, taps);
      // After horizontal row y, middle rows y - 4 to y are ready, just what the vertical window
      // centred on y - 2 reads. Row 2 is made at y = 4 and the last, ph - 3, at y = ph - 1.
      const int32_t row = y - 2;
      if (row < 2) continue;
      uint8_t* o = out + at(0, row, pw);
      R::smooth5ShiftRun(mid + at(0, row, pw), o, pw, 2, pw - 2, taps);
      o[0] = o[1] = o[2];
      o[pw - 1] = o[pw - 2] = o[pw - 3];
    }
  });
  return true;
}

bool smooth7U8(const uint8_t* padded, int32_t pw, int32_t ph, uint8_t* out, const uint8_t* taps,
               uint8_t* scratch) {
  // Tested before allocating. It is the sole cause of false in the two passes below, so their
  // results can be ignored.
  if (normTapSum(taps, 3) == 0) return false;
  OwnBlocks own;
  uint8_t* mid = scratchOrOwn(scratch, pw, ph, &own);
  if (!mid) return false;
  smooth7HorizontalNormU8(padded, mid, pw, ph, taps);
  smooth7VerticalNormU8(mid, out, pw, ph, taps);
  return true;
}

uint32_t ImageSmoother::smoothU8WorkSize(int32_t width, int32_t height, int32_t ksize) const {
  uint64_t bytes = 0;
  // Six bytes per padded pixel: one for the padded plane, one for the output, four for the middle
  // plane. A 10 x 8 image with ksize 5 needs 14 x 12 x 6 = 1008.
  if (!paddedBytes(width, height, 2 * ((ksize - 1) / 2), 6, &bytes)) return 0;
  return static_cast<uint32_t>(bytes);
}

bool ImageSmoother::smoothU8(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst,
                             const uint8_t* taps, int32_t ksize, uint8_t* work) const {
  if (ksize != 5 && ksize != 7) return false;
  const int32_t r = (ksize - 1) / 2;
  // With a side of at least r, the padded side is at least 3r, 6 or 9 pixels, enough for a full
  // window of 5 or 7.
  if (width < r || height < r) return false;
  // Checked here so that the smoothing calls below cannot fail once the planes exist; their
  // results are therefore not tested.
  if (ksize == 7 && normTapSum(taps, 3) == 0) return false;
  uint64_t workBytes = 0;
  if (!paddedBytes(width, height, 2 * r, 6, &workBytes)) return false;
  const size_t n = static_cast<size_t>(workBytes / 6);
  const int32_t pw = width + 2 * r, ph = height + 2 * r;

  OwnBlocks own;
  uint8_t *padded, *out, *mid;
  if (work) {
    padded = work;
    out = work + n;
    mid = work + 2 * n;
  } else {
    own.blocks[0] = allocZeroedArray<uint8_t>(n);
    own.blocks[1] = own.blocks[0] ? allocZeroedArray<uint8_t>(n) : nullptr;
    own.blocks[2] = own.blocks[1] ? allocZeroedArray<uint32_t>(n) : nullptr;
    // Each allocation waits for the one before, so the third pointer alone shows whether all
    // succeeded.
    if (!own.blocks[2]) return false;
    padded = static_cast<uint8_t*>(own.blocks[0]);
    out = static_cast<uint8_t*>(own.blocks[1]);
    mid = static_cast<uint8_t*>(own.blocks[2]);
  }
  padMirrorU8(src, width, height, r, padded);
  if (ksize == 7) {
    smooth7U8(padded, pw, ph, out, taps, mid);
  } else {
    smooth5U8(padded, pw, ph, out, taps, mid);
  }
  // src has been read completely into the padded plane, so dst may be src.
  for (int32_t y = 0; y < height; ++y) {
    // Columns r to r + width - 1 and the matching rows are exactly those with a full window, so
    // the border is dropped.
    std::memcpy(dst + at(0, y, width), out + at(r, y + r, pw), static_cast<size_t>(width));
  }
  return true;
}

uint32_t ImageSmoother::smoothF32WorkSize(int32_t width, int32_t height, float sigma) const {
  const uint32_t n = gaussianKernelSize(sigma);
  if (n == 0 || n > 0x7FFFFFFFu) return 0;
  uint64_t bytes = 0;
  // Three float planes of 4 bytes per pixel. The kernel is not included: gaussianBlurF32 allocates
  // it even when given a work block.
  if (!paddedBytes(width, height, static_cast<int32_t>(2 * ((n - 1) / 2)), 12, &bytes)) return 0;
  return static_cast<uint32_t>(bytes);
}

bool ImageSmoother::gaussianBlurF32(const float* src, int32_t width, int32_t height, float* dst,
                                    uint8_t* work, float sigma) const {
  const uint32_t n = gaussianKernelSize(sigma);
  if (n == 0) return false;
  const int32_t r = static_cast<int32_t>((n - 1) / 2);
  if (width < r || height < r) return false;
  uint64_t bytes = 0;
  if (!paddedBytes(width, height, 2 * r, 12, &bytes)) return false;
  const size_t count = static_cast<size_t>(bytes / 12);
  const int32_t pw = width + 2 * r, ph = height + 2 * r;

  OwnBlocks own;
  float* kernel = allocZeroedArray<float>(n);
  if (!kernel) return false;
  own.blocks[0] = kernel;
  float *padded, *out, *scratch;
  if (work) {
    // Float planes: the caller's block must be 4-byte aligned.
    padded = reinterpret_cast<float*>(work);
    // Offsets here are in bytes, 4 per pixel; in the branch below they are in floats.
    out = reinterpret_cast<float*>(work + 4 * count);
    scratch = reinterpret_cast<float*>(work + 8 * count);
  } else {
    own.blocks[1] = allocZeroedArray<float>(3 * count);
    if (!own.blocks[1]) return false;
    padded = static_cast<float*>(own.blocks[1]);
    out = padded + count;
    scratch = padded + 2 * count;
  }
  buildGaussianKernel(kernel, static_cast<int32_t>(n), sigma);
  normalizeKernel(kernel, static_cast<int32_t>(n));
  padMirrorF32(src, width, height, r, padded);
  convolveSeparableF32(padded, pw, ph, out, static_cast<int32_t>(n), kernel, kernel, scratch);
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(dst + at(0, y, width), out + at(r, y + r, pw), static_cast<size_t>(width) * sizeof(float));
  }
  return true;
}

// Smooths vertically at even source rows into scratch, at full width, then horizontally at even
// columns into dst. The first and last output rows are not written. For 10 x 8, output rows 1 and
// 2 come from source rows 2 and 4.
bool pyramidReduce5NormU8(const uint8_t* src, uint8_t* scratch, uint8_t* dst, int32_t width,
                          int32_t height, const uint8_t* taps) {
  const uint32_t S = normTapSum(taps, 2);
  if (S == 0) return false;
  const int32_t halfW = width / 2, halfH = height / 2;
  if (halfH < 3) return true;
  withBlurRows([&](auto rows) {
    // The window spans rows 2j - 2 to 2j + 2: from row 0 at j = 1 up to row 2 x halfH - 2 at the
    // last j, still inside the image.
    for (int32_t j = 1; j <= halfH - 2; ++j) {
      decltype(rows)::template normRun<2>(src + at(0, 2 * j, width), scratch + at(0, j, width), width, 0,
                                          width, taps, S);
    }
  });
  if (halfW < 3) return true;
  for (int32_t j = 1; j <= halfH - 2; ++j) {
    uint8_t* row = dst + at(0, j, halfW);
    for (int32_t i = 1; i <= halfW - 2; ++i) row[i] = smoothNormAt(scratch + at(2 * i, j, width), 1, taps, 2, S);
    row[0] = row[1];
    row[halfW - 1] = row[halfW - 2];
  }
  return true;
}

uint32_t tripleAreaSize(int32_t width, int32_t height) {
  uint64_t bytes = 0;
  if (width < 0 || height < 0) return 0;
  bytes = 3ull * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // 0 stands for too large as well as for an empty or negative size. The 64-bit product cannot
  // wrap, since 3 x 2^62 is below 2^64.
  return bytes > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(bytes);
}

}  // namespace vizar
