// Robust homography estimation on n pairs (30 % outliers moved by 40 to 80 px,
// 1 px noise on the inliers): our RANSAC (n iterations, threshold 5 px) with
// the trimmed refit of its 60 % best pairs, and our least median of squares,
// beside OpenCV's findHomography with RANSAC (5 px) and with LMEDS on the same
// pairs. OpenCV's estimators stop adaptively and polish the inliers by
// Levenberg-Marquardt. Counter: the worst corner error of a 640 x 480 frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/homography_bench.h"
#include "vizar/geometry/homography_ransac.h"
#include "vizar/geometry/homography_refit.h"

namespace {

using testing_support::PointPairs;

const PointPairs& pairs(int n) { return testing_support::cachedPairs(n, 0.3f, 1.0f, 211); }

void BM_RansacAndTrimmedRefit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PointPairs& p = pairs(n);
  std::vector<vizar::Point2f> projected(n);
  const float thresholdSq = 25.0f, keep = 0.6f;
  vizar::Homography refit = {};
  platform::crtSrand(5);
  for (auto _ : state) {
    vizar::Homography H = {};
    float ratio = 0.0f;
    vizar::estimateHomographyRansac(p.src.data(), p.dst.data(), nullptr, &thresholdSq, n, &H,
                                    projected.data(), &ratio, 0);
    vizar::refitHomographyTrimmed(p.src.data(), p.dst.data(), n, &H, &keep, &refit);
    benchmark::DoNotOptimize(refit);
  }
  state.counters["corner_px_err"] = testing_support::cornerError(refit, testing_support::kFrameHomography);
}
BENCHMARK(BM_RansacAndTrimmedRefit)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LeastMedianOfSquares(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PointPairs& p = pairs(n);
  std::vector<vizar::Point2f> inSrc(n), inDst(n);
  vizar::Homography H = {};
  platform::crtSrand(5);
  for (auto _ : state) {
    int32_t count = 0;
    const float ratio = vizar::estimateHomographyLmeds(p.src.data(), p.dst.data(), n, &H,
                                                       inSrc.data(), inDst.data(), &count);
    benchmark::DoNotOptimize(ratio);
  }
  state.counters["corner_px_err"] = testing_support::cornerError(H, testing_support::kFrameHomography);
}
BENCHMARK(BM_LeastMedianOfSquares)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvFindHomographyRansac(benchmark::State& state) {
  testing_support::timeOpenCvFindHomography(state, pairs(int(state.range(0))), cv::RANSAC, 5.0);
}
BENCHMARK(BM_OpenCvFindHomographyRansac)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_OpenCvFindHomographyLmeds(benchmark::State& state) {
  testing_support::timeOpenCvFindHomography(state, pairs(int(state.range(0))), cv::LMEDS, 5.0);
}
BENCHMARK(BM_OpenCvFindHomographyLmeds)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
