/*
 * Times the vector and the reference gradient kernels on the same 640x480 picture, so their
 * results can be compared directly.
 */
#include "vizar/core/gradient_products.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "testing/kernel_reference.h"

namespace vizar {
namespace {

template <void (*Kernel)(const uint8_t*, int16_t*, int16_t*, int16_t*, int32_t, int32_t,
                         int32_t)>
void BM_GradientProducts(benchmark::State& state) {
  const int w = 640, h = 480;
  std::vector<uint8_t> image(static_cast<size_t>(w) * h);
  // The cast keeps bits 24 to 31 of the product, which gives a varied picture that is the same in
  // every run.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  std::vector<int16_t> planes(image.size() * 3);
  for (auto _ : state) {
    Kernel(image.data(), planes.data(), planes.data() + image.size(),
           planes.data() + 2 * image.size(), w, w, h);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GradientProducts<computeGradientProducts>)->Name("GradientProducts/vector/640x480");
BENCHMARK(BM_GradientProducts<reference::computeGradientProducts>)
    ->Name("GradientProducts/reference/640x480");

}  // namespace
}  // namespace vizar
