/*
 * Times descriptor extraction on a synthetic textured frame at two sizes, alone and together with
 * detection, and with OpenCV present times SIFT and ORB on the same picture. A DetectedFrame owns
 * the pixels, detector and keypoint buffer, and its constructor already runs one detection. The
 * benchmarks therefore start with a filled pyramid and keypoint list, and that setup stays outside
 * the timed loops. Feature counters are read after the loop, so they describe the last iteration.
 */
#include "vizar/features/descriptor_extractor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/features/keypoint_detector.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

// Each pair arrives in a benchmark as range(0), the width, and range(1), the height.
void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

// A textured frame run through the detector as the recognition context
// runs it, so the extractor sees its real keypoints and pyramid.
struct DetectedFrame {
  int w, h;
  testing_support::Pixels pixels;
  KeypointDetector detector;
  std::vector<KeypointRecord> keypoints;
  int32_t count = 0;

  DetectedFrame(int width, int height)
      : w(width), h(height), pixels(testing_support::makeTexturedPicture(width, height, 1)),
        keypoints(4096) {
    // Grid and threshold have to be set before detect(), which fills count and the pyramid that
    // the benchmarks read.
    detector.setGrid(100, 100);
    detector.fastThreshold = 6.0f;
    detect();
  }
  // The 4096 limit must not exceed the size given to keypoints in the constructor, since detect
  // writes into that buffer through a bare pointer.
  void detect() { detector.detect(pixels.data(), w, h, 1, keypoints.data(), &count, 4096); }
};

void BM_DescriptorExtract(benchmark::State& state) {
  DetectedFrame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  DescriptorExtractor extractor(8192);
  for (auto _ : state) {
    // The final 0 selects L2 normalisation.
    extractor.extract(frame.keypoints.data(), frame.count, frame.detector.pyramid,
                      frame.detector.levelCount, frame.w, frame.h, 0);
    benchmark::DoNotOptimize(extractor.featureCount);
  }
  state.counters["keypoints"] = frame.count;
  state.counters["features"] = extractor.featureCount;
}
BENCHMARK(BM_DescriptorExtract)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_DetectAndDescribe(benchmark::State& state) {
  DetectedFrame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  DescriptorExtractor extractor(8192);
  for (auto _ : state) {
    // Detection must come first: extract reads the keypoints, count and pyramid it refreshes.
    frame.detect();
    extractor.extract(frame.keypoints.data(), frame.count, frame.detector.pyramid,
                      frame.detector.levelCount, frame.w, frame.h, 0);
    benchmark::DoNotOptimize(extractor.featureCount);
  }
  state.counters["features"] = extractor.featureCount;
}
BENCHMARK(BM_DetectAndDescribe)->Apply(sizes)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
// SIFT's 4 x 4 x 8 descriptors on the same keypoints: the same bin width
// (size 2 / scale), each keypoint on the octave and layer nearest its level.
void BM_OpenCvSiftCompute(benchmark::State& state) {
  cv::setNumThreads(1);
  DetectedFrame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The Mat wraps the frame's pixels without copying, so frame must outlive it.
  const cv::Mat image(frame.h, frame.w, CV_8UC1, frame.pixels.data());
  std::vector<cv::KeyPoint> kps;
  const int octaveOf[7] = {0, 0, 0, 1, 1, 2, 2};
  const int layerOf[7] = {1, 1, 2, 1, 2, 1, 2};
  for (int i = 0; i < frame.count; ++i) {
    const KeypointRecord& k = frame.keypoints[static_cast<size_t>(i)];
    cv::KeyPoint kp(k.x, k.y, 2.0f / k.scale, 0.0f, k.score);
    // OpenCV's SIFT reads the octave from the low byte and the layer from the next one: level 4
    // gives 1 | (2 << 8) = 513. The tables cover levels 0 to 6 only.
    kp.octave = octaveOf[k.level] | (layerOf[k.level] << 8);
    kps.push_back(kp);
  }
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  cv::Mat descriptors;
  std::vector<cv::KeyPoint> work;
  for (auto _ : state) {
    // compute may drop keypoints from the list it is given, so every iteration starts from a fresh
    // copy, whose cost is part of the measured time.
    work = kps;
    sift->compute(image, work, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(kps.size());
  state.counters["features"] = descriptors.rows;
}
BENCHMARK(BM_OpenCvSiftCompute)->Apply(sizes)->Unit(benchmark::kMillisecond);

// ORB's detection and description of the same frame with nfeatures set to
// our keypoint count: the peer of BM_DetectAndDescribe.
void BM_OpenCvOrbDetectAndCompute(benchmark::State& state) {
  cv::setNumThreads(1);
  DetectedFrame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const cv::Mat image(frame.h, frame.w, CV_8UC1, frame.pixels.data());
  // The count is an upper bound for ORB, so the features counter can come out below keypoints.
  cv::Ptr<cv::ORB> orb = cv::ORB::create(frame.count);
  std::vector<cv::KeyPoint> kps;
  cv::Mat descriptors;
  for (auto _ : state) {
    orb->detectAndCompute(image, cv::noArray(), kps, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = frame.count;
  state.counters["features"] = descriptors.rows;
}
BENCHMARK(BM_OpenCvOrbDetectAndCompute)->Apply(sizes)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
