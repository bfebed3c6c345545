// The image-target builder on a 640 x 480 region and the frame keypoints of
// the image-target search (1280 x 800, 18-pixel cells, 8 a cell, the 2048
// strongest described), beside OpenCV's ORB on the same pixels: 1024
// features over four levels 0.7 apart for the region, 2048 on one level for
// the frame. Counters: keypoints, and tracking points for the builder.
#include <benchmark/benchmark.h>

#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/image_target_builder.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

// Times the builder and the frame keypoint detector on synthetic pictures, with ORB counterparts
// compiled in when VL_HAVE_OPENCV is defined. Each pair uses the same size and picture seed, 17
// for the region and 18 for the frame, so both sides see equal pixels; a change to one must be
// made to the other.
constexpr int kRegionW = 640, kRegionH = 480;
constexpr int kFrameW = 1280, kFrameH = 800;

void BM_ImageTargetBuild(benchmark::State& state) {
  const auto pixels = testing_support::makeTexturedPicture(kRegionW, kRegionH, 17);
  ImageTargetModel model;
  bool ok = false;
  for (auto _ : state) {
    // Constructed inside the loop, so the descriptor allocation and the growth of the scratch
    // buffers are part of the time. The model lives outside, and build's reset of the previous
    // result is timed too.
    ImageTargetBuilder builder;
    ok = builder.build(&model, pixels.data(), kRegionW, kRegionH, 0, 0, kRegionW, kRegionH, 1.0f);
    benchmark::DoNotOptimize(model.trackingPositions);
  }
  // Without this a refused region would be reported as a very fast build.
  if (!ok) state.SkipWithError("the region did not build");
  state.counters["keypoints"] = model.keypointTotal;
  state.counters["trackingPoints"] = model.trackingPointCount;
}
BENCHMARK(BM_ImageTargetBuild)->Unit(benchmark::kMillisecond);

void BM_ImageTargetFrameKeypoints(benchmark::State& state) {
  const auto pixels = testing_support::makeTexturedPicture(kFrameW, kFrameH, 18);
  GradientHistogramDescriptor descriptor;
  GridKeypointScratch scratch;
  ImageKeypointSet out;
  // An untimed call first, so the scratch and output buffers have already been through one
  // detection when timing starts.
  int n = detectImageTargetKeypoints(pixels.data(), kFrameW, kFrameH, &descriptor, &scratch, &out);
  for (auto _ : state) {
    n = detectImageTargetKeypoints(pixels.data(), kFrameW, kFrameH, &descriptor, &scratch, &out);
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["keypoints"] = n;
  // Items are pixels, 1280 x 800 = 1024000 an iteration, so the reported rate is pixels a second.
  state.SetItemsProcessed(state.iterations() * int64_t{kFrameW} * kFrameH);
}
BENCHMARK(BM_ImageTargetFrameKeypoints)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvOrbRegion(benchmark::State& state) {
  auto pixels = testing_support::makeTexturedPicture(kRegionW, kRegionH, 17);
  // The matrix borrows the vector's memory and takes rows before columns; pixels must outlive it.
  const cv::Mat region(kRegionH, kRegionW, CV_8UC1, pixels.data());
  // ORB expects the factor by which each level shrinks, so the builder's 0.7 is passed as its
  // inverse, about 1.43. The 1024 features match four scales of 256.
  cv::Ptr<cv::ORB> orb = cv::ORB::create(1024, 1.0f / 0.7f, 4);
  std::vector<cv::KeyPoint> keys;
  cv::Mat descriptors;
  for (auto _ : state) {
    keys.clear();
    orb->detectAndCompute(region, cv::noArray(), keys, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_OpenCvOrbRegion)->Unit(benchmark::kMillisecond);

void BM_OpenCvOrbFrame(benchmark::State& state) {
  auto pixels = testing_support::makeTexturedPicture(kFrameW, kFrameH, 18);
  const cv::Mat frame(kFrameH, kFrameW, CV_8UC1, pixels.data());
  // With a single level the 1.2 has no smaller level to apply to.
  cv::Ptr<cv::ORB> orb = cv::ORB::create(2048, 1.2f, 1);
  std::vector<cv::KeyPoint> keys;
  cv::Mat descriptors;
  for (auto _ : state) {
    keys.clear();
    orb->detectAndCompute(frame, cv::noArray(), keys, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(keys.size());
  state.SetItemsProcessed(state.iterations() * int64_t{kFrameW} * kFrameH);
}
BENCHMARK(BM_OpenCvOrbFrame)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
