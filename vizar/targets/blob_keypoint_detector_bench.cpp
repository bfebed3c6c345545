// Blob keypoints of one frame (3-level blurred pyramid built beforehand, at
// most 1000 keypoints, the ladder settled) at 640 x 480 and 1280 x 800,
// beside OpenCV's SimpleBlobDetector and its FAST detector (threshold 20) on
// level 0 of the same frame. Counter: keypoints found.
#include <benchmark/benchmark.h>

#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/frame_pyramid.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

struct BlobFrame {
  // Members are initialised in declaration order, so w and h must stay declared before pixels,
  // whose initialiser reads them.
  explicit BlobFrame(const benchmark::State& state)
      : w(static_cast<int>(state.range(0))),
        h(static_cast<int>(state.range(1))),
        pixels(testing_support::makeTexturedPicture(w, h, 41)) {
    // Built in the constructor, which the benchmarks run ahead of their timed loop, so pyramid
    // time is not measured.
    pyramid.build(pixels.data(), w, h, 3, 7);
  }
  int w, h;
  std::vector<uint8_t> pixels;
  FramePyramid pyramid;
};

void BM_BlobKeypointDetect(benchmark::State& state) {
  BlobFrame f(state);
  BlobKeypointDetector detector;
  std::vector<BlobKeypoint> out(1000);
  // The ladder starts at index 8 and moves one step per call, so ten untimed calls are enough to
  // reach either end. The first one also allocates the work buffer.
  for (int i = 0; i < 10; ++i) detector.detect(&f.pyramid, out.data(), 1000);
  int n = 0;
  for (auto _ : state) {
    // Each call still moves the ladder, so n is the count of the last iteration and may differ
    // from earlier ones.
    n = detector.detect(&f.pyramid, out.data(), 1000);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["keypoints"] = n;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.w) * f.h);
}
BENCHMARK(BM_BlobKeypointDetect)->Apply(sizes);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvSimpleBlobDetector(benchmark::State& state) {
  BlobFrame f(state);
  // The Mat borrows the pyramid's memory without copying it, so f has to outlive level0.
  const cv::Mat level0(f.h, f.w, CV_8UC1, f.pyramid.levels[0]->data);
  cv::Ptr<cv::SimpleBlobDetector> detector = cv::SimpleBlobDetector::create();
  std::vector<cv::KeyPoint> keys;
  for (auto _ : state) {
    keys.clear();
    detector->detect(level0, keys);
    benchmark::DoNotOptimize(keys.data());
  }
  state.counters["keypoints"] = static_cast<double>(keys.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.w) * f.h);
}
BENCHMARK(BM_OpenCvSimpleBlobDetector)->Apply(sizes);

void BM_OpenCvFast(benchmark::State& state) {
  BlobFrame f(state);
  const cv::Mat level0(f.h, f.w, CV_8UC1, f.pyramid.levels[0]->data);
  std::vector<cv::KeyPoint> keys;
  for (auto _ : state) {
    keys.clear();
    // 20 is the intensity threshold and true turns on non-maximum suppression, which thins
    // clusters of neighbouring corners.
    cv::FAST(level0, keys, 20, true);
    benchmark::DoNotOptimize(keys.data());
  }
  state.counters["keypoints"] = static_cast<double>(keys.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.w) * f.h);
}
BENCHMARK(BM_OpenCvFast)->Apply(sizes);
#endif

}  // namespace
}  // namespace vizar
