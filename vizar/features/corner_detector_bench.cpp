// Corners and blobs on a camera-sized frame, beside OpenCV's minimum
// eigenvalue corners and a Laplacian with 3 x 3 non-maximum suppression.
#include <benchmark/benchmark.h>

#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/features/blob_detector.h"
#include "vizar/features/corner_detector.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

constexpr int kW = 640, kH = 480;

// Built on the first call and kept for the process, so all benchmarks here read the same pixels.
const testing_support::Pixels& frame() {
  static const testing_support::Pixels f = testing_support::makeTexturedPicture(kW, kH, 1);
  return f;
}

// Times one detectCorners call per iteration, all stages plus the sort, with the buffers allocated
// outside the loop.
void BM_DetectCornersStaged(benchmark::State& state) {
  std::vector<int16_t> work(static_cast<size_t>(4) * kW * kH);
  std::vector<float> response(static_cast<size_t>(kW) * kH);
  std::vector<CornerPoint> out(4096);
  const float t = 20.0f;
  int n = 0;
  for (auto _ : state) {
    n = detectCorners(frame().data(), kW, kW, kH, &t, out.data(), 4096, work.data(),
                      response.data());
    // Keeps the compiler from dropping the call as unused work.
    benchmark::DoNotOptimize(n);
  }
  state.counters["corners"] = n;
}
BENCHMARK(BM_DetectCornersStaged)->Unit(benchmark::kMillisecond);

void BM_DetectCornersGrid(benchmark::State& state) {
  const int cell = 40;
  // Six i16 per patch pixel are the 12 bytes the grid needs: four planes and one float response.
  // For a 50 x 50 patch that is 15000 values.
  std::vector<int16_t> work(static_cast<size_t>(6) * (cell + 10) * (cell + 10));
  std::vector<CornerPoint> out(4096);
  const float t = 20.0f;
  int n = 0;
  for (auto _ : state) {
    // The grid is 16 x 12 = 192 cells with at most 8 corners each, so at most 1536 corners come
    // out and the limit of 4096 does not cut the search short.
    n = detectCornersGrid(frame().data(), kW, kH, &t, cell, cell, kW / cell, kH / cell, 8,
                          out.data(), 4096, work.data(), 0, nullptr, nullptr);
    benchmark::DoNotOptimize(n);
  }
  state.counters["corners"] = n;
}
BENCHMARK(BM_DetectCornersGrid)->Unit(benchmark::kMillisecond);

void BM_DetectBlobs(benchmark::State& state) {
  std::vector<int16_t> lap(static_cast<size_t>(kW) * kH);
  std::vector<float> out(5 * 16384);
  int n = 0;
  for (auto _ : state) {
    n = detectBlobs(frame().data(), kW, kH, 4, 3, 120, 60, lap.data(), out.data(), 20, 16384, nullptr);
    benchmark::DoNotOptimize(n);
  }
  state.counters["blobs"] = n;
}
BENCHMARK(BM_DetectBlobs)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
// Wraps the shared frame without copying. The cast is needed because cv::Mat takes a mutable
// pointer; users of this matrix must only read it.
cv::Mat frameMat() { return cv::Mat(kH, kW, CV_8UC1, const_cast<uint8_t*>(frame().data())); }

void BM_OpenCvCornerMinEigenVal(benchmark::State& state) {
  // Holds OpenCV to one thread, so that its time is not divided among cores.
  cv::setNumThreads(1);
  const cv::Mat img = frameMat();
  cv::Mat eig;
  for (auto _ : state) {
    // Block size 5 and Sobel aperture 3. eig is allocated in the first iteration and reused
    // afterwards.
    cv::cornerMinEigenVal(img, eig, 5, 3);
    benchmark::DoNotOptimize(eig.data);
  }
}
BENCHMARK(BM_OpenCvCornerMinEigenVal)->Unit(benchmark::kMillisecond);

void BM_OpenCvGoodFeaturesToTrack(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat img = frameMat();
  std::vector<cv::Point2f> corners;
  for (auto _ : state) {
    // Quality 0.01 is relative to the strongest corner in the frame, unlike the absolute threshold
    // of 20 above, so the two corner counts are not directly comparable.
    cv::goodFeaturesToTrack(img, corners, 4096, 0.01, 5.0, cv::noArray(), 5);
    benchmark::DoNotOptimize(corners.data());
  }
  state.counters["corners"] = static_cast<double>(corners.size());
}
BENCHMARK(BM_OpenCvGoodFeaturesToTrack)->Unit(benchmark::kMillisecond);

// Laplacian at distance 1 (ksize 1), then strict 3 x 3 extrema by dilation
// and erosion compared with the plane.
void BM_OpenCvLaplacianNms(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat img = frameMat();
  cv::Mat lap, dil, ero, maxima, minima;
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  int n = 0;
  for (auto _ : state) {
    // The signed 16-bit output keeps negative responses, which the minima search needs.
    cv::Laplacian(img, lap, CV_16S, 1);
    cv::dilate(lap, dil, kernel);
    cv::erode(lap, ero, kernel);
    // The dilated value includes the pixel itself, so greater-or-equal holds exactly where the
    // pixel equals its neighbourhood maximum, ties included.
    cv::compare(lap, dil, maxima, cv::CMP_GE);
    cv::compare(lap, ero, minima, cv::CMP_LE);
    n = cv::countNonZero(maxima) + cv::countNonZero(minima);
    benchmark::DoNotOptimize(n);
  }
  state.counters["extrema"] = n;
}
BENCHMARK(BM_OpenCvLaplacianNms)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
