/*
 * Computes per-pixel gradients of packed planes, for the inner pixels only. The 8-bit path takes
 * absolute differences, reads magnitude and a first-quadrant angle from shared tables, and adds a
 * quadrant offset to the angle. One driver checks the arguments and walks the rows, calling a
 * scalar, SSE or AVX2 row kernel; the vector kernels hand their leftover pixels to the scalar one,
 * so all three must agree bit for bit. The float and Sobel functions use no tables and compute
 * their results directly.
 */
#include "vizar/features/gradient_kernels.h"

#include <immintrin.h>

#include <cmath>

#include "platform/cpu_features.h"
#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

constexpr float kHalfPi = 1.57079637f;  // the f32 values of pi / 2 and pi
constexpr float kPi = 3.14159274f;

// The scaling is done in double because a float product with 1e6 would bring its own rounding. For
// example 1.41421354 becomes 1414213.54, rounds to 1414214 and returns as 1.414214.
float roundToSixDecimals(float v) {
  return static_cast<float>(std::round(static_cast<double>(v) * 1e6) / 1e6);
}

struct GradientTables {
  float magnitude[65536];
  float angle[65536];

  GradientTables() {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        const float fa = static_cast<float>(a), fb = static_cast<float>(b);
        magnitude[a * 256 + b] = roundToSixDecimals(std::sqrt(fa * fa + fb * fb));
        // Both arguments are non-negative, so the angles cover just 0 to pi / 2 and the callers
        // add the quadrant. The row index a is the first argument of atan2: a = 1, b = 0 gives
        // 1.570796.
        angle[a * 256 + b] = (a == 0 && b == 0) ? 0.0f : roundToSixDecimals(std::atan2(fa, fb));
      }
    }
  }
};

const GradientTables& tables() {
  // Built on first use; the runtime guards the construction against racing
  // threads. 512 KiB, so it lives in static storage, not on the heap.
  static const GradientTables instance;
  return instance;
}

bool validArguments(const void* plane, int32_t width, int32_t height, const void* a,
                    const void* b) {
  // Zero sizes pass and lead to a true result with nothing written, but a null buffer is refused
  // even then.
  return plane && a && b && width >= 0 && height >= 0;
}

// Table entries and quadrant offset of one pixel.
inline void gradientAt(const float* mag, const float* ang, int dx, int dy, float* angleOut,
                       float* magnitudeOut) {
  // Differences of 8-bit pixels lie in [-255, 255], so the absolute values fit the table and the
  // largest index is 255 * 256 + 255 = 65535.
  const int ax = dx < 0 ? -dx : dx;
  const int ay = dy < 0 ? -dy : dy;
  *magnitudeOut = mag[ay * 256 + ax];
  // When the signs differ, the table is read with its arguments swapped and the angle is measured
  // from the vertical axis. For dx = 3, dy = -4 that is -pi / 2 + atan2(3, 4) = -1.5708 + 0.6435 =
  // -0.9273. A zero counts as positive, so dx = -5, dy = 0 gives pi / 2 + pi / 2 and lands near
  // +pi, not -pi.
  if (dx >= 0) {
    *angleOut = dy >= 0 ? ang[ay * 256 + ax] : -kHalfPi + ang[ax * 256 + ay];
  } else {
    *angleOut = dy >= 0 ? kHalfPi + ang[ax * 256 + ay] : -kPi + ang[ay * 256 + ax];
  }
}

void lutRowReference(const uint8_t* above, const uint8_t* row, const uint8_t* below, int32_t x0,
                     int32_t x1, float* angle, float* magnitude) {
  const GradientTables& t = tables();
  // Reads row[x0 - 1] up to row[x1], so the caller must leave one column on each side. The outputs
  // are indexed by x as well and therefore point at the start of their rows.
  for (int32_t x = x0; x < x1; ++x) {
    const int dx = row[x + 1] - row[x - 1];
    const int dy = above[x] - below[x];
    gradientAt(t.magnitude, t.angle, dx, dy, angle + x, magnitude + x);
  }
}

