// Homography refinement on SL(3) from a start several pixels off, on n pairs
// with 20 % gross outliers and 0.3 px noise, with a reused workspace. Beside
// it, OpenCV's findHomography with its plain least-squares method (with its
// Levenberg-Marquardt polish) on the same pairs, for scale: it has no robust
// step and no prior. Counter: the worst corner error of a 640 x 480 frame (px).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/homography_pairs.h"
#include "vizar/geometry/homography_refine.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using testing_support::PointPairs;

const PointPairs& pairs(int n) {
  static PointPairs small, large;
  PointPairs& p = n <= 25 ? small : large;
  if (p.src.empty()) {
    platform::crtSrand(101 + n);
    p = testing_support::makePairs(n, testing_support::kFrameHomography, 0.2f, 0.3f);
  }
  return p;
}

void BM_RefineHomography(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PointPairs& p = pairs(n);
  const vizar::Homography start = testing_support::perturbedFrameHomography();
  vizar::HomographyRefineWorkspace* ws = nullptr;
  if (!vizar::createHomographyRefineWorkspace(&ws, n)) {
    state.SkipWithError("no workspace");
    return;
  }
  vizar::Homography H = start;
  for (auto _ : state) {
    const bool ok = vizar::refineHomography(p.src.data(), p.dst.data(), n, &H, &start, ws);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(H);
  }
  vizar::destroyHomographyRefineWorkspace(ws);
  state.counters["corner_px_err"] = testing_support::cornerError(H, testing_support::kFrameHomography);
}
BENCHMARK(BM_RefineHomography)->Arg(25)->Arg(100)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvFindHomographyLeastSquares(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PointPairs& p = pairs(n);
  std::vector<cv::Point2f> src, dst;
  for (int i = 0; i < n; ++i) {
    src.emplace_back(p.src[i].x, p.src[i].y);
    dst.emplace_back(p.dst[i].x, p.dst[i].y);
  }
  cv::Mat H;
  for (auto _ : state) {
    H = cv::findHomography(src, dst, 0);
    benchmark::DoNotOptimize(H.data);
  }
  vizar::Homography out = {};
  for (int i = 0; i < 9 && !H.empty(); ++i) out.h[i] = static_cast<float>(H.at<double>(i / 3, i % 3));
  state.counters["corner_px_err"] = testing_support::cornerError(out, testing_support::kFrameHomography);
}
BENCHMARK(BM_OpenCvFindHomographyLeastSquares)->Arg(25)->Arg(100)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
