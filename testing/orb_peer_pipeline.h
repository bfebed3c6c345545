// The peer pipeline of the recognition benchmarks: ORB features of the frame
// (nfeatures), brute-force Hamming matching against each model's ORB
// features and a RANSAC homography per model, single-threaded as ours is.
// Include only where VL_HAVE_OPENCV is defined.
#pragma once

#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testing_support {

inline void runOrbPipeline(benchmark::State& state, const std::vector<std::vector<uint8_t>>& models, int32_t modelW,
                           int32_t modelH, const std::vector<uint8_t>& frameBytes, int32_t frameW, int32_t frameH,
                           int nfeatures) {
  cv::setNumThreads(1);
  cv::Ptr<cv::ORB> orb = cv::ORB::create(nfeatures);
  const size_t count = models.size();
  std::vector<std::vector<cv::KeyPoint>> modelKeys(count);
  std::vector<cv::Mat> modelDescriptors(count);
  for (size_t m = 0; m < count; ++m) {
    const cv::Mat image(modelH, modelW, CV_8UC1, const_cast<uint8_t*>(models[m].data()));
    orb->detectAndCompute(image, cv::noArray(), modelKeys[m], modelDescriptors[m]);
  }
  const cv::Mat frame(frameH, frameW, CV_8UC1, const_cast<uint8_t*>(frameBytes.data()));
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  cv::setRNGSeed(1);
  int best = 0;
  for (auto _ : state) {
    std::vector<cv::KeyPoint> keys;
    cv::Mat descriptors;
    orb->detectAndCompute(frame, cv::noArray(), keys, descriptors);
    best = 0;
    for (size_t m = 0; m < count; ++m) {
      std::vector<cv::DMatch> matches;
      matcher.match(modelDescriptors[m], descriptors, matches);
      if (matches.size() < 4) continue;
      std::vector<cv::Point2f> src, dst;
      for (const cv::DMatch& d : matches) {
        src.push_back(modelKeys[m][d.queryIdx].pt);
        dst.push_back(keys[d.trainIdx].pt);
      }
      cv::Mat mask;
      cv::Mat H = cv::findHomography(src, dst, cv::RANSAC, 2.0, mask, 100);
      if (!H.empty()) best = std::max(best, cv::countNonZero(mask));
    }
  }
  state.counters["inliers"] = best;
}

}  // namespace testing_support
