/*
 * Times corner detection plus suppression on one textured plane at 640 x 480 and 1280 x 800. The
 * detector fills the candidate buffer, the suppression scores those records and writes the
 * survivors, and both share one work state that is set up before the loop and released after it.
 * With OpenCV built in, its detector runs on the same picture for comparison.
 */
#include "vizar/features/fast_corner.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "testing/synthetic_image.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

// The segment test and the suppression of one whole plane, threshold 6.
void BM_FastDetectAndSuppress(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto plane = testing_support::makeTexturedPicture(w, h, 1);
  // Half a record per pixel, 153600 at 640 x 480, allocated before the loop to stay out of the
  // timing.
  std::vector<KeypointRecord> candidates(static_cast<size_t>(w) * h / 2), kept(candidates.size());
  FastWorkState fast;
  fast.init();
  int32_t n = 0, m = 0;
  for (auto _ : state) {
    detectFastCandidates(fast, plane.data(), 0, 0, w, h, 6.0f, w, h, candidates.data(), &n,
                         static_cast<int32_t>(candidates.size()));
    scoreAndSuppressFast(fast, plane.data(), w, h, 6.0f, candidates.data(), n, kept.data(), &m,
                         static_cast<int32_t>(kept.size()));
    benchmark::DoNotOptimize(m);
  }
  fast.release();
  state.counters["candidates"] = n;
  state.counters["kept"] = m;
}
BENCHMARK(BM_FastDetectAndSuppress)->Apply(sizes)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvFast(benchmark::State& state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto plane = testing_support::makeTexturedPicture(w, h, 1);
  const cv::Mat image(h, w, CV_8UC1, plane.data());
  std::vector<cv::KeyPoint> kps;
  for (auto _ : state) {
    // TYPE_9_16 accepts an arc of 9 where the scan above needs 10, so the kept counts need not
    // match.
    cv::FAST(image, kps, 6, true, cv::FastFeatureDetector::TYPE_9_16);
    benchmark::DoNotOptimize(kps.data());
  }
  state.counters["kept"] = static_cast<double>(kps.size());
}
BENCHMARK(BM_OpenCvFast)->Apply(sizes)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
