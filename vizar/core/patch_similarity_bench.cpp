/*
 * Times an exhaustive search for an 8 x 8 template over 1024 positions of a synthetic frame, using
 * patchNccWithStats and, when VL_HAVE_OPENCV is defined, OpenCV's matchTemplate on the same
 * pixels. Both count one item per position, so their item rates can be compared.
 */
#include "vizar/core/patch_similarity.h"

#include <benchmark/benchmark.h>

#include "testing/synthetic_image.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

// Frame-to-frame tracking: an 8 x 8 template searched over every position of
// a 32 x 32 window (a 39 x 39 region) of a VGA frame.
constexpr int kWidth = 640, kHeight = 480, kPatch = 8, kSearch = 32;
// Top-left corner of the search region. Both templates are cut 9 columns and 11 rows further in,
// so the exact match lies at dx = 9, dy = 11.
constexpr int kLeft = 300, kTop = 200;

void BM_PatchNccWithStatsSearch8(benchmark::State& state) {
  const auto frame = testing_support::makeTexturedPicture(kWidth, kHeight, 3);
  std::vector<uint8_t> templ(kPatch * kPatch);
  for (int y = 0; y < kPatch; ++y)
    for (int x = 0; x < kPatch; ++x) templ[y * kPatch + x] = frame[(kTop + 11 + y) * kWidth + kLeft + 9 + x];
  uint64_t sum, sumSq;
  patchStats(templ.data(), kPatch, &sum, &sumSq);
  std::vector<float> scores(kSearch * kSearch);
  for (auto _ : state) {
    for (int dy = 0; dy < kSearch; ++dy)
      for (int dx = 0; dx < kSearch; ++dx)
        scores[dy * kSearch + dx] = patchNccWithStats(&frame[(kTop + dy) * kWidth + kLeft + dx], templ.data(), kWidth,
                                                      kPatch, sum, sumSq);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSearch * kSearch);
}
BENCHMARK(BM_PatchNccWithStatsSearch8);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvMatchTemplateCcoeffNormed8(benchmark::State& state) {
  // patchNccWithStats runs on the calling thread, so OpenCV is held to one thread as well.
  cv::setNumThreads(1);
  auto pixels = testing_support::makeTexturedPicture(kWidth, kHeight, 3);
  // The Mat wraps the pixels without copying them, so the buffer must outlive frame and region.
  cv::Mat frame(kHeight, kWidth, CV_8UC1, pixels.data());
  const cv::Mat region = frame(cv::Rect(kLeft, kTop, kSearch + kPatch - 1, kSearch + kPatch - 1));
  const cv::Mat templ = frame(cv::Rect(kLeft + 9, kTop + 11, kPatch, kPatch)).clone();
  cv::Mat scores;
  for (auto _ : state) {
    cv::matchTemplate(region, templ, scores, cv::TM_CCOEFF_NORMED);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSearch * kSearch);
}
BENCHMARK(BM_OpenCvMatchTemplateCcoeffNormed8);
#endif

}  // namespace
}  // namespace vizar
