/*
 * Turns the gradient products of a grey image into a corner response and picks its strict local
 * maxima, over one plane or cell by cell. The response and the row scan each have a plain, an SSE
 * and an AVX2 form; the CPU is tested on each call, and the plain loops define the result the
 * vector forms must reproduce. detectCorners runs all stages at once and sorts; detectCornersGrid
 * calls it per cell and shifts the corners to image coordinates. State passes between stages only
 * through the caller's planes, so split calls must run 1 to 5 on the same buffers.
 */
#include "vizar/features/corner_detector.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>

#include "platform/cpu_features.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/core/gradient_products.h"

namespace vizar {

namespace {

// The determinant is formed in integers and rounded once on conversion, an order the vector forms
// must copy to match bit for bit. The epsilon keeps a flat pixel from dividing 0 by 0: three zeros
// give 0. For xx = 3, yy = 2, xy = 1 the result is (6 - 1) / 5 = 1, because the epsilon is lost in
// rounding once the sum reaches 2.
float responseAt(int32_t xx, int32_t yy, int32_t xy) {
  return static_cast<float>(xx * yy - xy * xy) / (static_cast<float>(xx + yy) + FLT_EPSILON);
}

// The products fit in 32 bits: smoothed gradient squares stay below 2^15.
void responseSse(float* r, const int16_t* a, const int16_t* c, const int16_t* b, ptrdiff_t n) {
  const __m128 eps = _mm_set1_ps(FLT_EPSILON);
  ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Loads 8 bytes, exactly four i16 values, so the last block does not read past element n - 1.
    // The widening keeps the sign, which matters for xy.
    const __m128i xx = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)));
    const __m128i yy = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + i)));
    const __m128i xy = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)));
    const __m128i det = _mm_sub_epi32(_mm_mullo_epi32(xx, yy), _mm_mullo_epi32(xy, xy));
    const __m128 den = _mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(xx, yy)), eps);
    _mm_storeu_ps(r + i, _mm_div_ps(_mm_cvtepi32_ps(det), den));
  }
  // The last n mod 4 values use the scalar formula, so a pixel's bits do not depend on whether it
  // falls in a block or in the tail.
  for (; i < n; ++i) r[i] = responseAt(a[i], c[i], b[i]);
}

// Only this function is compiled for AVX2, so it may be called only after cpuHasAvx2() has said
// yes; elsewhere its instructions would fault.
__attribute__((target("avx2"))) void responseAvx2(float* r, const int16_t* a, const int16_t* c,
                                                  const int16_t* b, ptrdiff_t n) {
  const __m256 eps = _mm256_set1_ps(FLT_EPSILON);
  ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i xx =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i yy =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    const __m256i xy =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i det = _mm256_sub_epi32(_mm256_mullo_epi32(xx, yy), _mm256_mullo_epi32(xy, xy));
    const __m256 den = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(xx, yy)), eps);
    _mm256_storeu_ps(r + i, _mm256_div_ps(_mm256_cvtepi32_ps(det), den));
  }
  for (; i < n; ++i) r[i] = responseAt(a[i], c[i], b[i]);
}

// The full test at (x, y) after v has passed the threshold and the row test.
bool isStrictMaximum(const float* p, int32_t w, float v) {
  // Row 0 is skipped because the row test has already compared it, and because v against itself at
  // dx = 0 would reject every point.
  for (int32_t dy = -2; dy <= 2; ++dy) {
    if (dy == 0) continue;
    const float* row = p + static_cast<ptrdiff_t>(dy) * w;
    for (int32_t dx = -2; dx <= 2; ++dx) {
      // A tie rejects the point, so two equal peaks within two rows and columns of each other both
      // drop out. The negated form also rejects when either value is NaN.
      if (!(v > row[dx])) return false;
    }
  }
  return true;
}

// Reads two columns on each side, so x must lie in 2 .. width - 3; the callers ensure this by
// raising the border to 2.
bool passesRowTest(const float* row, int32_t x, float t) {
  const float v = row[x];
  return v > t && v > row[x - 2] && v > row[x - 1] && v > row[x + 1] && v > row[x + 2];
}

