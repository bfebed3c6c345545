// Robust homography estimation on n pairs (30 % outliers moved by 40 to 80 px,
// 1 px noise on the inliers): our RANSAC (n iterations, threshold 5 px) with
// the trimmed refit of its 60 % best pairs, and our least median of squares,
// beside OpenCV's findHomography with RANSAC (5 px) and with LMEDS on the same
// pairs. OpenCV's estimators stop adaptively and polish the inliers by
// Levenberg-Marquardt. Counter: the worst corner error of a 640 x 480 frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/homography_pairs.h"
#include "vizar/geometry/homography_ransac.h"
#include "vizar/geometry/homography_refit.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using testing_support::PointPairs;

const PointPairs& pairs(int n) {
  static PointPairs small, large;
  PointPairs& p = n <= 100 ? small : large;
  if (p.src.empty()) {
    platform::crtSrand(211 + n);
    p = testing_support::makePairs(n, testing_support::kFrameHomography, 0.3f, 1.0f);
  }
  return p;
}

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
void runOpenCv(benchmark::State& state, int method) {
  const int n = static_cast<int>(state.range(0));
  const PointPairs& p = pairs(n);
  std::vector<cv::Point2f> src, dst;
  for (int i = 0; i < n; ++i) {
    src.emplace_back(p.src[i].x, p.src[i].y);
    dst.emplace_back(p.dst[i].x, p.dst[i].y);
  }
  cv::Mat H;
  for (auto _ : state) {
    H = cv::findHomography(src, dst, method, 5.0);
    benchmark::DoNotOptimize(H.data);
  }
  vizar::Homography out = {};
  for (int i = 0; i < 9 && !H.empty(); ++i) out.h[i] = static_cast<float>(H.at<double>(i / 3, i % 3));
  state.counters["corner_px_err"] = testing_support::cornerError(out, testing_support::kFrameHomography);
}

void BM_OpenCvFindHomographyRansac(benchmark::State& state) { runOpenCv(state, cv::RANSAC); }
BENCHMARK(BM_OpenCvFindHomographyRansac)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_OpenCvFindHomographyLmeds(benchmark::State& state) { runOpenCv(state, cv::LMEDS); }
BENCHMARK(BM_OpenCvFindHomographyLmeds)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
