// The three-point solver on exact four-point scenes, beside OpenCV's P3P and
// AP3P on the same correspondences. Counters: the share of scenes whose
// rotation came back within 1e-3 and the median rotation element error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "vizar/geometry/p3p_pose.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using testing_support::PoseScene;

constexpr int kScenes = 256;

// The scenes are built on the first call and then shared. Seeding inside the initialiser gives the
// same set whichever benchmark runs first.
const std::vector<PoseScene>& scenes() {
  static const std::vector<PoseScene> all = [] {
    platform::crtSrand(2024);
    std::vector<PoseScene> v;
    for (int i = 0; i < kScenes; ++i) {
      v.push_back(testing_support::randomScene(4, 800.0f, 640.0f, 480.0f, 4.0f, 12.0f));
    }
    return v;
  }();
  return all;
}

// Takes errors by value because sorting reorders them. It must hold one entry per scene, since the
// share is divided by kScenes. For 256 scenes the median is the sorted element 128, the upper of
// the middle two.
void reportAccuracy(benchmark::State& state, std::vector<float> errors) {
  std::sort(errors.begin(), errors.end());
  const auto good = std::count_if(errors.begin(), errors.end(), [](float e) { return e < 1e-3f; });
  state.counters["recovered"] = static_cast<double>(good) / kScenes;
  state.counters["median_err"] = errors[errors.size() / 2];
}

void BM_SolveP3P(benchmark::State& state) {
  const auto& all = scenes();
  // A scene without a pose keeps the error 1.0, so it counts as not recovered and still weighs on
  // the median.
  std::vector<float> errors(kScenes, 1.0f);
  // Accuracy is measured in a separate untimed pass, so each scene counts once however many
  // iterations the timed loop runs.
  for (int i = 0; i < kScenes; ++i) {
    float C[3];
    vizar::PaddedMatrix3 R;
    // Exact comparison works because the solver returns either 1.0f or FLT_MAX, not a score.
    if (vizar::solveP3P(all[i].X.data(), all[i].x.data(), &all[i].K, C, &R) == 1.0f) {
      errors[i] = testing_support::rotationDifference(R, all[i].R);
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps around, so the timing is spread over the whole set rather than one scene.
    const PoseScene& s = all[i++ % kScenes];
    float C[3];
    vizar::PaddedMatrix3 R;
    benchmark::DoNotOptimize(vizar::solveP3P(s.X.data(), s.x.data(), &s.K, C, &R));
    benchmark::DoNotOptimize(C);
  }
  reportAccuracy(state, errors);
}
BENCHMARK(BM_SolveP3P);

#ifdef VL_HAVE_OPENCV
// R^T of OpenCV's target-to-camera rotation: our camera-to-target matrix.
float opencvRotationError(const cv::Mat& rvec, const PoseScene& s) {
  cv::Mat Rcv;
  cv::Rodrigues(rvec, Rcv);
  vizar::PaddedMatrix3 R{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R.at(i, j) = static_cast<float>(Rcv.at<double>(j, i));
  return testing_support::rotationDifference(R, s.R);
}

// Holds a scene already converted to OpenCV types, which keeps the conversion out of the timed
// loops.
struct OpenCvScene {
  std::vector<cv::Point3f> X;
  std::vector<cv::Point2f> x;
  cv::Mat K;
};

std::vector<OpenCvScene> opencvScenes() {
  std::vector<OpenCvScene> v;
  for (const PoseScene& s : scenes()) {
    OpenCvScene o;
    for (const auto& p : s.X) o.X.emplace_back(p.x, p.y, p.z);
    for (const auto& p : s.x) o.x.emplace_back(p.x, p.y);
    // Skew is written as 0, in line with our solver, which reads only the focal lengths and the
    // principal point.
    o.K = (cv::Mat_<double>(3, 3) << s.K.K.at(0, 0), 0, s.K.K.at(0, 2), 0, s.K.K.at(1, 1),
           s.K.K.at(1, 2), 0, 0, 1);
    v.push_back(o);
  }
  return v;
}

// solvePnP with four points runs the three-point solver and keeps the
// candidate that reprojects the fourth best, as ours does.
void BM_OpenCvSolvePnP(benchmark::State& state) {
  const int flag = static_cast<int>(state.range(0));
  const auto cvs = opencvScenes();
  const auto& all = scenes();
  std::vector<float> errors(kScenes, 1.0f);
  for (int i = 0; i < kScenes; ++i) {
    cv::Mat rvec, tvec;
    // noArray means no lens distortion, and false means that rvec and tvec are not used as a
    // starting guess.
    if (cv::solvePnP(cvs[i].X, cvs[i].x, cvs[i].K, cv::noArray(), rvec, tvec, false, flag)) {
      errors[i] = opencvRotationError(rvec, all[i]);
    }
  }
  size_t i = 0;
  cv::Mat rvec, tvec;
  for (auto _ : state) {
    const OpenCvScene& s = cvs[i++ % kScenes];
    benchmark::DoNotOptimize(
        cv::solvePnP(s.X, s.x, s.K, cv::noArray(), rvec, tvec, false, flag));
  }
  reportAccuracy(state, errors);
}
BENCHMARK(BM_OpenCvSolvePnP)->Arg(cv::SOLVEPNP_P3P)->Arg(cv::SOLVEPNP_AP3P);

// solveP3P proper: three points, every candidate returned.
void BM_OpenCvSolveP3P(benchmark::State& state) {
  const int flag = static_cast<int>(state.range(0));
  // A copy of its own, because the points are cut to three below: cv::solveP3P accepts exactly
  // three pairs. Without a fourth pair nothing selects among the candidates, so no accuracy is
  // reported here.
  auto cvs = opencvScenes();
  for (auto& s : cvs) {
    s.X.resize(3);
    s.x.resize(3);
  }
  size_t i = 0;
  std::vector<cv::Mat> rvecs, tvecs;
  for (auto _ : state) {
    const OpenCvScene& s = cvs[i++ % kScenes];
    benchmark::DoNotOptimize(cv::solveP3P(s.X, s.x, s.K, cv::noArray(), rvecs, tvecs, flag));
  }
}
BENCHMARK(BM_OpenCvSolveP3P)->Arg(cv::SOLVEPNP_P3P)->Arg(cv::SOLVEPNP_AP3P);
#endif

}  // namespace
