// Pose refinement from a pose 5 degrees and 5 % off on a planar target of n
// points with 0.5 px noise: our damped Gauss-Newton step (five steps, damping
// 0.004 as the frame tracker passes) beside OpenCV's solvePnPRefineLM with
// its default stopping rule. Counter: the final mean reprojection error (px).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "vizar/geometry/planar_pose_epnp.h"
#include "vizar/geometry/pose_refine.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using testing_support::PoseScene;

// One problem shared by both benchmarks, so their times and errors refer to the same points, noise
// and start pose.
struct Fixture {
  PoseScene scene;
  vizar::RowMatrix X, x;
  vizar::PaddedMatrix3 Rstart;  // target to camera
  float Cstart[3];
};

// Builds a problem on first use and returns the same object afterwards. The slot follows from the
// range of n, not from n itself: 50, 200 and 500 get slots of their own, but 100 would share with
// 200 and receive whichever was built first.
const Fixture& fixture(int n) {
  static Fixture fixtures[3];
  const int slot = n <= 50 ? 0 : (n <= 200 ? 1 : 2);
  Fixture& f = fixtures[slot];
  if (f.scene.X.empty()) {
    // Seeding from n makes the scene independent of which benchmark asks first.
    platform::crtSrand(91 + n);
    f.scene = testing_support::planarScene(n, 0.5);
    testing_support::corruptPixels(&f.scene, 0.5f, 0.0f, 640.0f, 480.0f);
    testing_support::toMatrices(f.scene, &f.X, &f.x);
    // Already of unit length: 0.36 + 0.64 = 1.
    const double axis[3] = {0.6, 0.0, 0.8};
    const vizar::PaddedMatrix3 delta = testing_support::axisAngleMatrix(axis, 5.0 * M_PI / 180.0);
    // This is delta times the transpose of scene.R, which makes Rstart target to camera. With
    // delta on the left, the 5 degrees turn about an axis of the camera frame.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        f.Rstart.at(i, j) = delta.at(i, 0) * f.scene.R.at(j, 0) +
                            delta.at(i, 1) * f.scene.R.at(j, 1) +
                            delta.at(i, 2) * f.scene.R.at(j, 2);
    const float dist = std::sqrt(f.scene.C[0] * f.scene.C[0] + f.scene.C[1] * f.scene.C[1] +
                                 f.scene.C[2] * f.scene.C[2]);
    // The whole offset of 5 % of the distance goes into x.
    for (int i = 0; i < 3; ++i) f.Cstart[i] = f.scene.C[i] + 0.05f * dist * (i == 0 ? 1.0f : 0.0f);
  }
  return f;
}

void BM_RefinePoseStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Fixture& f = fixture(n);
  vizar::PoseRefineWorkspace* ws = nullptr;
  // Created ahead of the loop, so its allocations are not timed.
  if (!vizar::createPoseRefineWorkspace(&ws)) {
    state.SkipWithError("no workspace");
    return;
  }
  vizar::Quaternion qStart;
  vizar::rotationToQuaternion(&qStart, &f.Rstart);
  float error = 0.0f;
  for (auto _ : state) {
    // The steps overwrite q and C, so each iteration copies the start pose again; otherwise later
    // iterations would time a pose that is already refined.
    vizar::Quaternion q(qStart);
    float C[3] = {f.Cstart[0], f.Cstart[1], f.Cstart[2]};
    for (int step = 0; step < 5; ++step) {
      error = vizar::refinePoseStep(&f.X, &f.x, &f.scene.K, &q, C, &q, C, ws, 0.004f, 0.004f);
    }
    benchmark::DoNotOptimize(error);
  }
  vizar::destroyPoseRefineWorkspace(ws);
  state.counters["mean_px_err"] = error;
}
BENCHMARK(BM_RefinePoseStep)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvSolvePnPRefineLM(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Fixture& f = fixture(n);
  std::vector<cv::Point3f> X;
  std::vector<cv::Point2f> x;
  for (const auto& p : f.scene.X) X.emplace_back(p.x, p.y, p.z);
  for (const auto& p : f.scene.x) x.emplace_back(p.x, p.y);
  const cv::Mat K = (cv::Mat_<double>(3, 3) << f.scene.K.K.at(0, 0), 0, f.scene.K.K.at(0, 2), 0,
                     f.scene.K.K.at(1, 1), f.scene.K.K.at(1, 2), 0, 0, 1);
  cv::Mat R0(3, 3, CV_64F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R0.at<double>(i, j) = f.Rstart.at(i, j);
  cv::Mat rStart, tStart(3, 1, CV_64F);
  cv::Rodrigues(R0, rStart);
  for (int i = 0; i < 3; ++i) {
    // OpenCV takes a translation instead of a centre, hence t = -R C.
    tStart.at<double>(i) = -(f.Rstart.at(i, 0) * f.Cstart[0] + f.Rstart.at(i, 1) * f.Cstart[1] +
                             f.Rstart.at(i, 2) * f.Cstart[2]);
  }
  cv::Mat rvec, tvec;
  for (auto _ : state) {
    // solvePnPRefineLM updates both vectors in place, so each iteration needs fresh clones. Their
    // cost is part of the measured time.
    rvec = rStart.clone();
    tvec = tStart.clone();
    cv::solvePnPRefineLM(X, x, K, cv::noArray(), rvec, tvec);
  }
  std::vector<cv::Point2f> projected;
  // This error is computed once, after the timing, whereas refinePoseStep computes its own inside
  // every timed step.
  cv::projectPoints(X, rvec, tvec, K, cv::noArray(), projected);
  double sum = 0.0;
  for (size_t i = 0; i < x.size(); ++i) sum += cv::norm(projected[i] - x[i]);
  state.counters["mean_px_err"] = sum / static_cast<double>(x.size());
}
BENCHMARK(BM_OpenCvSolvePnPRefineLM)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