// The first column in [x, end) whose value exceeds t and the two values on
// either side of it, or end. Which columns pass does not depend on the skip
// behind a passing column (those two columns are below it and fail), so the
// vector scan finds exactly the columns the plain scan tests in full.
int32_t nextRowPeakSse(const float* row, int32_t x, int32_t end, float t) {
  const __m128 tv = _mm_set1_ps(t);
  // The furthest load covers columns x + 2 .. x + 5. With end at most width - 2 and x + 4 <= end,
  // it stops at width - 1 and stays inside the row.
  for (; x + 4 <= end; x += 4) {
    const __m128 v = _mm_loadu_ps(row + x);
    __m128 m = _mm_cmpgt_ps(v, tv);
    m = _mm_and_ps(m, _mm_cmpgt_ps(v, _mm_loadu_ps(row + x - 2)));
    m = _mm_and_ps(m, _mm_cmpgt_ps(v, _mm_loadu_ps(row + x - 1)));
    m = _mm_and_ps(m, _mm_cmpgt_ps(v, _mm_loadu_ps(row + x + 1)));
    m = _mm_and_ps(m, _mm_cmpgt_ps(v, _mm_loadu_ps(row + x + 2)));
    const int bits = _mm_movemask_ps(m);
    // Bit k of the mask is column x + k, so the lowest set bit is the leftmost passing column: a
    // mask of binary 1010 at x = 16 gives 17.
    if (bits) return x + __builtin_ctz(static_cast<unsigned>(bits));
  }
  // Takes the fewer than four columns left. If x starts at or beyond end, as it can after a jump
  // of 3, neither loop runs and end is returned.
  for (; x < end; ++x) {
    if (passesRowTest(row, x, t)) return x;
  }
  return end;
}

__attribute__((target("avx2"))) int32_t nextRowPeakAvx2(const float* row, int32_t x, int32_t end,
                                                        float t) {
  const __m256 tv = _mm256_set1_ps(t);
  for (; x + 8 <= end; x += 8) {
    const __m256 v = _mm256_loadu_ps(row + x);
    // The ordered comparison is false for NaN, as the scalar > is, so both paths reject the same
    // columns.
    __m256 m = _mm256_cmp_ps(v, tv, _CMP_GT_OQ);
    m = _mm256_and_ps(m, _mm256_cmp_ps(v, _mm256_loadu_ps(row + x - 2), _CMP_GT_OQ));
    m = _mm256_and_ps(m, _mm256_cmp_ps(v, _mm256_loadu_ps(row + x - 1), _CMP_GT_OQ));
    m = _mm256_and_ps(m, _mm256_cmp_ps(v, _mm256_loadu_ps(row + x + 1), _CMP_GT_OQ));
    m = _mm256_and_ps(m, _mm256_cmp_ps(v, _mm256_loadu_ps(row + x + 2), _CMP_GT_OQ));
    const int bits = _mm256_movemask_ps(m);
    if (bits) return x + __builtin_ctz(static_cast<unsigned>(bits));
  }
  for (; x < end; ++x) {
    if (passesRowTest(row, x, t)) return x;
  }
  return end;
}

// Sizes are not checked here: a plane too small for its borders makes the scan loops empty and the
// count 0.
bool maximaArgumentsValid(const CornerPoint* out, int32_t maxCount, const float* response,
                          const float* threshold) {
  return out && maxCount > 0 && response && threshold;
}

// The row scan is a parameter, so the SSE and AVX2 paths share one loop and differ only in how
// they find the next candidate.
template <typename NextRowPeak>
int32_t selectMaxima(CornerPoint* out, int32_t maxCount, const float* response, int32_t w,
                     int32_t h, float t, int32_t border, NextRowPeak nextRowPeak) {
  border = std::max(border, 2);
  int32_t n = 0;
  for (int32_t y = border; y < h - border; ++y) {
    const float* row = response + static_cast<ptrdiff_t>(y) * w;
    const int32_t end = w - border;
    // After a candidate at x the scan resumes at x + 3, whether or not the full test accepts it: a
    // candidate at 10 rules out 11 and 12, which are lower, and 13 is the next that can pass.
    for (int32_t x = nextRowPeak(row, border, end, t); x < end;
         x = nextRowPeak(row, x + 3, end, t)) {
      if (isStrictMaximum(row + x, w, row[x])) {
        out[n++] = CornerPoint{static_cast<float>(x), static_cast<float>(y), row[x]};
        // Stops at once when out is full, so the corners kept are the first in raster order and
        // not the strongest.
        if (n == maxCount) return n;
      }
    }
  }
  return n;
}

}  // namespace

void computeCornerResponseReference(float* response, const int16_t* ixx, const int16_t* iyy,
                                    const int16_t* ixy, int32_t width, int32_t height) {
  if (!response || !ixx || !iyy || !ixy || width <= 0 || height <= 0) return;
  const ptrdiff_t n = static_cast<ptrdiff_t>(width) * height;
  for (ptrdiff_t i = 0; i < n; ++i) response[i] = responseAt(ixx[i], iyy[i], ixy[i]);
}

