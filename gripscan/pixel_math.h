// Float-to-int conversions of window and grid coordinates. A hand's window
// is caller-scaled and its centre moves by measured motion, so a coordinate
// may be huge or NaN; these saturate instead of overflowing. Every value they
// saturate to lies far outside any frame, so a saturated point reads nothing.
#pragma once

#include <cstdint>

namespace gripscan {

inline constexpr int32_t kFarCoordinate = 1 << 30;

// Truncation toward zero, saturated to [-2^30, 2^30]; NaN gives -2^30.
inline int32_t truncCoordinate(float v) {
  if (v >= static_cast<float>(kFarCoordinate)) return kFarCoordinate;
  if (v > -static_cast<float>(kFarCoordinate)) return static_cast<int32_t>(v);
  return -kFarCoordinate;
}

// Rounding half away from zero (add 0.5 when v >= 0, else -0.5, then
// truncate), saturated as above.
inline int32_t roundCoordinate(float v) { return truncCoordinate(v >= 0.0f ? v + 0.5f : v - 0.5f); }

}  // namespace gripscan
