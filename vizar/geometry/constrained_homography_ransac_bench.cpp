// The recognition context's constrained RANSAC (100 iterations) on 200 and
// 1000 pairs with 40 % outliers, beside OpenCV's findHomography(RANSAC) with
// the same iteration count and inlier radius. The counter corner_err_px is the
// mean distance of the model's mapped corners from the truth.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/crt_random.h"
#include "testing/random_geometry.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/planar_view_synthesizer.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using testing_support::randomUniform;
using vizar::Homography;
using vizar::Point2f;

// Serves both to generate the inliers and to score the result. Over the 320 x 240 model the
// divisor runs from 1 to 1 + 0.128 + 0.048 = 1.176, so no model point comes near the horizon.
const Homography kTruth = {{0.9f, 0.15f, 120, -0.1f, 0.85f, 90, 0.0004f, 0.0002f, 1}};

struct Pairs {
  std::vector<Point2f> src, dst;
  std::vector<float> scores;
  std::vector<int32_t> groups;
};

// Sets the same seed on every call, so both benchmarks work on the same pairs for a given n.
Pairs makePairs(int n) {
  platform::crtSrand(29);
  Pairs p;
  p.src.resize(n);
  p.dst.resize(n);
  p.scores.resize(n);
  p.groups.resize(n);
  for (int i = 0; i < n; ++i) {
    p.src[i] = {randomUniform(0, 320), randomUniform(0, 240)};
    // Of every five indices, 0 and 1 are outliers and 2 to 4 inliers: 200 pairs hold 120 inliers.
    const bool inlier = i % 5 >= 2;
    if (inlier) {
      vizar::applyHomography(&p.src[i], 1, &kTruth, &p.dst[i]);
      p.dst[i].x += randomUniform(-0.5f, 0.5f);
      p.dst[i].y += randomUniform(-0.5f, 0.5f);
    } else {
      p.dst[i] = {randomUniform(0, 640), randomUniform(0, 480)};
    }
    // The ranges overlap, 0.3 to 1.3 for inliers against 0 to 1 for outliers, so ordering by score
    // helps the search without separating the two kinds.
    p.scores[i] = randomUniform(0, 1) + (inlier ? 0.3f : 0.0f);
    // A group of its own for each pair means that no sample can hold two pairs of one group.
    p.groups[i] = i;
  }
  return p;
}

double cornerError(const Homography& H) {
  const Point2f corners[4] = {{0, 0}, {0, 240}, {320, 240}, {320, 0}};
  Point2f a[4], b[4];
  vizar::applyHomography(corners, 4, &H, a);
  vizar::applyHomography(corners, 4, &kTruth, b);
  double e = 0.0;
  for (int i = 0; i < 4; ++i) e += std::hypot(a[i].x - b[i].x, a[i].y - b[i].y);
  return e / 4;
}

void BM_ConstrainedRansac(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Pairs p = makePairs(n);
  vizar::PlanarViewSynthesizer synth;
  std::vector<Point2f> projections(n);
  std::vector<int32_t> mask(n);
  Homography H = {};
  int32_t count = 0;
  float ratio = 0.0f;
  // Seeded once, ahead of the timed loop, so repeated estimates are not restarted from the same
  // random state. The counters below describe the last one.
  platform::crtSrand(31);
  for (auto _ : state)
    benchmark::DoNotOptimize(synth.estimateHomographyRansac(
        p.src.data(), p.dst.data(), p.scores.data(), n, &H, projections.data(), &count, &ratio,
        mask.data(), 100, 320, 240, 640, 480, 0, 1, p.groups.data(), 4.0f, 64.0f, 0.015625f));
  state.counters["corner_err_px"] = cornerError(H);
  state.counters["inliers"] = count;
}
BENCHMARK(BM_ConstrainedRansac)->Arg(200)->Arg(1000);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvFindHomographyRansac(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Pairs p = makePairs(n);
  std::vector<cv::Point2f> src(n), dst(n);
  for (int i = 0; i < n; ++i) {
    src[i] = {p.src[i].x, p.src[i].y};
    dst[i] = {p.dst[i].x, p.dst[i].y};
  }
  cv::Mat H, mask;
  for (auto _ : state) {
    // The threshold here is a distance, 2.0 px, where the constrained call takes its square, 4.0.
    // The confidence of 0.995 lets OpenCV stop before 100 iterations.
    H = cv::findHomography(src, dst, cv::RANSAC, 2.0, mask, 100, 0.995);
    benchmark::DoNotOptimize(H.data);
  }
  Homography h = {};
  // OpenCV returns a 3 x 3 matrix of doubles; element i sits at row i / 3, column i % 3, so i = 5
  // reads row 1, column 2.
  for (int i = 0; i < 9; ++i) h.h[i] = static_cast<float>(H.at<double>(i / 3, i % 3));
  state.counters["corner_err_px"] = cornerError(h);
  state.counters["inliers"] = cv::countNonZero(mask);
}
BENCHMARK(BM_OpenCvFindHomographyRansac)->Arg(200)->Arg(1000);
#endif

}  // namespace
