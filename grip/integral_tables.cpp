/*
 * Fills three kinds of running-sum table over a packed 8-bit image, deriving entries from
 * neighbours already written, so the fill order is part of the method. The upright and
 * upward-opening tables grow row by row, the left-opening one column by column. Two helpers copy
 * parts of 32-bit tables between buffers with different row strides.
 */
#include "grip/integral_tables.h"

#include "grip/simd_sums.h"

#include <smmintrin.h>

#include <cstring>

namespace grip {

namespace {

// The tilted sums run in uint32_t because signed overflow is undefined, while unsigned sums wrap
// modulo 2^32 and later subtractions still give the correct residue.
inline int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }
inline uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

void buildIntegralImage(int32_t width, int32_t height, const uint8_t* image, int32_t* out) {
  const int64_t stride = static_cast<int64_t>(width) + 1;
  std::memset(out, 0, sizeof(int32_t) * stride);
  for (int32_t r = 1; r <= height; ++r) {
    const uint8_t* row = image + static_cast<int64_t>(r - 1) * width;
    const int32_t* above = out + (r - 1) * stride;
    int32_t* cur = out + r * stride;
    cur[0] = 0;
    accumulateRow(row, above + 1, cur + 1, width, 0);
  }
}

void buildLeftTiltedIntegral(int32_t width, int32_t height, const uint8_t* image, int32_t* out) {
  const int64_t stride = static_cast<int64_t>(width) + 1;
  // At c = 1 the recurrence asks for column -1, which would index the last entry of the row
  // before; such columns count as empty.
  auto J = [&](int32_t r, int32_t c) -> uint32_t { return c < 0 ? 0u : u(out[r * stride + c]); };
  auto L = [&](int32_t y, int32_t x) -> uint32_t {
    return x < 0 ? 0u : image[static_cast<int64_t>(y) * width + x];
  };
  for (int32_t r = 0; r <= height; ++r) out[r * stride] = 0;
  for (int32_t c = 0; c <= width; ++c) out[c] = 0;
  // Column by column: each column needs the two before it.
  for (int32_t c = 1; c <= width; ++c) {
    for (int32_t r = 1; r <= height; ++r) {
      uint32_t v;
      if (height == 1) {
        v = J(1, c - 1) + L(0, c - 1);
      } else if (r == 1) {
        // The top row has no neighbour above, so it takes the triangle one row down and one column
        // left, then adds the two top-row pixels that triangle misses. The bottom row mirrors
        // this.
        v = J(2, c - 1) + L(0, c - 1) + L(0, c - 2);
      } else if (r == height) {
        v = J(r - 1, c - 1) + L(r - 1, c - 1) + L(r - 1, c - 2);
      } else {
        // The two neighbouring triangles overlap in the one stored at J(r, c - 2), hence the
        // subtraction. They miss the apex pixel and the pixel to its left.
        v = J(r - 1, c - 1) + J(r + 1, c - 1) - J(r, c - 2) + L(r - 1, c - 1) + L(r - 1, c - 2);
      }
      out[r * stride + c] = wrap(v);
    }
  }
}

void buildTiltedIntegral(int32_t width, int32_t height, const uint8_t* image, int32_t* out) {
  const int64_t stride = static_cast<int64_t>(width) + 1;
  // T(r, c) = T(r-1, c-1) + T(r-1, c+1) - T(r-2, c) + L(r-1, c-1) + L(r-2, c-1).
  // At the edges the recurrence needs the triangles whose apex lies one
  // pixel outside the image (left of column 0, right of column width - 1);
  // they are not table entries (column 0 is 0), so they are carried as
  // running values, each growing by one anti-diagonal of pixels per row.
  std::memset(out, 0, sizeof(int32_t) * stride);
  uint32_t outerLeft = 0;   // triangle from apex (r - 2, -1)
  uint32_t outerRight = 0;  // triangle from apex (r - 2, width)
  for (int32_t r = 1; r <= height; ++r) {
    const uint8_t* l1 = image + static_cast<int64_t>(r - 1) * width;
    const uint8_t* l2 = r >= 2 ? l1 - width : nullptr;
    const int32_t* t1 = out + (r - 1) * stride;
    const int32_t* t2 = r >= 2 ? out + (r - 2) * stride : nullptr;
    int32_t* cur = out + r * stride;
    cur[0] = 0;
    auto entry = [&](int32_t c) -> int32_t {
      const uint32_t left = c >= 2 ? u(t1[c - 1]) : outerLeft;
      const uint32_t right = c + 1 <= width ? u(t1[c + 1]) : outerRight;
      uint32_t v = left + right + l1[c - 1];
      if (r >= 2) v = v - u(t2[c]) + l2[c - 1];
      return wrap(v);
    };
    int32_t c = 1;
    cur[c] = entry(c);
    ++c;
    if (r >= 2) {
      // Column 1 needs outerLeft and column width needs outerRight, so vectors cover interior
      // columns only. The load at t1 + c + 1 reaches column c + 4, which the bound keeps inside
      // the row. With width 10, vectors handle 2..5 and 6..9 and entry() handles 10.
      for (; c + 4 <= width; c += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t1 + c - 1));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t1 + c + 1));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t2 + c));
        int32_t p1, p2;
        std::memcpy(&p1, l1 + c - 1, 4);
        std::memcpy(&p2, l2 + c - 1, 4);
        __m128i s = _mm_sub_epi32(_mm_add_epi32(a, b), d);
        s = _mm_add_epi32(s, _mm_cvtepu8_epi32(_mm_cvtsi32_si128(p1)));
        s = _mm_add_epi32(s, _mm_cvtepu8_epi32(_mm_cvtsi32_si128(p2)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + c), s);
      }
    }
    for (; c <= width; ++c) cur[c] = entry(c);
    // Advance the outside triangles to apexes on row r - 1.
    for (int32_t y = 0; y <= r - 2; ++y) {
      // The new diagonal has one pixel per row on each side. For r = 3 and width 5, row 0 gives xl
      // = 1 and xr = 3, row 1 gives 0 and 4. In tall images the diagonals run past the far edge,
      // hence the two bounds checks.
      const int32_t xl = r - 2 - y;
      const int32_t xr = width - r + 1 + y;
      const uint8_t* row = image + static_cast<int64_t>(y) * width;
      if (xl < width) outerLeft += row[xl];
      if (xr >= 0) outerRight += row[xr];
    }
  }
}

void copyBlock32(int32_t srcStride, int32_t rows, int32_t cols, int32_t dstStride, const int32_t* src,
                 int32_t* dst) {
  for (int32_t r = 0; r < rows; ++r) {
    std::memcpy(dst + static_cast<int64_t>(r) * dstStride, src + static_cast<int64_t>(r) * srcStride,
                sizeof(int32_t) * static_cast<size_t>(cols));
  }
}

void copyColumnRange32(int32_t srcStride, int32_t rows, int32_t srcOffset, int32_t count, int32_t end,
                       int32_t dstStride, const int32_t* src, int32_t* dst) {
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t* s = src + static_cast<int64_t>(r) * srcStride + srcOffset;
    int32_t* d = dst + static_cast<int64_t>(r) * dstStride;
    // The start column end - count applies to both sides, while srcOffset shifts the source alone.
    // Being memcpy, the ranges must not overlap.
    std::memcpy(d + (end - count), s + (end - count), sizeof(int32_t) * static_cast<size_t>(count));
  }
}

}  // namespace grip
