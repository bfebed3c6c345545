// The vector row bodies of the integer smoothing kernels in both widths.
// BlurRows256 is compiled for AVX2: call it only when platform::cpuHasAvx2().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"
#include "vizar/core/blur_pixels.h"
#include "vizar/core/simd_lanes.h"

namespace vizar {

struct BlurRows128 {
  using L = Lanes128;
  using V8 = L::V;
#include "vizar/core/blur_rows_simd.inl"
};

#pragma GCC push_options
#pragma GCC target("avx2")
struct BlurRows256 {
  using L = Lanes256;
  using V8 = L::V;
#include "vizar/core/blur_rows_simd.inl"
};
#pragma GCC pop_options

// Runs body with the widest row set the processor allows; body takes the
// row struct by value (an empty tag) and uses its type.
template <typename Body>
inline void withBlurRows(Body body) {
  if (platform::cpuHasAvx2()) {
    body(BlurRows256{});
  } else {
    body(BlurRows128{});
  }
}

}  // namespace vizar
