// gripDetect on camera-sized frames with a 64 x 64 window and the default
// scale step, beside OpenCV's LBP cascade detector at the same smallest
// window size and scale step on the same frames, both on one thread. The
// two scan different windows (OpenCV's 24 x 24 cascade steps one pixel of
// each scaled image, ours four pixels of each level), so each side reports
// its windows per frame and its window rate as well as its time per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "grip/detector.h"
#include "grip/grip.h"
#include "grip/testing/cascade_blob_builder.h"
#include "grip/testing/hand_scene.h"
#include "platform/crt_random.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/objdetect.hpp>
#endif

namespace {

struct Frame {
  Frame(int32_t w, int32_t h) : width(w), height(h) {
    std::vector<grip_testing::Square> squares;
    for (int32_t i = 0; i < 4; ++i) {
      squares.push_back({w / 8 + i * w / 5, h / 4 + (i % 2) * h / 3, 64 + 24 * i, static_cast<uint8_t>(200 - 10 * i)});
    }
    pixels = grip_testing::squaresImage(w, h, w, squares);
    platform::crtSrand(17);
    for (auto& p : pixels) p = static_cast<uint8_t>(p + (platform::crtRand() & 15));
  }
  int32_t width, height;
  std::vector<uint8_t> pixels;
};

const std::vector<uint8_t>& model() {
  static const std::vector<uint8_t> blob =
      grip_testing::buildCascadeBlob(grip_testing::centreSurroundModel(64, 200000.0f));
  return blob;
}

int64_t windowsPerFrame(const Frame& f, const DetectorParams& p) {
  struct Count {
    int64_t windows = 0;
    int32_t step;
  } count{0, p.stepX};
  const grip::LevelObserver observer{[](void* user, int32_t w, int32_t h) {
                                       auto* c = static_cast<Count*>(user);
                                       c->windows += static_cast<int64_t>((w - 64) / c->step + 1) * ((h - 64) / c->step + 1);
                                     },
                                     &count};
  std::vector<uint8_t> work(static_cast<size_t>(gripGetWorkMemorySize(f.width, f.height, f.width, model().data())));
  DetectedBox out[16];
  int32_t n;
  grip::detect(f.pixels.data(), f.width, f.height, f.width, model().data(), &p, out, 16, &n, work.data(),
               static_cast<int32_t>(work.size()), &observer);
  return count.windows;
}

void reportWindows(benchmark::State& state, int64_t windows, int64_t detections) {
  state.counters["detections"] = static_cast<double>(detections);
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["windows_per_s"] =
      benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kIsIterationInvariantRate);
}

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800})->Unit(benchmark::kMillisecond); }

void BM_GripDetect(benchmark::State& state) {
  const Frame f(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  const int32_t workSize = gripGetWorkMemorySize(f.width, f.height, f.width, model().data());
  std::vector<uint8_t> work(static_cast<size_t>(workSize));
  DetectorParams p;
  gripGetDefaultParams(&p, model().data());
  DetectedBox out[16];
  int32_t count = 0;
  for (auto _ : state) {
    gripDetect(f.pixels.data(), f.width, f.height, f.width, model().data(), &p, out, 16, &count, work.data(),
               workSize);
    benchmark::DoNotOptimize(count);
  }
  reportWindows(state, windowsPerFrame(f, p), count);
}
BENCHMARK(BM_GripDetect)->Apply(sizes);

#ifdef VL_HAVE_OPENCV
constexpr int32_t kOpenCvWindow = 24;  // lbpcascade_frontalface

// Windows OpenCV's cascade visits: each scale's image is the frame divided
// by the factor; a scale whose window (24 x factor) is below the smallest
// size is skipped; steps are 2 pixels of the scaled image, 1 once the factor
// exceeds 2.
int64_t openCvWindowsPerFrame(int32_t width, int32_t height, double scaleFactor, int32_t minSize) {
  int64_t windows = 0;
  for (double factor = 1.0;; factor *= scaleFactor) {
    const int32_t w = cvRound(width / factor) - kOpenCvWindow;
    const int32_t h = cvRound(height / factor) - kOpenCvWindow;
    if (w <= 0 || h <= 0) break;
    if (cvRound(kOpenCvWindow * factor) < minSize) continue;
    const int32_t step = factor > 2.0 ? 1 : 2;
    windows += static_cast<int64_t>((w + step - 1) / step) * ((h + step - 1) / step);
  }
  return windows;
}

void BM_OpenCvLbpCascade(benchmark::State& state) {
  const Frame f(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  cv::CascadeClassifier cascade;
  if (!cascade.load("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml")) {
    state.SkipWithError("opencv-data's LBP cascade is not installed");
    return;
  }
  cv::setNumThreads(1);
  const cv::Mat image(f.height, f.width, CV_8UC1, const_cast<uint8_t*>(f.pixels.data()));
  std::vector<cv::Rect> found;
  const double scaleFactor = 1.0 / 0.841;
  for (auto _ : state) {
    cascade.detectMultiScale(image, found, scaleFactor, 3, 0, cv::Size(64, 64));
    benchmark::DoNotOptimize(found.data());
  }
  reportWindows(state, openCvWindowsPerFrame(f.width, f.height, scaleFactor, 64),
                static_cast<int64_t>(found.size()));
}
BENCHMARK(BM_OpenCvLbpCascade)->Apply(sizes);
#endif

}  // namespace
