/*
 * Times the gain and bias change with AVX2 disallowed and allowed.
 */
#include "vizar/core/noise_gain.h"

#include <benchmark/benchmark.h>

#include "platform/cpu_features.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

// One training view's photometric change on a VGA image.
void BM_ApplyGainBias(benchmark::State& state, bool avx2) {
  auto image = testing_support::makeTexturedPicture(640, 480, 6);
  platform::cpuSetAvx2Allowed(avx2);
  for (auto _ : state) {
    // Gain 1 and bias 0 leave each pixel unchanged, so all iterations process the same data in
    // place.
    applyGainBias(image.data(), 640, 480, 1.0f, 0.0f);
    benchmark::ClobberMemory();
  }
  // The setting outlives this function, so AVX2 is allowed again for later benchmarks.
  platform::cpuSetAvx2Allowed(true);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK_CAPTURE(BM_ApplyGainBias, sse, false);
BENCHMARK_CAPTURE(BM_ApplyGainBias, dispatch, true);

}  // namespace
}  // namespace vizar
