/*
 * Times shrinking a 1280 x 800 gray picture with resizeGray and, where VL_HAVE_OPENCV is defined,
 * with cv::resize in area and linear mode, over the same three target sizes. The third target, 100
 * x 60, runs the halving chain through 640 x 400, 320 x 200 and 160 x 100 before its last pass.
 * Throughput counts source bytes, so rates compare across targets.
 */
#include "vizar/core/resize.h"

#include <benchmark/benchmark.h>

#include "testing/synthetic_image.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

// 1280 x 800 camera frames to the half size (one box pass) and to two thirds
// (one bilinear pass).
void targets(benchmark::internal::Benchmark* b) { b->Args({640, 400})->Args({853, 533})->Args({100, 60}); }

void BM_ResizeGray(benchmark::State& state) {
  const int dw = static_cast<int>(state.range(0)), dh = static_cast<int>(state.range(1));
  const auto src = testing_support::makeTexturedPicture(1280, 800, 5);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh);
  for (auto _ : state) {
    benchmark::DoNotOptimize(resizeGray(src.data(), 1280, 800, dst.data(), dw, dh));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_ResizeGray)->Apply(targets);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvResize(benchmark::State& state, int interpolation) {
  cv::setNumThreads(1);
  const int dw = static_cast<int>(state.range(0)), dh = static_cast<int>(state.range(1));
  auto pixels = testing_support::makeTexturedPicture(1280, 800, 5);
  // dst already has the size and type asked for, so cv::resize writes into it and the loop times
  // no allocation.
  cv::Mat src(800, 1280, CV_8UC1, pixels.data()), dst(dh, dw, CV_8UC1);
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(dw, dh), 0, 0, interpolation);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}
BENCHMARK_CAPTURE(BM_OpenCvResize, area, cv::INTER_AREA)->Apply(targets);
BENCHMARK_CAPTURE(BM_OpenCvResize, linear, cv::INTER_LINEAR)->Apply(targets);
#endif

}  // namespace
}  // namespace vizar
