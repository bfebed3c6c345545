// Shared pieces of the homography benchmarks: pairs built once per size, and
// OpenCV's findHomography timed on the same pairs when OpenCV is the peer.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "platform/crt_random.h"
#include "testing/homography_pairs.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace testing_support {

// n pairs of kFrameHomography, built on first use from a seed of seedBase + n.
inline const PointPairs& cachedPairs(int n, float outlierFraction, float noise, uint32_t seedBase) {
  static std::map<std::tuple<int, float, float, uint32_t>, PointPairs> cache;
  PointPairs& p = cache[{n, outlierFraction, noise, seedBase}];
  if (p.src.empty()) {
    platform::crtSrand(seedBase + static_cast<uint32_t>(n));
    p = makePairs(n, kFrameHomography, outlierFraction, noise);
  }
  return p;
}

#ifdef VL_HAVE_OPENCV
// Times findHomography(method, threshold) on the pairs; counter: the worst
// corner error of its result.
inline void timeOpenCvFindHomography(benchmark::State& state, const PointPairs& p, int method,
                                     double threshold) {
  std::vector<cv::Point2f> src, dst;
  for (size_t i = 0; i < p.src.size(); ++i) {
    src.emplace_back(p.src[i].x, p.src[i].y);
    dst.emplace_back(p.dst[i].x, p.dst[i].y);
  }
  cv::Mat H;
  for (auto _ : state) {
    H = cv::findHomography(src, dst, method, threshold);
    benchmark::DoNotOptimize(H.data);
  }
  vizar::Homography out = {};
  for (int i = 0; i < 9 && !H.empty(); ++i) out.h[i] = static_cast<float>(H.at<double>(i / 3, i % 3));
  state.counters["corner_px_err"] = cornerError(out, kFrameHomography);
}
#endif

}  // namespace testing_support
