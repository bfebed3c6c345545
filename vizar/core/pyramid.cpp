/*
 * Reduces packed 8-bit images by block means, by decimation, by a five-tap pyramid step, and by
 * repeated blurring and decimation down to an eighth. Single-channel halving goes through
 * withBlurRows, which hands a generic lambda an object whose type supplies the static row
 * functions; the other cases use plain loops. The pyramid step runs vertically into temp, then
 * horizontally into dst, and copies the border rows last. Functions that allocate their own
 * buffers wrap the ones that borrow them, and free those buffers before returning.
 */
#include "vizar/core/pyramid.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/blur_rows.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/core/image.h"

namespace vizar {

namespace {

// Multiplies as size_t, so offsets of 2^31 or more do not overflow int32_t. Both factors must be
// non-negative, because a negative one would convert to a huge value.
inline size_t at(int32_t a, int32_t b) { return static_cast<size_t>(a) * static_cast<size_t>(b); }

template <class R>
void downsampleRows(const uint8_t* src, uint8_t* dst, int32_t w, int32_t outW, int32_t outH) {
  for (int32_t r = 0; r < outH; ++r) {
    const uint8_t* r0 = src + at(2 * r, w);
    R::downsample2x2Row(r0, r0 + w, dst + at(r, outW), outW);
  }
}

template <class R>
void decimate2Rows(const uint8_t* src, uint8_t* dst, int32_t w, int32_t outW, int32_t outH) {
  for (int32_t r = 0; r < outH; ++r) R::decimate2Row(src + at(2 * r, w), dst + at(r, outW), outW);
}

// Horizontal step of one temp row into outputs 1..last, then the end fill:
// column 0 from column 1, and for an even width the last column from the one
// before (for an odd width the last column is computed).
template <class R>
void pyramidRowH(const uint8_t* t, uint8_t* d, int32_t w, int32_t last) {
  const int32_t outW = w / 2;
  if (last >= 1) R::pyramidHRow(t, d, last);
  d[0] = d[1];
  // A partial run (pyrDownHorizontalRow) has no computed end to copy from.
  if (last == outW - 2) d[outW - 1] = d[outW - 2];
}

// Needs w and h of at least 5, which pyramidDown ensures, so that at least one output row and
// column have all five taps. temp needs outH rows of w bytes; its row 0 is neither written nor
// read.
template <class R>
void pyramid(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t w, int32_t h) {
  const int32_t outW = w / 2, outH = h / 2;
  // Temp row k is the vertical step centred on source row 2k, for every k
  // whose five rows exist (rows 1 to outH - 2 for an even height, to outH - 1
  // for an odd one).
  int32_t lastRow = 0;
  // The lowest tap, row 2k + 2, must exist: heights 9 and 10 both give k = 1 to 3.
  for (int32_t k = 1; 2 * k + 2 < h; ++k) {
    R::pyramidVRow(src + at(2 * k, w), temp + at(k, w), w);
    lastRow = k;
  }
  // The rightmost tap, 2x + 2, may be at most w - 1. Both w = 10 and w = 11 give 5 output columns,
  // but last is 3 for the first, leaving column 4 to the end fill, and 4 for the second.
  const int32_t last = (w - 3) / 2;  // ceil((w - 4) / 2)
  // The last output row is always a copy of the one above, so it is computed
  // only when that row is row 0's source (height 5); the rows computed are
  // all rows the vertical step wrote.
  const int32_t lastComputed = outH - 2 > 1 ? outH - 2 : 1;
  for (int32_t j = 1; j <= lastComputed && j <= lastRow; ++j) {
    pyramidRowH<R>(temp + at(j, w), dst + at(j, outW), w, last);
  }
  // The row copies come after the horizontal step, so the rows they take already have their end
  // columns filled and the corners come out right.
  const size_t rowBytes = static_cast<size_t>(outW);
  std::memcpy(dst, dst + rowBytes, rowBytes);
  if (outH > 2) std::memcpy(dst + at(outH - 1, outW), dst + at(outH - 2, outW), rowBytes);
}

// Returns a zero-filled block that the caller releases with freeCountedBlock, or null for a
// negative size, a refused size or a failed allocation. Negative values are caught before the
// casts would make them huge.
uint8_t* allocPlane(int32_t width, int32_t height) {
  uint64_t bytes = 0;
  if (width < 0 || height < 0 ||
      !imageByteCount(static_cast<uint64_t>(width), static_cast<uint64_t>(height), 1, &bytes)) {
    return nullptr;
  }
  // A zero-byte plane still needs a distinct, freeable block.
  return allocZeroedArray<uint8_t>(bytes ? bytes : 1);
}

}  // namespace

void downsample2x2Kernel(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                         uint8_t channels) {
  const int32_t outW = width / 2, outH = height / 2;
  if (width <= 0 || outH < 1 || outW < 1 || channels == 0) return;
  if (channels == 1) {
    withBlurRows([&](auto rows) { downsampleRows<decltype(rows)>(src, dst, width, outW, outH); });
    return;
  }
  const size_t c = channels;
  for (int32_t r = 0; r < outH; ++r) {
    const uint8_t* r0 = src + at(2 * r, width) * c;
    const uint8_t* r1 = r0 + static_cast<size_t>(width) * c;
    uint8_t* d = dst + at(r, outW) * c;
    for (size_t i = 0; i < static_cast<size_t>(outW) * c; ++i) {
      // i counts output bytes: with c = 3, i = 4 is channel 1 of pixel 1, whose block starts at
      // source byte 7 with its right neighbour at byte 10.
      const size_t p = (i / c) * 2 * c + i % c;
      d[i] = static_cast<uint8_t>((r0[p] + r0[p + c] + r1[p] + r1[p + c] + 2) >> 2);
    }
  }
}

void downsample2x2(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                   uint8_t channels) {
  downsample2x2Kernel(src, dst, width, height, channels);
}

bool decimateKernel(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                    uint8_t channels, int32_t step) {
  // Must come before the divisions, which a zero step would break.
  if (step <= 0) return false;
  const int32_t outW = width / step, outH = height / step;
  // An output without pixels counts as success and leaves dst alone.
  if (outH < 1 || outW < 1 || channels == 0) return true;
  if (channels == 1 && step == 2) {
    withBlurRows([&](auto rows) { decimate2Rows<decltype(rows)>(src, dst, width, outW, outH); });
    return true;
  }
  const size_t c = channels;
  for (int32_t r = 0; r < outH; ++r) {
    const uint8_t* s = src + at(r * step, width) * c;
    uint8_t* d = dst + at(r, outW) * c;
    for (int32_t x = 0; x < outW; ++x) std::memcpy(d + at(x, 1) * c, s + at(x, step) * c, c);
  }
  return true;
}

bool decimate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, uint8_t channels,
              int32_t step) {
  return decimateKernel(src, dst, width, height, channels, step);
}

