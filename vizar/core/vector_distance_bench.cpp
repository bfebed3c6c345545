/*
 * Times the bounded and 32-float distance kernels on generated descriptors, with OpenCV's batch
 * distance beside them when VL_HAVE_OPENCV is defined. Inputs come from fixed seeds and are built
 * before the timing loop, so generation is not timed and repeated runs use the same seeds. The
 * item counts are vector pairs, which makes the rates comparable between the two all-pairs
 * benchmarks.
 */
#include "vizar/core/vector_distance.h"

#include <benchmark/benchmark.h>

#include <cfloat>
#include <vector>

#include "platform/crt_random.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace vizar {
namespace {

constexpr int kDescriptors = 1000;
constexpr int kLength = 128;

std::vector<float> randomDescriptors(uint32_t seed) {
  platform::crtSrand(seed);
  std::vector<float> v(static_cast<size_t>(kDescriptors) * kLength);
  // The factor is 2^-30, so a draw of 2^29 becomes 0.5.
  for (float& f : v) f = static_cast<float>(platform::crtRand()) * 0x1p-30f;
  return v;
}

// Every query against every model descriptor, as brute-force matching does.
void BM_SsdF32BoundedAllPairs(benchmark::State& state) {
  const auto queries = randomDescriptors(1), models = randomDescriptors(2);
  // range(0) == 0: no bound (full distances); otherwise a bound that most
  // pairs reach after the first quarter, as in matching.
  const float threshold = state.range(0) == 0 ? FLT_MAX : 0.02f;
  std::vector<float> out(static_cast<size_t>(kDescriptors) * kDescriptors);
  for (auto _ : state) {
    for (int q = 0; q < kDescriptors; ++q)
      for (int m = 0; m < kDescriptors; ++m)
        out[q * kDescriptors + m] =
            ssdF32Bounded(&queries[q * kLength], &models[m * kLength], kLength, &threshold);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kDescriptors * kDescriptors);
}
// Argument 1 selects threshold 0.02, which stands for a bound of 0.02 * 128 = 2.56 on the sum of
// squares.
BENCHMARK(BM_SsdF32BoundedAllPairs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DescriptorDistanceL2_32(benchmark::State& state) {
  const auto a = randomDescriptors(3), b = randomDescriptors(4);
  float total = 0.0f;
  for (auto _ : state) {
    // One pass covers 128000 / 32 = 4000 pairs.
    for (int i = 0; i + 32 <= kDescriptors * kLength; i += 32) total += descriptorDistanceL2(&a[i], &b[i], 32);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kDescriptors * kLength / 32);
}
BENCHMARK(BM_DescriptorDistanceL2_32);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvBatchDistanceL2Sqr(benchmark::State& state) {
  cv::setNumThreads(1);
  auto queries = randomDescriptors(1), models = randomDescriptors(2);
  // The matrices wrap the vectors' memory without copying, so both vectors must outlive them.
  cv::Mat q(kDescriptors, kLength, CV_32F, queries.data()), m(kDescriptors, kLength, CV_32F, models.data());
  cv::Mat dist;
  for (auto _ : state) {
    // NORM_L2SQR leaves out the square root, so this computes the same quantity as the unbounded
    // case above.
    cv::batchDistance(q, m, dist, CV_32F, cv::noArray(), cv::NORM_L2SQR);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kDescriptors * kDescriptors);
}
BENCHMARK(BM_OpenCvBatchDistanceL2Sqr)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
