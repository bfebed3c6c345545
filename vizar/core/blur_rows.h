// The vector row bodies of the integer smoothing kernels in both widths.
// BlurRows256 is compiled for AVX2: call it only when platform::cpuHasAvx2().
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace vizar