void computeCornerResponse(float* response, const int16_t* ixx, const int16_t* iyy,
                           const int16_t* ixy, int32_t width, int32_t height) {
  if (!response || !ixx || !iyy || !ixy || width <= 0 || height <= 0) return;
  const ptrdiff_t n = static_cast<ptrdiff_t>(width) * height;
  if (platform::cpuHasAvx2()) {
    responseAvx2(response, ixx, iyy, ixy, n);
  } else {
    responseSse(response, ixx, iyy, ixy, n);
  }
}

int32_t selectCornerMaximaReference(CornerPoint* out, int32_t maxCount, const float* response,
                                    int32_t width, int32_t height, const float* threshold,
                                    int32_t border) {
  if (!maximaArgumentsValid(out, maxCount, response, threshold)) return 0;
  border = std::max(border, 2);
  const float t = *threshold;
  int32_t n = 0;
  for (int32_t y = border; y < height - border; ++y) {
    const float* row = response + static_cast<ptrdiff_t>(y) * width;
    for (int32_t x = border; x < width - border; ++x) {
      const float v = row[x];
      // Negated so that a NaN response is skipped as well.
      if (!(v > t)) continue;
      if (v > row[x - 2] && v > row[x - 1] && v > row[x + 1] && v > row[x + 2]) {
        if (isStrictMaximum(row + x, width, v)) {
          out[n++] = CornerPoint{static_cast<float>(x), static_cast<float>(y), v};
          if (n == maxCount) return n;
        }
        x += 2;  // the next two columns are below v: they cannot be maxima
      }
    }
  }
  return n;
}

int32_t selectCornerMaxima(CornerPoint* out, int32_t maxCount, const float* response, int32_t width,
                           int32_t height, const float* threshold, int32_t border) {
  if (!maximaArgumentsValid(out, maxCount, response, threshold)) return 0;
  if (platform::cpuHasAvx2()) {
    return selectMaxima(out, maxCount, response, width, height, *threshold, border,
                        nextRowPeakAvx2);
  }
  return selectMaxima(out, maxCount, response, width, height, *threshold, border, nextRowPeakSse);
}

// out and threshold are not tested here because only the selection uses them, and it returns 0
// itself when they are missing. Stages 1 to 4 can run without them.
int32_t detectCornersStaged(const uint8_t* image, int32_t stride, int32_t width, int32_t height,
                            const float* threshold, CornerPoint* out, int32_t maxCount,
                            int16_t* work, float* response, int32_t stage) {
  if (stage < 0 || stage > 5 || !image || !work || !response || width <= 0 || height <= 0 ||
      stride < width) {
    return 0;
  }
  const ptrdiff_t area = static_cast<ptrdiff_t>(width) * height;
  int16_t* p0 = work;
  int16_t* p1 = work + area;
  int16_t* p2 = work + 2 * area;
  int16_t* p3 = work + 3 * area;
  const bool all = stage == 0;
  if (all || stage == 1) {
    gradientProducts(image, p0, p2, p1, stride, width, height);
    // Leaves the half-smoothed Ixx in P3, where stage 2 picks it up. Nothing may write P3 between
    // those two calls.
    gaussian5HorizontalS16(p0, p3, width, height);
    if (!all) return -1;
  }
  if (all || stage == 2) {
    gaussian5VerticalS16(p3, p0, width, height);
    // P3 is free for Ixy only now that the line above has moved Ixx back into P0.
    gaussian5HorizontalS16(p1, p3, width, height);
    gaussian5VerticalS16(p3, p1, width, height);
    if (!all) return -1;
  }
  if (all || stage == 3) {
    gaussian5HorizontalS16(p2, p3, width, height);
    gaussian5VerticalS16(p3, p2, width, height);
    if (!all) return -1;
  }
  if (all || stage == 4) {
    // The planes go in as Ixx, Iyy, Ixy, hence P0, P2, P1.
    computeCornerResponse(response, p0, p2, p1, width, height);
    if (!all) return -1;
  }
  return selectCornerMaxima(out, maxCount, response, width, height, threshold, kCornerBorder);
}

int32_t detectCorners(const uint8_t* image, int32_t stride, int32_t width, int32_t height,
                      const float* threshold, CornerPoint* out, int32_t maxCount, int16_t* work,
                      float* response) {
  const int32_t n = detectCornersStaged(image, stride, width, height, threshold, out, maxCount,
                                        work, response, 0);
  // Sorting comes after the maxCount cut, so a short buffer yields the raster-first corners in
  // score order. The staged form leaves this step to its caller.
  if (n > 1) std::sort(out, out + n, CornerScoreDescending{});
  return n;
}

namespace {

// The data pointer and channel count are checked too, since the lookup multiplies by channels and
// reads through data.
bool maskCovers(const Image* mask, int32_t width, int32_t height) {
  return mask->data && mask->channels > 0 && mask->width >= static_cast<uint32_t>(width) &&
         mask->height >= static_cast<uint32_t>(height);
}

}  // namespace

