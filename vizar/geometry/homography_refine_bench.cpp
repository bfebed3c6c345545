// Homography refinement on SL(3) from a start several pixels off, on n pairs
// with 20 % gross outliers and 0.3 px noise, with a reused workspace. Beside
// it, OpenCV's findHomography with its plain least-squares method (with its
// Levenberg-Marquardt polish) on the same pairs, for scale: it has no robust
// step and no prior. Counter: the worst corner error of a 640 x 480 frame (px).
#include <benchmark/benchmark.h>

#include <vector>

#include "testing/homography_bench.h"
#include "vizar/geometry/homography_refine.h"

namespace {

using testing_support::PointPairs;

const PointPairs& pairs(int n) { return testing_support::cachedPairs(n, 0.2f, 0.3f, 101); }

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
  testing_support::timeOpenCvFindHomography(state, pairs(int(state.range(0))), 0, 3.0);
}
BENCHMARK(BM_OpenCvFindHomographyLeastSquares)->Arg(25)->Arg(100)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