// 16 pixels per step: the differences, table indices and quadrant offsets
// are formed in 128-bit lanes, the table reads are scalar.
void lutRowSse(const uint8_t* above, const uint8_t* row, const uint8_t* below, int32_t x0,
               int32_t x1, float* angle, float* magnitude) {
  const GradientTables& t = tables();
  const __m128i zero = _mm_setzero_si128();
  // The aligned stores below need 16-byte alignment and would fault without it.
  alignas(16) int16_t magIndexLo[16], angIndexLo[16];
  alignas(16) int16_t magIndexHi[16], angIndexHi[16];
  alignas(16) float offset[16];
  int32_t x = x0;
  // The furthest read is row[x + 16], which this condition keeps at or below row[x1], the last
  // pixel of the row when x1 is width - 1. A width of 18 gives exactly one step, reading columns 0
  // to 17.
  for (; x + 16 <= x1; x += 16) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 1));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 1));
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x));
    for (int half = 0; half < 2; ++half) {
      // Bytes are widened to 16 bits before subtracting because the differences need nine bits.
      // The low half holds pixels 0..7 and the high half 8..15.
      const __m128i rr = half ? _mm_unpackhi_epi8(r, zero) : _mm_unpacklo_epi8(r, zero);
      const __m128i ll = half ? _mm_unpackhi_epi8(l, zero) : _mm_unpacklo_epi8(l, zero);
      const __m128i uu = half ? _mm_unpackhi_epi8(u, zero) : _mm_unpacklo_epi8(u, zero);
      const __m128i dd = half ? _mm_unpackhi_epi8(d, zero) : _mm_unpacklo_epi8(d, zero);
      const __m128i dx = _mm_sub_epi16(rr, ll);
      const __m128i dy = _mm_sub_epi16(uu, dd);
      const __m128i ax = _mm_abs_epi16(dx);
      const __m128i ay = _mm_abs_epi16(dy);
      // |dy| * 256 + |dx| fits in 16 bits only as unsigned; the lanes are
      // read back as uint16.
      const __m128i straight = _mm_or_si128(_mm_slli_epi16(ay, 8), ax);
      const __m128i swapped = _mm_or_si128(_mm_slli_epi16(ax, 8), ay);
      const __m128i dxNeg = _mm_cmplt_epi16(dx, zero);
      const __m128i dyNeg = _mm_cmplt_epi16(dy, zero);
      // Quadrants 1 and 3 read [|dy|][|dx|], quadrants 2 and 4 [|dx|][|dy|].
      const __m128i useSwapped = _mm_xor_si128(dxNeg, dyNeg);
      // The blend chooses byte by byte, but the masks are all ones or all zeros across a 16-bit
      // lane, so both bytes of an index come from the same source.
      const __m128i angIndex = _mm_blendv_epi8(straight, swapped, useSwapped);
      _mm_store_si128(reinterpret_cast<__m128i*>(half ? magIndexHi : magIndexLo), straight);
      _mm_store_si128(reinterpret_cast<__m128i*>(half ? angIndexHi : angIndexLo), angIndex);
      // Offsets: 0, -pi/2 (dy < 0), +pi/2 (dx < 0), -pi (both).
      for (int k = 0; k < 2; ++k) {
        // Pairing each 16-bit mask with itself widens it to a 32-bit mask that covers one float
        // lane.
        const __m128i xn = k ? _mm_unpackhi_epi16(dxNeg, dxNeg) : _mm_unpacklo_epi16(dxNeg, dxNeg);
        const __m128i yn = k ? _mm_unpackhi_epi16(dyNeg, dyNeg) : _mm_unpacklo_epi16(dyNeg, dyNeg);
        const __m128 xs = _mm_castsi128_ps(xn), ys = _mm_castsi128_ps(yn);
        // The three sign cases exclude each other, so the ORs merge at most one constant with
        // zeros; a lane with neither sign set stays +0.
        __m128 off = _mm_and_ps(_mm_andnot_ps(xs, ys), _mm_set1_ps(-kHalfPi));
        off = _mm_or_ps(off, _mm_and_ps(_mm_andnot_ps(ys, xs), _mm_set1_ps(kHalfPi)));
        off = _mm_or_ps(off, _mm_and_ps(_mm_and_ps(xs, ys), _mm_set1_ps(-kPi)));
        // Slot half * 8 + k * 4 keeps the offsets in pixel order, matching the order of the stored
        // indices.
        _mm_store_ps(offset + half * 8 + k * 4, off);
      }
    }
    for (int i = 0; i < 8; ++i) {
      // Without the cast to uint16_t, an index above 32767 would be negative and read in front of
      // the table.
      magnitude[x + i] = t.magnitude[static_cast<uint16_t>(magIndexLo[i])];
      magnitude[x + 8 + i] = t.magnitude[static_cast<uint16_t>(magIndexHi[i])];
    }
    // The first quadrant takes the table value itself; adding +0 leaves
    // every non-negative entry unchanged, so all lanes can add.
    for (int i = 0; i < 8; ++i) {
      angle[x + i] = t.angle[static_cast<uint16_t>(angIndexLo[i])] + offset[i];
      angle[x + 8 + i] = t.angle[static_cast<uint16_t>(angIndexHi[i])] + offset[8 + i];
    }
  }
  // Finishes the last 0 to 15 pixels, or the whole row when it has fewer than 16 inner pixels.
  lutRowReference(above, row, below, x, x1, angle, magnitude);
}

