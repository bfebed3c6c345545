// The per-frame smoothing and reduction kernels beside OpenCV's nearest
// equivalents on the same picture, one thread each.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/cpu_features.h"
#include "testing/kernel_reference.h"
#include "testing/synthetic_image.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/core/image_smoother.h"
#include "vizar/core/pyramid.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

// Arguments are width, then height, the order in which Frame reads them.
void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

// Buffers for one benchmark run, allocated before the timed loop. dst and temp have the full
// source size even for the kernels that reduce the picture.
struct Frame {
  explicit Frame(const benchmark::State& state)
      : w(static_cast<int>(state.range(0))),
        h(static_cast<int>(state.range(1))),
        src(testing_support::makeTexturedPicture(w, h, 1)),
        dst(src.size()),
        temp(src.size()) {}
  // Members are initialised in declaration order: w and h must come before src, which is made from
  // them, and src before dst and temp, which take its size.
  int w, h;
  std::vector<uint8_t> src, dst, temp;
};

// Counts source pixels, 307200 per iteration at 640 x 480, so a reducing kernel is rated by what
// it reads and not by its smaller output. The cast makes the product 64-bit before it is
// multiplied by h.
void setPixels(benchmark::State& state, const Frame& f) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.w) * f.h);
}

// Path 0: AVX2 when present; 1: the x86-64-v2 baseline; 2: the scalar reference.
enum Path { kBest = 0, kBaseline = 1, kScalar = 2 };

void BM_GaussianBlur5x5(benchmark::State& state, Path path) {
  Frame f(state);
  // AVX2 is allowed for kBest only. The setting outlives this function, so it is turned back on
  // after the loop; otherwise benchmarks that run later and choose no path would be timed without
  // it.
  platform::cpuSetAvx2Allowed(path == kBest);
  for (auto _ : state) {
    if (path == kScalar) {
      reference::gaussianBlur5x5(f.src.data(), f.dst.data(), f.temp.data(), f.w, f.h);
    } else {
      gaussianBlur5x5(f.src.data(), f.dst.data(), f.temp.data(), f.w, f.h);
    }
    benchmark::ClobberMemory();
  }
  platform::cpuSetAvx2Allowed(true);
  setPixels(state, f);
}
BENCHMARK_CAPTURE(BM_GaussianBlur5x5, best, kBest)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GaussianBlur5x5, baseline, kBaseline)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GaussianBlur5x5, scalar, kScalar)->Apply(sizes);

void BM_GaussianBlur7x7(benchmark::State& state, Path path) {
  Frame f(state);
  platform::cpuSetAvx2Allowed(path == kBest);
  for (auto _ : state) {
    if (path == kScalar) {
      reference::gaussianBlur7x7(f.src.data(), f.dst.data(), f.temp.data(), f.w, f.h);
    } else {
      gaussianBlur7x7(f.src.data(), f.dst.data(), f.temp.data(), f.w, f.h);
    }
    benchmark::ClobberMemory();
  }
  platform::cpuSetAvx2Allowed(true);
  setPixels(state, f);
}
BENCHMARK_CAPTURE(BM_GaussianBlur7x7, best, kBest)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GaussianBlur7x7, baseline, kBaseline)->Apply(sizes);

void BM_SmoothU8(benchmark::State& state) {
  Frame f(state);
  ImageSmoother smoother;
  // Half of a symmetric 5-tap filter, outermost tap first: 4 + 30 + 60 + 30 + 4 = 128.
  const uint8_t taps[3] = {4, 30, 60};
  // The smoother states how much scratch it needs for this size and tap count; allocating it here
  // keeps that cost out of the timing.
  std::vector<uint8_t> work(smoother.smoothU8WorkSize(f.w, f.h, 5));
  for (auto _ : state) {
    smoother.smoothU8(f.src.data(), f.w, f.h, f.dst.data(), taps, 5, work.data());
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_SmoothU8)->Apply(sizes);

// Takes no Path, so it runs under the AVX2 setting the blur benchmarks restore.
void BM_Downsample2x2(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    downsample2x2(f.src.data(), f.dst.data(), f.w, f.h, 1);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_Downsample2x2)->Apply(sizes);

void BM_PyramidDown(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    pyramidDown(f.src.data(), f.dst.data(), f.temp.data(), f.w, f.h);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_PyramidDown)->Apply(sizes);

void BM_Decimate2(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    decimate(f.src.data(), f.dst.data(), f.w, f.h, 1, 2);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_Decimate2)->Apply(sizes);

#ifdef VL_HAVE_OPENCV
// Lets OpenCV read the same picture: in is a header over src's pixels, not a copy, and is valid
// because the Frame base is built first and destroyed last. cv::Mat takes rows before columns,
// hence h, w.
struct CvFrame : Frame {
  explicit CvFrame(const benchmark::State& state)
      : Frame(state), in(h, w, CV_8UC1, src.data()), out(h, w, CV_8UC1) {
    // Applies to the whole process, and keeps OpenCV from spreading the work over several threads.
    cv::setNumThreads(1);
  }
  cv::Mat in, out;
};

void BM_OpenCvGaussianBlur(benchmark::State& state, int ksize) {
  CvFrame f(state);
  for (auto _ : state) {
    // Sigma 0 makes OpenCV derive it from the kernel size. The border repeats the edge pixel.
    cv::GaussianBlur(f.in, f.out, cv::Size(ksize, ksize), 0, 0, cv::BORDER_REPLICATE);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK_CAPTURE(BM_OpenCvGaussianBlur, 5x5, 5)->Apply(sizes);
BENCHMARK_CAPTURE(BM_OpenCvGaussianBlur, 7x7, 7)->Apply(sizes);

// The smoother's own taps {4, 30, 60} / 128 through the generic separable filter.
void BM_OpenCvSepFilter2D(benchmark::State& state) {
  CvFrame f(state);
  // The weights add up to 1, so flat areas keep their brightness. The same row kernel serves both
  // directions.
  const cv::Mat k = (cv::Mat_<float>(1, 5) << 4 / 128.f, 30 / 128.f, 60 / 128.f, 30 / 128.f, 4 / 128.f);
  for (auto _ : state) {
    cv::sepFilter2D(f.in, f.out, CV_8U, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvSepFilter2D)->Apply(sizes);

void BM_OpenCvResizeArea(benchmark::State& state) {
  CvFrame f(state);
  // Already has the requested size and type, so OpenCV writes into it without allocating in the
  // loop. At 640 x 480 it is 320 x 240, and area interpolation averages each 2 x 2 block.
  cv::Mat half(f.h / 2, f.w / 2, CV_8UC1);
  for (auto _ : state) {
    cv::resize(f.in, half, half.size(), 0.5, 0.5, cv::INTER_AREA);
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvResizeArea)->Apply(sizes);

void BM_OpenCvPyrDown(benchmark::State& state) {
  CvFrame f(state);
  // Both registered sizes are even, so halving gives the size pyrDown would choose itself, (w + 1)
  // / 2 by (h + 1) / 2.
  cv::Mat half(f.h / 2, f.w / 2, CV_8UC1);
  for (auto _ : state) {
    cv::pyrDown(f.in, half, half.size());
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}
BENCHMARK(BM_OpenCvPyrDown)->Apply(sizes);
#endif

}  // namespace
}  // namespace vizar
