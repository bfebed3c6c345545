// Fern classification of 256 and 4096 blob keypoints of a 1280 x 800 frame
// (F 30, S 10, K 100, radius 10, about five entries per distribution, as a
// trained model holds) beside what ORB recognition spends on the same
// keypoints: the ORB descriptors of the keypoints and a brute-force Hamming
// match against 100 model descriptors. Counter: keypoints per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/fern_classifier.h"
#include "vizar/targets/frame_pyramid.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

constexpr int kW = 1280, kH = 800, kLevels = 3;
constexpr int kK = 100, kF = 30, kS = 10, kR = 10;

struct Scene {
  Scene() : frame(testing_support::makeTexturedPicture(kW, kH, 17)) {
    pyramid.build(frame.data(), kW, kH, kLevels, 7);
    BlobKeypointDetector detector;
    detector.setThresholds(10, 10, 1);
    keypoints.resize(4096);
    keypoints.resize(detector.detect(&pyramid, keypoints.data(), 4096));

    platform::crtSrand(5);
    const int side = 2 * kR + 1;
    first.resize(kF * kS);
    second.resize(kF * kS);
    for (auto& o : first) o = static_cast<uint32_t>(platform::crtRand() % (side * side));
    for (auto& o : second) o = static_cast<uint32_t>(platform::crtRand() % (side * side));
    const size_t records = static_cast<size_t>(kF) << kS;
    for (size_t i = 0; i < records; ++i) {
      const int num = platform::crtRand() % 11;
      offsets.push_back(block.size());
      block.push_back(static_cast<uint8_t>(num));
      block.push_back(static_cast<uint8_t>(60 + platform::crtRand() % 40));
      for (int e = 0; e < num; ++e) {
        block.push_back(static_cast<uint8_t>(platform::crtRand() % kK));
        block.push_back(static_cast<uint8_t>(1 + platform::crtRand() % 8));
      }
    }
    for (size_t o : offsets) pointers.push_back(block.data() + o);
    tables = {kK, kF, kS, kR, first.data(), second.data(), pointers.data()};
  }
  std::vector<uint8_t> frame;
  FramePyramid pyramid;
  std::vector<BlobKeypoint> keypoints;
  std::vector<uint32_t> first, second;
  std::vector<uint8_t> block;
  std::vector<size_t> offsets;
  std::vector<const uint8_t*> pointers;
  FernTables tables;
};

const Scene& scene() {
  static const Scene s;
  return s;
}

void BM_FernRecognizeKeypoints(benchmark::State& state) {
  const Scene& s = scene();
  const int n = static_cast<int>(state.range(0));
  if (static_cast<int>(s.keypoints.size()) < n) {
    state.SkipWithError("too few keypoints");
    return;
  }
  std::vector<BlobKeypoint> work(s.keypoints.begin(), s.keypoints.begin() + n);
  std::vector<FernMatch> matches(kK);
  int32_t found = 0;
  for (auto _ : state) {
    found = recognizeModelKeypoints(s.tables, &s.pyramid, work.data(), n, matches.data(), kK);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matched"] = found;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FernRecognizeKeypoints)->Arg(256)->Arg(4096);

#ifdef VL_HAVE_OPENCV
void BM_OrbDescribeAndMatch(benchmark::State& state) {
  const Scene& s = scene();
  const int n = static_cast<int>(state.range(0));
  if (static_cast<int>(s.keypoints.size()) < n) {
    state.SkipWithError("too few keypoints");
    return;
  }
  const cv::Mat frame(kH, kW, CV_8UC1, const_cast<uint8_t*>(s.frame.data()));
  std::vector<cv::KeyPoint> keys;
  for (int i = 0; i < n; ++i) {
    const BlobKeypoint& b = s.keypoints[i];
    const float scale = static_cast<float>(1 << static_cast<int>(b.level));
    keys.emplace_back(b.x * scale, b.y * scale, 31.0f * scale, -1.0f, b.score,
                      static_cast<int>(b.level));
  }
  cv::Ptr<cv::ORB> orb = cv::ORB::create(n, 2.0f, kLevels);
  cv::Mat modelDescriptors(kK, 32, CV_8UC1);
  cv::randu(modelDescriptors, 0, 256);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  size_t matched = 0;
  for (auto _ : state) {
    std::vector<cv::KeyPoint> described = keys;
    cv::Mat descriptors;
    orb->compute(frame, described, descriptors);
    std::vector<cv::DMatch> matches;
    matcher.match(descriptors, modelDescriptors, matches);
    matched = matches.size();
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OrbDescribeAndMatch)->Arg(256)->Arg(4096);
#endif

}  // namespace
}  // namespace vizar
