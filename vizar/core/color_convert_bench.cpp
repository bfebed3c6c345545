/*
 * Measures throughput of the grey conversion and of a strided plane copy at two image sizes, with
 * OpenCV counterparts when that library is compiled in. Each benchmark builds its input before the
 * timed loop, and counterparts use the same noise arguments and byte counts, so their rates can be
 * compared.
 */
#include "vizar/core/color_convert.h"

#include <benchmark/benchmark.h>

#include "platform/cpu_features.h"
#include "testing/synthetic_image.h"
#include "vizar/core/image_copy.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

// Camera sizes the trackers see: VGA and 1280 x 800.
void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

void BM_RgbToGray(benchmark::State& state, bool avx2) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto rgb = testing_support::makeNoise(w, h, 3, 1);
  std::vector<uint8_t> gray(static_cast<size_t>(w) * h);
  // This setting outlives the function, so it is made before timing and put back to true
  // afterwards for the benchmarks that follow.
  platform::cpuSetAvx2Allowed(avx2);
  for (auto _ : state) {
    convertRgbToGray(rgb.data(), gray.data(), w, h);
    // Makes the compiler assume memory is observed, so the stores to gray are not dropped as dead.
    benchmark::ClobberMemory();
  }
  platform::cpuSetAvx2Allowed(true);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgb.size()));
}
BENCHMARK_CAPTURE(BM_RgbToGray, sse, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RgbToGray, dispatch, true)->Apply(sizes);

void BM_CopyPlaneStrided(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // A camera frame with a row pitch wider than its pixels.
  const int pitch = w + 64;
  const auto src = testing_support::makeNoise(pitch, h, 1, 2);
  std::vector<uint8_t> dst(static_cast<size_t>(w) * h);
  for (auto _ : state) {
    copyPlaneStrided(src.data(), dst.data(), w, h, 1, pitch, w);
    benchmark::ClobberMemory();
  }
  // Only pixels count, not the 64 padding bytes per row: 640 x 480 gives 307200 bytes an
  // iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
BENCHMARK(BM_CopyPlaneStrided)->Apply(sizes);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvRgbToGray(benchmark::State& state) {
  // Held to one thread, to compare with the single-threaded loops above.
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto rgb = testing_support::makeNoise(w, h, 3, 1);
  cv::Mat src(h, w, CV_8UC3, rgb.data()), dst(h, w, CV_8UC1);
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_RGB2GRAY);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgb.size()));
}
BENCHMARK(BM_OpenCvRgbToGray)->Apply(sizes);

void BM_OpenCvCopyTo(benchmark::State& state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int pitch = w + 64;
  auto pixels = testing_support::makeNoise(pitch, h, 1, 2);
  // The Mat wraps pixels without copying, so that buffer must stay alive through the loop; the
  // last argument is the row step in bytes.
  cv::Mat src(h, w, CV_8UC1, pixels.data(), static_cast<size_t>(pitch)), dst(h, w, CV_8UC1);
  for (auto _ : state) {
    src.copyTo(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}
BENCHMARK(BM_OpenCvCopyTo)->Apply(sizes);
#endif

}  // namespace
}  // namespace vizar