// 16 pixels per step with 256-bit lanes and table gathers.
__attribute__((target("avx2"))) void lutRowAvx2(const uint8_t* above, const uint8_t* row,
                                                const uint8_t* below, int32_t x0, int32_t x1,
                                                float* angle, float* magnitude) {
  // The target attribute lets this function use AVX2 whatever the build flags are, so it may be
  // called only after the processor has been checked for it.
  const GradientTables& t = tables();
  const __m256i zero = _mm256_setzero_si256();
  int32_t x = x0;
  for (; x + 16 <= x1; x += 16) {
    // This widening keeps the 16 pixels in order across both 128-bit halves, so no reordering is
    // needed before the results are stored.
    const __m256i r = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 1)));
    const __m256i l = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 1)));
    const __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x)));
    const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x)));
    const __m256i dx = _mm256_sub_epi16(r, l);
    const __m256i dy = _mm256_sub_epi16(u, d);
    const __m256i ax = _mm256_abs_epi16(dx);
    const __m256i ay = _mm256_abs_epi16(dy);
    const __m256i straight = _mm256_or_si256(_mm256_slli_epi16(ay, 8), ax);
    const __m256i swapped = _mm256_or_si256(_mm256_slli_epi16(ax, 8), ay);
    // AVX2 has no 16-bit less-than, hence zero > dx.
    const __m256i dxNeg = _mm256_cmpgt_epi16(zero, dx);
    const __m256i dyNeg = _mm256_cmpgt_epi16(zero, dy);
    const __m256i angIndex = _mm256_blendv_epi8(straight, swapped, _mm256_xor_si256(dxNeg, dyNeg));
    for (int k = 0; k < 2; ++k) {
      const __m128i sPart = k ? _mm256_extracti128_si256(straight, 1) : _mm256_castsi256_si128(straight);
      const __m128i aPart = k ? _mm256_extracti128_si256(angIndex, 1) : _mm256_castsi256_si128(angIndex);
      const __m128i xnPart = k ? _mm256_extracti128_si256(dxNeg, 1) : _mm256_castsi256_si128(dxNeg);
      const __m128i ynPart = k ? _mm256_extracti128_si256(dyNeg, 1) : _mm256_castsi256_si128(dyNeg);
      // Indices are widened with zeros so that those above 32767 stay positive, because the gather
      // takes signed 32-bit indices. The masks below are widened with their sign so that all ones
      // stays all ones.
      const __m256i magIdx = _mm256_cvtepu16_epi32(sPart);
      const __m256i angIdx = _mm256_cvtepu16_epi32(aPart);
      const __m256 xs = _mm256_castsi256_ps(_mm256_cvtepi16_epi32(xnPart));
      const __m256 ys = _mm256_castsi256_ps(_mm256_cvtepi16_epi32(ynPart));
      __m256 off = _mm256_and_ps(_mm256_andnot_ps(xs, ys), _mm256_set1_ps(-kHalfPi));
      off = _mm256_or_ps(off, _mm256_and_ps(_mm256_andnot_ps(ys, xs), _mm256_set1_ps(kHalfPi)));
      off = _mm256_or_ps(off, _mm256_and_ps(_mm256_and_ps(xs, ys), _mm256_set1_ps(-kPi)));
      // The scale of 4 turns the float index into a byte offset.
      const __m256 mag = _mm256_i32gather_ps(t.magnitude, magIdx, 4);
      const __m256 ang = _mm256_add_ps(_mm256_i32gather_ps(t.angle, angIdx, 4), off);
      _mm256_storeu_ps(magnitude + x + 8 * k, mag);
      _mm256_storeu_ps(angle + x + 8 * k, ang);
    }
  }
  lutRowReference(above, row, below, x, x1, angle, magnitude);
}