void pyramidDown(const uint8_t* src, uint8_t* dst, uint8_t* temp, int32_t width, int32_t height) {
  if (width < 2 || height < 2) return;  // no output pixel
  // This branch does not use temp, which is why pyramidDownOwnTemp can pass null for the same
  // sizes.
  if (width < 5 || height < 5) {
    decimate(src, dst, width, height, 1, 2);
    return;
  }
  withBlurRows([&](auto rows) { pyramid<decltype(rows)>(src, dst, temp, width, height); });
}

bool pyramidDownOwnTemp(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  if (width < 5 || height < 5) {
    pyramidDown(src, dst, nullptr, width, height);
    return true;
  }
  uint8_t* temp = allocPlane(width, height / 2);
  if (!temp) return false;
  pyramidDown(src, dst, temp, width, height);
  freeCountedBlock(temp);
  return true;
}

void pyrDownHorizontalRow(const uint8_t* src, uint8_t* dst, int32_t width, int32_t blocks,
                          int32_t remainder) {
  if (width < 5) return;
  // Computed in 64 bits because 8 x blocks can exceed int32_t. For width 21, one block and
  // remainder 1 ask for 9 columns, and (21 - 3) / 2 = 9 are computable. A negative request becomes
  // 0 and writes nothing.
  const int64_t wanted = 8 * static_cast<int64_t>(blocks) + remainder;
  const int32_t computable = (width - 3) / 2;
  const int32_t last = wanted < computable ? static_cast<int32_t>(wanted < 0 ? 0 : wanted) : computable;
  if (last < 1) return;
  withBlurRows([&](auto rows) { pyramidRowH<decltype(rows)>(src, dst, width, last); });
}

void blurDecimate5x5(const uint8_t* src, uint8_t* dst, uint8_t* work, uint8_t* temp, int32_t width,
                     int32_t height) {
  gaussianBlur5x5(src, work, temp, width, height);
  decimate(work, dst, width, height, 1, 2);
}

bool blurDecimate5x5OwnTemp(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                            int32_t height) {
  uint8_t* temp = allocPlane(width, height);
  if (!temp) return false;
  blurDecimate5x5(src, dst, work, temp, width, height);
  freeCountedBlock(temp);
  return true;
}

bool blurDecimate5x5OwnBuffers(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  uint8_t* work = allocPlane(width, height);
  if (!work) return false;
  // work is released whether or not the inner call got its temp. On failure dst stays unwritten,
  // since only the final decimation writes to it.
  const bool ok = blurDecimate5x5OwnTemp(src, dst, work, width, height);
  freeCountedBlock(work);
  return ok;
}

void reduceImageHalf(const uint8_t* src, int32_t width, int32_t height, uint8_t* out, uint8_t* half,
                     uint8_t* work, uint8_t* temp) {
  if (width <= 0 || height <= 0) return;
  blurDecimate5x5(src, half, work, temp, width, height);
  std::memcpy(out, half, at(height / 2, width / 2));
}

void reduceImageQuarter(const uint8_t* src, int32_t width, int32_t height, uint8_t* out,
                        uint8_t* half, uint8_t* quarter, uint8_t* work, uint8_t* temp) {
  if (width <= 0 || height <= 0) return;
  blurDecimate5x5(src, half, work, temp, width, height);
  blurDecimate5x5(half, quarter, work, temp, width / 2, height / 2);
  std::memcpy(out, quarter, at(height / 2 / 2, width / 2 / 2));
}

void reduceImageEighth(const uint8_t* src, int32_t width, int32_t height, uint8_t* out,
                       uint8_t* bufferA, uint8_t* bufferB, uint8_t* work, uint8_t* temp) {
  if (width <= 0 || height <= 0) return;
  blurDecimate5x5(src, bufferA, work, temp, width, height);
  blurDecimate5x5(bufferA, bufferB, work, temp, width / 2, height / 2);
  // bufferA can be overwritten now because the second stage has already reduced it into bufferB.
  // Dividing by 4 and 8 matches repeated halving: 33 goes to 16, 8 and 4, and 33 / 8 is 4.
  blurDecimate5x5(bufferB, bufferA, work, temp, width / 4, height / 4);
  std::memcpy(out, bufferA, at(height / 8, width / 8));
}

}  // namespace vizar
