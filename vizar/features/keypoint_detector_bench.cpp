/*
 * Times keypoint detection on generated textured pictures at two frame sizes and reports the
 * number of keypoints as a counter beside the time. Pictures, detectors and output storage are set
 * up outside the timed loops. When VL_HAVE_OPENCV is defined, OpenCV's FAST and ORB detectors run
 * on the same kind of picture for comparison.
 */
#include "vizar/features/keypoint_detector.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "testing/synthetic_image.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

// The camera sizes of the recognition road.
void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

// The recognition context's settings: 100 x 100 cells, threshold 6, 4096.
void configure(KeypointDetector& d) {
  d.setGrid(100, 100);
  d.fastThreshold = 6.0f;
}

// Measures a complete detect with the grid on. The first iteration also allocates the pyramid and
// scratch buffers, which later ones reuse.
void BM_KeypointDetect(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto frame = testing_support::makeTexturedPicture(w, h, 1);
  KeypointDetector d;
  configure(d);
  std::vector<KeypointRecord> out(4096);
  int32_t n = 0;
  for (auto _ : state) {
    d.detect(frame.data(), w, h, 1, out.data(), &n, 4096);
    benchmark::DoNotOptimize(n);
  }
  state.counters["keypoints"] = n;
}
BENCHMARK(BM_KeypointDetect)->Apply(sizes)->Unit(benchmark::kMillisecond);

// The segment test, suppression and level comparison alone, on a pyramid
// that is already built.
void BM_KeypointDetectWholeLevels(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto frame = testing_support::makeTexturedPicture(w, h, 1);
  KeypointDetector d;
  // The grid stays off, so detect takes the whole-level path with the same threshold as configure
  // sets.
  d.fastThreshold = 6.0f;
  std::vector<KeypointRecord> out(4096);
  int32_t n = 0;
  for (auto _ : state) {
    // detect rebuilds the pyramid on every iteration, so that cost is part of this figure.
    d.detect(frame.data(), w, h, 1, out.data(), &n, 4096);
    benchmark::DoNotOptimize(n);
  }
  state.counters["keypoints"] = n;
}
BENCHMARK(BM_KeypointDetectWholeLevels)->Apply(sizes)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
// OpenCV's FAST (9 of 16, with suppression) on our levels 1 to 6.
void BM_OpenCvFastOnLevels(benchmark::State& state) {
  // Holds OpenCV to one thread, so its time is not spread over several cores.
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto frame = testing_support::makeTexturedPicture(w, h, 1);
  KeypointDetector d;
  configure(d);
  std::vector<KeypointRecord> out(4096);
  int32_t n = 0;
  // Runs once, untimed, to fill the pyramid that the loop below reads.
  d.detect(frame.data(), w, h, 1, out.data(), &n, 4096);
  std::vector<cv::Mat> levels;
  for (int L = 1; L < d.levelCount; ++L) {
    // Each Mat borrows the level's pixels without copying, so d must outlive levels and must not
    // run detect again meanwhile.
    levels.emplace_back(static_cast<int>(d.pyramid[L].height), static_cast<int>(d.pyramid[L].width),
                        CV_8UC1, d.pyramid[L].data);
  }
  std::vector<cv::KeyPoint> kps;
  size_t total = 0;
  for (auto _ : state) {
    // Reset per iteration, so the counter shows one pass over the six levels.
    total = 0;
    for (const cv::Mat& level : levels) {
      cv::FAST(level, kps, 6, true, cv::FastFeatureDetector::TYPE_9_16);
      total += kps.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["keypoints"] = static_cast<double>(total);
}
BENCHMARK(BM_OpenCvFastOnLevels)->Apply(sizes)->Unit(benchmark::kMillisecond);

// Unlike the FAST case, ORB starts from the full picture and builds its own scales inside the
// timed call. No descriptors are computed.
void BM_OpenCvOrbDetect(benchmark::State& state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // Not const, because cv::Mat takes a pointer to non-const data.
  auto frame = testing_support::makeTexturedPicture(w, h, 1);
  const cv::Mat image(h, w, CV_8UC1, frame.data());
  cv::Ptr<cv::ORB> orb = cv::ORB::create(4096);
  std::vector<cv::KeyPoint> kps;
  for (auto _ : state) {
    orb->detect(image, kps);
    benchmark::DoNotOptimize(kps.data());
  }
  state.counters["keypoints"] = static_cast<double>(kps.size());
}
BENCHMARK(BM_OpenCvOrbDetect)->Apply(sizes)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
