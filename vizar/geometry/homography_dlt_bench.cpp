// The normalised DLT on n noisy pairs without outliers (0.5 px), with and
// without a caller work buffer, beside the same transform with the full
// decomposition (the left factor formed and discarded) and OpenCV's
// findHomography with its plain least-squares method on the same pairs.
// Counter: the worst corner error of a 640 x 480 frame (px).
#include <benchmark/benchmark.h>

#include <vector>

#include "testing/homography_bench.h"
#include "testing/homography_dlt_reference.h"
#include "vizar/geometry/homography_dlt.h"

namespace {

using testing_support::PointPairs;

const PointPairs& pairs(int n) { return testing_support::cachedPairs(n, 0.0f, 0.5f, 211); }

void BM_EstimateHomographyDlt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool callerWork = state.range(1) != 0;
  const PointPairs& p = pairs(n);
  std::vector<float> work(callerWork ? vizar::homographyDltWorkFloats(n) : 0);
  vizar::Homography H = {};
  for (auto _ : state) {
    const bool ok = vizar::estimateHomographyDlt(p.src.data(), p.dst.data(), n, &H,
                                                 callerWork ? work.data() : nullptr, 1);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(H);
  }
  for (float& v : H.h) v /= H.h[8];
  state.counters["corner_px_err"] = testing_support::cornerError(H, testing_support::kFrameHomography);
}
BENCHMARK(BM_EstimateHomographyDlt)->Args({4, 1})->Args({100, 0})->Args({100, 1})->Unit(benchmark::kMicrosecond);

void BM_FullDecompositionDlt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PointPairs& p = pairs(n);
  vizar::Homography H = {};
  for (auto _ : state) {
    const bool ok = testing_support::referenceHomographyDlt(p.src.data(), p.dst.data(), n, &H, true);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(H);
  }
  state.counters["corner_px_err"] = testing_support::cornerError(H, testing_support::kFrameHomography);
}
BENCHMARK(BM_FullDecompositionDlt)->Arg(4)->Arg(100)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvFindHomographyLeastSquares(benchmark::State& state) {
  testing_support::timeOpenCvFindHomography(state, pairs(int(state.range(0))), 0, 3.0);
}
BENCHMARK(BM_OpenCvFindHomographyLeastSquares)->Arg(4)->Arg(100)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
