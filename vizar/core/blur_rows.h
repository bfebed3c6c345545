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

// clang has no target pragma; its attribute form does the same job.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
struct BlurRows256 {
  using L = Lanes256;
  using V8 = L::V;
#include "vizar/core/blur_rows_simd.inl"
};
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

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