int32_t detectCornersGrid(const uint8_t* image, int32_t width, int32_t height,
                          const float* threshold, int32_t cellWidth, int32_t cellHeight,
                          int32_t cellsX, int32_t cellsY, int32_t perCell, CornerPoint* out,
                          int32_t maxTotal, int16_t* work, int32_t margin, const Image* maskImage,
                          const uint8_t* cellMask) {
  if (!image || !out || !threshold || width <= 0 || height <= 0 || cellWidth <= 0 ||
      cellHeight <= 0 || margin < 0 || maxTotal <= 0) {
    return 0;
  }
  // A mask narrower or shorter than the image would be read past its end.
  if (maskImage && !maskCovers(maskImage, width, height)) return 0;

  // Computed in 64 bits so that a huge cell size cannot overflow. A 40-pixel cell gives a 50-pixel
  // patch whose maxima lie in patch columns 5 .. 44; the next cell starts 40 further on and covers
  // image columns 45 .. 84, leaving no gap or overlap.
  const int64_t pw = static_cast<int64_t>(cellWidth) + 2 * kCornerBorder;
  const int64_t ph = static_cast<int64_t>(cellHeight) + 2 * kCornerBorder;
  int16_t* planes = work;
  float* response = nullptr;
  int16_t* ownPlanes = nullptr;
  float* ownResponse = nullptr;
  if (work) {
    // The offset is that of a full patch. Smaller patches at the image edge pack their four planes
    // into the front of work and still use this response address.
    response = reinterpret_cast<float*>(work + 4 * pw * ph);
  } else {
    // No patch is larger than the image, so neither is our own buffer.
    const uint64_t area = static_cast<uint64_t>(std::min<int64_t>(pw, width)) *
                          static_cast<uint64_t>(std::min<int64_t>(ph, height));
    ownPlanes = allocZeroedArray<int16_t>(4 * area);
    ownResponse = ownPlanes ? allocZeroedArray<float>(area) : nullptr;
    // Covers failure of either allocation; when only the second fails, the planes already obtained
    // are released before returning.
    if (!ownResponse) {
      freeCountedBlock(ownPlanes);
      return 0;
    }
    planes = ownPlanes;
    response = ownResponse;
  }

  int32_t total = 0;
  for (int32_t cy = 0; cy < cellsY && total < maxTotal; ++cy) {
    for (int32_t cx = 0; cx < cellsX && total < maxTotal; ++cx) {
      if (cellMask && cellMask[static_cast<ptrdiff_t>(cy) * cellsX + cx] == 0) continue;
      const int64_t x0 = static_cast<int64_t>(cx) * cellWidth + margin;
      const int64_t y0 = static_cast<int64_t>(cy) * cellHeight + margin;
      // x0 already includes the left margin, so the second subtraction keeps the right one. With
      // width 640, cell width 40 and margin 0, column 15 starts at 600 and its patch is cut from
      // 50 to 40.
      const int64_t patchW = std::min<int64_t>(pw, width - margin - x0);
      const int64_t patchH = std::min<int64_t>(ph, height - margin - y0);
      if (patchW <= 0 || patchH <= 0) continue;
      // Each cell writes straight into the unused end of out, so maxTotal - total also bounds how
      // many candidates it can consider, before the mask and perCell apply.
      CornerPoint* cell = out + total;
      const int32_t found = detectCorners(
          image + y0 * width + x0, width, static_cast<int32_t>(patchW),
          static_cast<int32_t>(patchH), threshold, cell, maxTotal - total, planes, response);
      int32_t accepted = 0;
      for (int32_t i = 0; i < found; ++i) {
        // Counts accepted corners, so those the mask rejects do not use up the cell's quota.
        if (perCell > 0 && accepted == perCell) break;
        const float X = static_cast<float>(x0) + cell[i].x;
        const float Y = static_cast<float>(y0) + cell[i].y;
        if (maskImage) {
          // The mask is read as packed rows of its own width, which may exceed the image's, and
          // its first channel decides.
          const uint64_t at = static_cast<uint64_t>(maskImage->channels) *
                              (static_cast<uint64_t>(static_cast<int32_t>(Y)) * maskImage->width +
                               static_cast<uint64_t>(static_cast<int32_t>(X)));
          if (maskImage->data[at] != 255) continue;
        }
        // Compacts in place. accepted never exceeds i, so no candidate is overwritten before it
        // has been read.
        cell[accepted++] = CornerPoint{X, Y, cell[i].score};
      }
      total += accepted;
    }
  }
  deleteCountedArray(ownResponse);
  deleteCountedArray(ownPlanes);
  return total;
}

}  // namespace vizar
