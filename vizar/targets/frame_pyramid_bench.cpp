// The two per-frame pyramids beside OpenCV on the same frame: the blurred
// fern pyramid (7-tap, 4 levels) against GaussianBlur plus pyrDown chains and
// buildPyramid, and the 2 x 2 mean level array against pyrDown alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/pyramid_levels.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

struct Frame {
  explicit Frame(const benchmark::State& state)
      : w(static_cast<int>(state.range(0))),
        h(static_cast<int>(state.range(1))),
        src(testing_support::makeTexturedPicture(w, h, 1)) {}
  int w, h;
  std::vector<uint8_t> src;
};

void setPixels(benchmark::State& state, const Frame& f) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.w) * f.h);
}

void BM_FramePyramidBuild(benchmark::State& state) {
  Frame f(state);
  FramePyramid pyramid;
  for (auto _ : state) {
    if (!pyramid.build(f.src.data(), f.w, f.h, 4, 7)) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(pyramid.levels[3]->data);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_FramePyramidBuild)->Apply(sizes);

void BM_BuildPyramidLevels(benchmark::State& state) {
  Frame f(state);
  Image** levels = nullptr;
  for (auto _ : state) {
    if (!buildPyramidLevels(&levels, f.src.data(), f.w, f.h, 4)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(levels[3]->data);
    benchmark::ClobberMemory();
  }
  freePyramidLevels(&levels, 4);
  setPixels(state, f);
}
BENCHMARK(BM_BuildPyramidLevels)->Apply(sizes);

#ifdef VL_HAVE_OPENCV
// The same work as FramePyramidBuild in OpenCV's terms: a 7 x 7 Gaussian of
// the frame, then per level a reduction and another 7 x 7 Gaussian.
void BM_OpenCvBlurPyrDownChain(benchmark::State& state) {
  Frame f(state);
  cv::setNumThreads(1);
  cv::Mat src(f.h, f.w, CV_8UC1, f.src.data());
  cv::Mat levels[4];
  for (auto _ : state) {
    cv::GaussianBlur(src, levels[0], cv::Size(7, 7), 0, 0, cv::BORDER_REPLICATE);
    for (int k = 1; k < 4; ++k) {
      cv::pyrDown(levels[k - 1], levels[k]);
      cv::GaussianBlur(levels[k], levels[k], cv::Size(7, 7), 0, 0, cv::BORDER_REPLICATE);
    }
    benchmark::DoNotOptimize(levels[3].data);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvBlurPyrDownChain)->Apply(sizes);

void BM_OpenCvBuildPyramid(benchmark::State& state) {
  Frame f(state);
  cv::setNumThreads(1);
  cv::Mat src(f.h, f.w, CV_8UC1, f.src.data());
  std::vector<cv::Mat> levels;
  for (auto _ : state) {
    cv::buildPyramid(src, levels, 3);
    benchmark::DoNotOptimize(levels[3].data);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvBuildPyramid)->Apply(sizes);

void BM_OpenCvGaussianBlur7x7(benchmark::State& state) {
  Frame f(state);
  cv::setNumThreads(1);
  cv::Mat src(f.h, f.w, CV_8UC1, f.src.data()), dst;
  for (auto _ : state) {
    cv::GaussianBlur(src, dst, cv::Size(7, 7), 0, 0, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvGaussianBlur7x7)->Apply(sizes);

// pyrDown is OpenCV's nearest call to one level of the mean array.
void BM_OpenCvPyrDownChain(benchmark::State& state) {
  Frame f(state);
  cv::setNumThreads(1);
  cv::Mat src(f.h, f.w, CV_8UC1, f.src.data());
  cv::Mat levels[4];
  levels[0] = src;
  for (auto _ : state) {
    for (int k = 1; k < 4; ++k) cv::pyrDown(levels[k - 1], levels[k]);
    benchmark::DoNotOptimize(levels[3].data);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvPyrDownChain)->Apply(sizes);

// cv::resize INTER_AREA halving: the exact 2 x 2 mean, the fairest peer.
void BM_OpenCvResizeAreaChain(benchmark::State& state) {
  Frame f(state);
  cv::setNumThreads(1);
  cv::Mat src(f.h, f.w, CV_8UC1, f.src.data());
  cv::Mat levels[4];
  levels[0] = src;
  for (auto _ : state) {
    for (int k = 1; k < 4; ++k)
      cv::resize(levels[k - 1], levels[k], cv::Size(levels[k - 1].cols / 2, levels[k - 1].rows / 2),
                 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(levels[3].data);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvResizeAreaChain)->Apply(sizes);
#endif

}  // namespace
}  // namespace vizar
