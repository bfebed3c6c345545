// Summed-area tables of a camera frame: our whole-image builders, the
// sliding strip of one level scan, and OpenCV's integral with the tilted sum
// on the same frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "grip/integral_tables.h"
#include "grip/level_strip.h"
#include "platform/crt_random.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Reseeding with a fixed value on each call gives the benchmarks identical pixels for a given
// size, so their timings can be compared. Rows are packed, with stride w.
std::vector<uint8_t> frame(int32_t w, int32_t h) {
  platform::crtSrand(9);
  std::vector<uint8_t> img(static_cast<size_t>(w) * h);
  for (auto& p : img) p = static_cast<uint8_t>(platform::crtRand() & 255);
  return img;
}

// The first argument is the width and the second the height, read back as range(0) and range(1).
void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

void BM_PlainAndTiltedTables(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  const auto img = frame(w, h);
  // Both tables need the extra zero row and column: 641 x 481 = 308321 values for a 640 x 480
  // frame. They are allocated before the loop, so allocation is not timed.
  std::vector<int32_t> plain(static_cast<size_t>(w + 1) * (h + 1)), tilted(plain.size());
  for (auto _ : state) {
    grip::buildIntegralImage(w, h, img.data(), plain.data());
    grip::buildTiltedIntegral(w, h, img.data(), tilted.data());
    benchmark::DoNotOptimize(tilted.data());
  }
  // One item is one image pixel, so the reported rate is pixels per second and does not depend on
  // how many tables a benchmark fills.
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_PlainAndTiltedTables)->Apply(sizes);

void BM_LeftTiltedTable(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  const auto img = frame(w, h);
  std::vector<int32_t> tilted(static_cast<size_t>(w + 1) * (h + 1));
  for (auto _ : state) {
    grip::buildLeftTiltedIntegral(w, h, img.data(), tilted.data());
    benchmark::DoNotOptimize(tilted.data());
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_LeftTiltedTable)->Apply(sizes);

// One level scan's worth of strip work (both tables and their cells) for a
// 64-pixel window stepping 4 columns.
void BM_StripAdvance(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  const int32_t window = 64, step = 4;
  const auto img = frame(w, h);
  // Entries and cells share this length, because both pointers slide through their buffers in step
  // as the window moves right.
  const int64_t span = grip::stripSpan(w, h, window);
  std::vector<int32_t> entries(static_cast<size_t>(span));
  std::vector<grip::FeatureCell> cells(static_cast<size_t>(span));
  for (auto _ : state) {
    int32_t* e = entries.data();
    grip::FeatureCell* c = cells.data();
    // Initialisation belongs to the timed work: each iteration restarts the scan at x = 0 with
    // both pointers back at the start of their buffers.
    grip::initLevelStrip(h, window, img.data(), w, e, c);
    for (int32_t x = 0; x <= w - window; x += step) {
      // The first position uses the strip where it was initialised; later ones shift both pointers
      // by step. At width 640 there are 145 positions and 144 shifts, 576 elements in total.
      if (x > 0) {
        e += step;
        c += step;
      }
      grip::advanceLevelStrip(h, x, step, window, img.data(), w, e, c);
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_StripAdvance)->Apply(sizes);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvIntegralWithTilted(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  auto img = frame(w, h);
  // The Mat wraps the pixels of img without copying, so img must outlive it. Mat takes rows before
  // columns, hence h first.
  const cv::Mat src(h, w, CV_8UC1, img.data());
  cv::Mat sum, sqsum, tilted;
  for (auto _ : state) {
    // This overload also fills the squared sum, in doubles, so its time covers one table more than
    // BM_PlainAndTiltedTables.
    cv::integral(src, sum, sqsum, tilted, CV_32S, CV_64F);
    benchmark::DoNotOptimize(tilted.data);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_OpenCvIntegralWithTilted)->Apply(sizes);

void BM_OpenCvIntegral(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  auto img = frame(w, h);
  const cv::Mat src(h, w, CV_8UC1, img.data());
  // Declared outside the loop, so the buffer allocated by the first call is reused by later ones
  // of the same size and type.
  cv::Mat sum;
  for (auto _ : state) {
    cv::integral(src, sum, CV_32S);
    benchmark::DoNotOptimize(sum.data);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_OpenCvIntegral)->Apply(sizes);
#endif

}  // namespace
