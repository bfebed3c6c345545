// One output of each integer smoothing kernel, as the scalar definitions and
// the tails of the vector rows compute it. p points at the centre pixel and
// step is the distance between taps (1 along a row, the stride down a column).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vizar {

template <typename T>
inline int32_t tap5Sum(const T* p, ptrdiff_t step) {
  return p[-2 * step] + 4 * p[-step] + 6 * p[0] + 4 * p[step] + p[2 * step];
}

inline uint8_t gauss5At(const uint8_t* p, ptrdiff_t step) {
  return static_cast<uint8_t>((tap5Sum(p, step) + 8) >> 4);
}

inline uint8_t gauss7At(const uint8_t* p, ptrdiff_t step) {
  const int32_t s = 2 * (p[-3 * step] + p[3 * step]) + 7 * (p[-2 * step] + p[2 * step]) +
                    14 * (p[-step] + p[step]) + 18 * p[0];
  return static_cast<uint8_t>((s + 32) >> 6);
}

// Arithmetic shift: the sum of signed values rounds toward minus infinity.
inline int16_t gauss5S16At(const int16_t* p, ptrdiff_t step) {
  return static_cast<int16_t>((tap5Sum(p, step) + 8) >> 4);
}

// Taps (a, b, c) at the scale 1/128. Sums of taps beyond 128 would overflow a
// byte; they saturate instead of wrapping.
inline uint8_t smooth5ShiftAt(const uint8_t* p, ptrdiff_t step, const uint8_t* taps) {
  const uint32_t s = taps[0] * static_cast<uint32_t>(p[-2 * step] + p[2 * step]) +
                     taps[1] * static_cast<uint32_t>(p[-step] + p[step]) + taps[2] * uint32_t{p[0]};
  const uint32_t v = (s + 64) >> 7;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// True when the shift arithmetic of taps (a, b, c) fits 16-bit lanes and a byte.
inline bool smooth5TapsFitShift(const uint8_t* taps) {
  return 2 * taps[0] + 2 * taps[1] + taps[2] <= 128;
}

// Sum S of 2r + 1 normalised taps given by their left half and centre.
inline uint32_t normTapSum(const uint8_t* taps, int32_t r) {
  uint32_t s = taps[r];
  for (int32_t d = 0; d < r; ++d) s += 2u * taps[d];
  return s;
}

// min(255, (s + S / 2) / S) for 2r + 1 taps along step; S >= 1.
inline uint8_t smoothNormAt(const uint8_t* p, ptrdiff_t step, const uint8_t* taps, int32_t r,
                            uint32_t S) {
  uint32_t s = taps[r] * uint32_t{p[0]};
  for (int32_t d = 1; d <= r; ++d) s += taps[r - d] * static_cast<uint32_t>(p[-d * step] + p[d * step]);
  const uint32_t v = (s + S / 2) / S;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

inline int16_t laplacianAt(const uint8_t* p, ptrdiff_t stride, int32_t d) {
  return static_cast<int16_t>(p[-d] + p[d] + p[-d * stride] + p[d * stride] - 4 * p[0]);
}

// (sum + 4) >> 3 saturated to a signed byte: +1020 would give 128.
inline int8_t laplacianS8Of(int32_t sum) {
  const int32_t v = (sum + 4) >> 3;
  return static_cast<int8_t>(v > 127 ? 127 : (v < -128 ? -128 : v));
}

}  // namespace vizar
