// The RANSAC pose as the image-target verification runs it (progressive and
// guided sampling, iterations = n, threshold 9 px, three levels, radius
// 50 px) on n correspondences with 30 % outliers and 0.5 px noise, beside
// OpenCV's solvePnPRansac with its P3P solver on the same data. Counter:
// the camera centre error relative to the target distance.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "vizar/geometry/pose_ransac.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using testing_support::PoseScene;

// A scene with its matrix form, and the distance from camera to point centroid that makes errors
// relative.
struct Fixture {
  PoseScene scene;
  vizar::RowMatrix X, x;
  float distance = 0.0f;
};

// Builds a scene on first request and keeps it for later runs, with the empty point list marking
// an unbuilt slot. A slot stands for a range of sizes, so only one size per range may be
// registered: 50, 200 and 500 fall into slots 0, 1 and 2, whereas 100 would share data with 200.
const Fixture& fixture(int n) {
  static Fixture fixtures[3];
  const int slot = n <= 50 ? 0 : (n <= 200 ? 1 : 2);
  Fixture& f = fixtures[slot];
  if (f.scene.X.empty()) {
    platform::crtSrand(77 + n);
    f.scene = testing_support::randomScene(n, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f);
    testing_support::corruptPixels(&f.scene, 0.5f, 0.3f, 640.0f, 480.0f);
    testing_support::toMatrices(f.scene, &f.X, &f.x);
    float centroid[3] = {0, 0, 0};
    for (const auto& p : f.scene.X) {
      centroid[0] += p.x / n;
      centroid[1] += p.y / n;
      centroid[2] += p.z / n;
    }
    f.distance = testing_support::distance3(centroid, f.scene.C);
  }
  return f;
}

// The seed is set after the fixture, whose construction reseeds the generator, and only once, so
// successive runs draw different samples and the error counter is a mean over them. The inlier
// counter shows the last run alone. No position table is passed, so at n = 500 the timed call also
// allocates one.
void BM_EstimatePoseRansacP3P(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Fixture& f = fixture(n);
  const float threshold = 9.0f, radius = 50.0f;
  float t[3];
  vizar::PaddedMatrix3 R;
  int32_t inliers = 0;
  platform::crtSrand(5);
  double errorSum = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    vizar::estimatePoseRansacP3P(&f.X, &f.x, &f.scene.K, n, &threshold, 3, &radius, t, &R,
                                 &inliers, nullptr, true, true, 0);
    errorSum += testing_support::distance3(t, f.scene.C) / f.distance;
    ++runs;
  }
  state.counters["rel_centre_err"] = errorSum / static_cast<double>(runs);
  state.counters["inliers"] = inliers;
}
BENCHMARK(BM_EstimatePoseRansacP3P)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
// The points are converted before the timed loop, while the step from rotation vector to camera
// centre is timed along with the solver. Here n is only an upper limit on iterations, since OpenCV
// may stop early once it reaches the 0.99 confidence.
void BM_OpenCvSolvePnPRansac(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Fixture& f = fixture(n);
  std::vector<cv::Point3f> X;
  std::vector<cv::Point2f> x;
  for (const auto& p : f.scene.X) X.emplace_back(p.x, p.y, p.z);
  for (const auto& p : f.scene.x) x.emplace_back(p.x, p.y);
  const cv::Mat K = (cv::Mat_<double>(3, 3) << f.scene.K.K.at(0, 0), 0, f.scene.K.K.at(0, 2), 0,
                     f.scene.K.K.at(1, 1), f.scene.K.K.at(1, 2), 0, 0, 1);
  cv::Mat rvec, tvec, inliers;
  cv::setRNGSeed(5);
  double errorSum = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    cv::solvePnPRansac(X, x, K, cv::noArray(), rvec, tvec, false, n, 9.0f, 0.99, inliers,
                       cv::SOLVEPNP_P3P);
    // Camera centre -R^T t in target coordinates.
    cv::Mat Rcv;
    cv::Rodrigues(rvec, Rcv);
    const cv::Mat C = -Rcv.t() * tvec;
    const float c[3] = {static_cast<float>(C.at<double>(0)), static_cast<float>(C.at<double>(1)),
                        static_cast<float>(C.at<double>(2))};
    errorSum += testing_support::distance3(c, f.scene.C) / f.distance;
    ++runs;
  }
  state.counters["rel_centre_err"] = errorSum / static_cast<double>(runs);
  // OpenCV returns the inliers as a list of indices, one per row.
  state.counters["inliers"] = inliers.rows;
}
BENCHMARK(BM_OpenCvSolvePnPRansac)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
