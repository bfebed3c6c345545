// EPnP on 25 planar points with 0.5 px noise, beside OpenCV's solvePnP
// (SOLVEPNP_EPNP and SOLVEPNP_IPPE) on the same correspondences. The counter
// rot_err_deg is each method's rotation error on that input.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/crt_random.h"
#include "testing/random_geometry.h"
#include "vizar/geometry/planar_pose_epnp.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using testing_support::randomUniform;

// One fixed pose problem that the benchmarks share, so their timings and rot_err_deg values refer
// to the same 25 correspondences.
struct Scene {
  vizar::RowMatrix X, x;
  vizar::CameraIntrinsics K = {};
  float q[4];  // true rotation, target to camera
};

const Scene& scene() {
  // Built on the first call and kept for the life of the process. The fixed seed makes the points
  // and the noise repeat from run to run.
  static Scene* s = [] {
    auto* sc = new Scene;
    platform::crtSrand(17);
    sc->K.K.at(0, 0) = 500.0f;
    sc->K.K.at(0, 2) = 320.0f;
    sc->K.K.at(1, 1) = 500.0f;
    sc->K.K.at(1, 2) = 240.0f;
    sc->K.K.at(2, 2) = 1.0f;
    const float h = 0.35f;  // a 40 degree tilt about x
    // Scalar part first, with half angles: h = 0.35 is a turn of 0.7 rad, about 40.1 degrees.
    const float q[4] = {std::cos(h), std::sin(h), 0, 0};
    for (int i = 0; i < 4; ++i) sc->q[i] = q[i];
    float r[9];
    vizar::quaternionRotationElements(q, r);
    // t = (0, 0, 1.2) - R (0.5, 0.5, 0), which puts the centre of the unit square on the optical
    // axis at depth 1.2.
    const float t[3] = {-(r[0] + r[1]) * 0.5f, -(r[3] + r[4]) * 0.5f, 1.2f - (r[6] + r[7]) * 0.5f};
    sc->X.resize(25, 3);
    sc->x.resize(25, 2);
    for (uint32_t i = 0; i < 25; ++i) {
      const float px = randomUniform(0, 1), py = randomUniform(0, 1);
      sc->X.at(i, 0) = px;
      sc->X.at(i, 1) = py;
      sc->X.at(i, 2) = 0.0f;
      float c[3];
      // The third column of R is left out because the target points have z = 0.
      for (int k = 0; k < 3; ++k) c[k] = r[3 * k] * px + r[3 * k + 1] * py + t[k];
      sc->x.at(i, 0) = 500.0f * c[0] / c[2] + 320.0f + randomUniform(-0.5f, 0.5f);
      sc->x.at(i, 1) = 500.0f * c[1] / c[2] + 240.0f + randomUniform(-0.5f, 0.5f);
    }
    return sc;
  }();
  return *s;
}

double rotationErrorDegrees(const float q[4], const float q0[4]) {
  // q and -q are the same rotation, hence the absolute value. The clamp in the return keeps a dot
  // product rounded just above 1 from turning acos into NaN.
  double d = std::fabs(double(q[0]) * q0[0] + double(q[1]) * q0[1] + double(q[2]) * q0[2] +
                       double(q[3]) * q0[3]);
  return 2.0 * std::acos(std::min(d, 1.0)) * 180.0 / M_PI;
}

void BM_EstimatePlanarPoseEpnp(benchmark::State& state) {
  const Scene& s = scene();
  // Allocated ahead of the timed loop, so the measurement leaves this allocation out.
  std::vector<float> work(vizar::planarPoseWorkFloats(25));
  vizar::Quaternion q;
  float C[3];
  for (auto _ : state)
    benchmark::DoNotOptimize(vizar::estimatePlanarPoseEpnp(&s.X, &s.x, &s.K, &q, C, work.data()));
  const float qv[4] = {q[0], q[1], q[2], q[3]};
  state.counters["rot_err_deg"] = rotationErrorDegrees(qv, s.q);
}
BENCHMARK(BM_EstimatePlanarPoseEpnp);

#ifdef VL_HAVE_OPENCV
void openCvPnp(benchmark::State& state, int flags) {
  const Scene& s = scene();
  std::vector<cv::Point3f> object(25);
  std::vector<cv::Point2f> image(25);
  for (int i = 0; i < 25; ++i) {
    object[i] = {s.X.at(i, 0), s.X.at(i, 1), 0.0f};
    image[i] = {s.x.at(i, 0), s.x.at(i, 1)};
  }
  const cv::Matx33d K(500, 0, 320, 0, 500, 240, 0, 0, 1);
  cv::Mat rvec, tvec;
  for (auto _ : state) benchmark::DoNotOptimize(cv::solvePnP(object, image, K, cv::noArray(), rvec, tvec, false, flags));
  cv::Matx33d R;
  cv::Rodrigues(rvec, R);
  // Quaternion of R (the trace form is fine here: the rotation is far from 180 degrees).
  const double w = std::sqrt(std::max(0.0, 1.0 + R(0, 0) + R(1, 1) + R(2, 2))) / 2;
  // Off-diagonal differences of a rotation matrix equal 4w times a vector component, so w must be
  // well away from 0. Here the true w is cos 0.35, about 0.94.
  const float q[4] = {float(w), float((R(2, 1) - R(1, 2)) / (4 * w)), float((R(0, 2) - R(2, 0)) / (4 * w)),
                      float((R(1, 0) - R(0, 1)) / (4 * w))};
  state.counters["rot_err_deg"] = rotationErrorDegrees(q, s.q);
}

void BM_OpenCvSolvePnpEpnp(benchmark::State& state) { openCvPnp(state, cv::SOLVEPNP_EPNP); }
BENCHMARK(BM_OpenCvSolvePnpEpnp);
void BM_OpenCvSolvePnpIppe(benchmark::State& state) { openCvPnp(state, cv::SOLVEPNP_IPPE); }
BENCHMARK(BM_OpenCvSolvePnpIppe);
#endif

}  // namespace
