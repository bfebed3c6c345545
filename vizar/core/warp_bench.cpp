/*
 * Times the full and the bounded perspective warp and a 16 x 16 patch warp on a 640 x 480
 * generated picture, with OpenCV's warp beside them when VL_HAVE_OPENCV is defined. All use the
 * same view homography, and the picture is made before the timing loop.
 */
#include "vizar/core/warp.h"

#include <benchmark/benchmark.h>

#include "testing/synthetic_image.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

// A training-view homography: rotation, scale, shear and some perspective,
// leaving part of the destination without source.
constexpr float kView[9] = {0.92f, -0.21f, 60.0f, 0.17f, 0.88f, 25.0f, 0.00021f, -0.00013f, 1.0f};
constexpr int kWidth = 640, kHeight = 480;

void BM_WarpPerspective(benchmark::State& state) {
  const auto src = testing_support::makeTexturedPicture(kWidth, kHeight, 8);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    // The final 1 asks for the clear, so its cost is part of the measured time.
    warpPerspective(src.data(), kWidth, kHeight, kView, dst.data(), kWidth, kHeight, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_WarpPerspective);

void BM_WarpPerspectiveBounded(benchmark::State& state) {
  const auto src = testing_support::makeTexturedPicture(kWidth, kHeight, 8);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    warpPerspectiveBounded(src.data(), kWidth, kHeight, kView, dst.data(), kWidth, kHeight, 1);
    benchmark::ClobberMemory();
  }
  // Counts the whole destination although only the bounding box is rendered, which keeps the rate
  // directly comparable with the full warp.
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_WarpPerspectiveBounded);

void BM_WarpPatchHomography16(benchmark::State& state) {
  const auto src = testing_support::makeTexturedPicture(kWidth, kHeight, 8);
  uint8_t patch[16 * 16];
  for (auto _ : state) {
    // An even width of 16 spans -7..+8, so the patch is sampled at input columns 293..308 and rows
    // 193..208.
    warpPatchHomography(src.data(), kWidth, kHeight, kView, patch, 16, 16, 0, 0, 300.0f, 200.0f);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WarpPatchHomography16);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvWarpPerspective(benchmark::State& state) {
  cv::setNumThreads(1);
  auto pixels = testing_support::makeTexturedPicture(kWidth, kHeight, 8);
  cv::Mat src(kHeight, kWidth, CV_8UC1, pixels.data()), dst(kHeight, kWidth, CV_8UC1);
  // The matrix constructor takes a non-const pointer; the warp only reads H, so the constant is
  // not modified.
  cv::Mat H(3, 3, CV_32F, const_cast<float*>(kView));
  for (auto _ : state) {
    // Without the inverse-map flag OpenCV inverts H itself, as warpPerspective does, so both get
    // the same forward matrix.
    cv::warpPerspective(src, dst, H, dst.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_OpenCvWarpPerspective);
#endif

}  // namespace
}  // namespace vizar