using LutRow = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, float*,
                        float*);

bool runLut(LutRow rowKernel, const uint8_t* plane, int32_t width, int32_t height, float* angle,
            float* magnitude) {
  if (!validArguments(plane, width, height, angle, magnitude)) return false;
  // A plane without inner pixels is a success, not an error, and leaves the outputs untouched.
  if (height < 3 || width < 3) return true;
  const size_t w = static_cast<size_t>(width);
  for (int32_t y = 1; y < height - 1; ++y) {
    // Computed in size_t because y * width can exceed 32 bits on a large plane.
    const size_t at = static_cast<size_t>(y) * w;
    // The column range 1 to width - 1, upper end excluded, gives the kernels the neighbour column
    // they read on each side.
    rowKernel(plane + at - w, plane + at, plane + at + w, 1, width - 1, angle + at,
              magnitude + at);
  }
  return true;
}

}  // namespace

// Both pointers lead into the same static object, so callers must not free them; the first use of
// either builds both tables.
const float* gradientMagnitudeTable() { return tables().magnitude; }
const float* gradientAngleTable() { return tables().angle; }

bool computeGradientMagnitudeAngleLutReference(const uint8_t* plane, int32_t width,
                                               int32_t height, float* angle, float* magnitude) {
  return runLut(lutRowReference, plane, width, height, angle, magnitude);
}

bool computeGradientMagnitudeAngleLut(const uint8_t* plane, int32_t width, int32_t height,
                                      float* angle, float* magnitude) {
  // The SSE kernel is the fallback, and both choices produce the same bits, so results do not
  // depend on the processor.
  return runLut(platform::cpuHasAvx2() ? lutRowAvx2 : lutRowSse, plane, width, height, angle,
                magnitude);
}

bool computeGradientMagnitudeAngle(const float* plane, int32_t width, int32_t height, float* angle,
                                   float* magnitude) {
  if (!validArguments(plane, width, height, angle, magnitude)) return false;
  if (height < 3 || width < 3) return true;
  const size_t w = static_cast<size_t>(width);
  for (int32_t y = 1; y < height - 1; ++y) {
    const float* row = plane + static_cast<size_t>(y) * w;
    for (int32_t x = 1; x < width - 1; ++x) {
      const float dx = row[x + 1] - row[x - 1];
      // The cast keeps the index signed: x - w in size_t would wrap to a huge value instead of
      // reaching the row above.
      const float dy = row[x - static_cast<ptrdiff_t>(w)] - row[x + w];
      magnitude[static_cast<size_t>(y) * w + x] = std::sqrt(dx * dx + dy * dy);
      // atan2 handles the quadrants itself, so no offsets are added. For equal neighbours both
      // differences are +0 and the angle is 0, as in the table.
      angle[static_cast<size_t>(y) * w + x] = std::atan2(dy, dx);
    }
  }
  return true;
}

bool sobelGradients(const uint8_t* plane, int32_t width, int32_t height, int32_t* gx,
                    int32_t* gy) {
  if (!validArguments(plane, width, height, gx, gy)) return false;
  if (height < 3 || width < 3) return true;
  const size_t w = static_cast<size_t>(width);
  for (int32_t y = 1; y < height - 1; ++y) {
    const uint8_t* t = plane + (static_cast<size_t>(y) - 1) * w;
    const uint8_t* m = t + w;
    const uint8_t* b = m + w;
    for (int32_t x = 1; x < width - 1; ++x) {
      const size_t at = static_cast<size_t>(y) * w + x;
      // The sums are formed in int and reach at most 4 * 255 = 1020 in either direction.
      gx[at] = (t[x + 1] + b[x + 1] - t[x - 1] - b[x - 1]) + 2 * (m[x + 1] - m[x - 1]);
      // Positive means brighter below, the opposite sign convention to dy in the other gradient
      // functions.
      gy[at] = (b[x + 1] + b[x - 1] - t[x + 1] - t[x - 1]) + 2 * (b[x] - t[x]);
    }
  }
  return true;
}

}  // namespace vizar
