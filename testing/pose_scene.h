// Synthetic camera scenes for the pose estimators' tests and benchmarks: a
// pinhole camera, a random pose and target points placed at chosen pixels and
// depths, so every correspondence is exact until noise or outliers are added.
#pragma once

#include <cmath>
#include <vector>

#include "platform/crt_random.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"

namespace testing_support {

// Uniform in [lo, hi) from the module's random source.
inline float uniformFloat(float lo, float hi) {
  return lo + (hi - lo) * static_cast<float>(platform::crtRand()) * (1.0f / 1073741824.0f);
}

inline vizar::CameraIntrinsics makeIntrinsics(float f, float cx, float cy) {
  vizar::CameraIntrinsics K{};
  K.K.at(0, 0) = f;
  K.K.at(0, 2) = cx;
  K.K.at(1, 1) = f;
  K.K.at(1, 2) = cy;
  K.K.at(2, 2) = 1.0f;
  return K;
}

// Rotation by angle about the unit axis (Rodrigues' formula, in double).
inline vizar::PaddedMatrix3 axisAngleMatrix(const double axis[3], double angle) {
  const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  const double m[3][3] = {{c + x * x * v, x * y * v - z * s, x * z * v + y * s},
                          {y * x * v + z * s, c + y * y * v, y * z * v - x * s},
                          {z * x * v - y * s, z * y * v + x * s, c + z * z * v}};
  vizar::PaddedMatrix3 R{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R.at(i, j) = static_cast<float>(m[i][j]);
  return R;
}

// A random axis and an angle in [0, maxAngle).
inline vizar::PaddedMatrix3 randomRotation(double maxAngle) {
  double axis[3];
  double len = 0.0;
  do {
    for (double& a : axis) a = uniformFloat(-1.0f, 1.0f);
    len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  } while (len < 0.1 || len > 1.0);
  for (double& a : axis) a /= len;
  return axisAngleMatrix(axis, uniformFloat(0.0f, static_cast<float>(maxAngle)));
}

// A camera with R's columns the camera axes in target coordinates and centre
// C: X has camera coordinates R^T (X - C).
struct PoseScene {
  vizar::CameraIntrinsics K{};
  vizar::PaddedMatrix3 R{};
  float C[3] = {0.0f, 0.0f, 0.0f};
  std::vector<vizar::Point3f> X;
  std::vector<vizar::Point2f> x;

  // The target point seen at pixel (u, v) at the given depth.
  void addPointAtPixel(float u, float v, float depth) {
    const double xc[3] = {(u - K.K.at(0, 2)) / K.K.at(0, 0) * depth,
                          (v - K.K.at(1, 2)) / K.K.at(1, 1) * depth, depth};
    vizar::Point3f p;
    float* out = &p.x;
    for (int i = 0; i < 3; ++i) {
      out[i] = static_cast<float>(C[i] + R.at(i, 0) * xc[0] + R.at(i, 1) * xc[1] +
                                  R.at(i, 2) * xc[2]);
    }
    X.push_back(p);
    x.push_back(project(p));
  }

  // The target point on the camera ray with camera coordinates (a, b, 1).
  void addPointOnRay(double a, double b, double depth) {
    addPointAtPixel(static_cast<float>(a * K.K.at(0, 0) + K.K.at(0, 2)),
                    static_cast<float>(b * K.K.at(1, 1) + K.K.at(1, 2)), static_cast<float>(depth));
  }

  // Camera coordinates of a target point, in double.
  void cameraPoint(const vizar::Point3f& p, double out[3]) const {
    const double d[3] = {p.x - C[0], p.y - C[1], p.z - C[2]};
    for (int j = 0; j < 3; ++j) out[j] = R.at(0, j) * d[0] + R.at(1, j) * d[1] + R.at(2, j) * d[2];
  }

  vizar::Point2f project(const vizar::Point3f& p) const {
    double c[3];
    cameraPoint(p, c);
    return {static_cast<float>(K.K.at(0, 0) * c[0] / c[2] + K.K.at(0, 2)),
            static_cast<float>(K.K.at(1, 1) * c[1] / c[2] + K.K.at(1, 2))};
  }
};

// n points at random pixels of a width x height image with focal length f,
// at depths in [nearDepth, farDepth), seen by a random camera a few units
// from the origin.
inline PoseScene randomScene(int n, float f, float width, float height, float nearDepth,
                             float farDepth) {
  PoseScene s;
  s.K = makeIntrinsics(f, width * 0.5f, height * 0.5f);
  s.R = randomRotation(3.14159265);
  for (float& c : s.C) c = uniformFloat(-5.0f, 5.0f);
  for (int i = 0; i < n; ++i) {
    s.addPointAtPixel(uniformFloat(0.0f, width), uniformFloat(0.0f, height),
                      uniformFloat(nearDepth, farDepth));
  }
  return s;
}

// n points of the target plane z = 0 at random pixels of a 640 x 480 image
// (focal length 700), seen from about 6 units above the plane by a camera
// tilted by up to maxTilt radians.
inline PoseScene planarScene(int n, double maxTilt) {
  PoseScene s;
  s.K = makeIntrinsics(700.0f, 320.0f, 240.0f);
  const double flip[3] = {1.0, 0.0, 0.0};
  const vizar::PaddedMatrix3 down = axisAngleMatrix(flip, 3.14159265358979);
  const vizar::PaddedMatrix3 tilt = randomRotation(maxTilt);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      s.R.at(i, j) = down.at(i, 0) * tilt.at(0, j) + down.at(i, 1) * tilt.at(1, j) +
                     down.at(i, 2) * tilt.at(2, j);
  s.C[0] = uniformFloat(-0.5f, 0.5f);
  s.C[1] = uniformFloat(-0.5f, 0.5f);
  s.C[2] = 6.0f;
  while (static_cast<int>(s.X.size()) < n) {
    const float u = uniformFloat(40.0f, 600.0f);
    const float v = uniformFloat(40.0f, 440.0f);
    // The pixel's ray in target coordinates, cut with the plane.
    const double ray[3] = {(u - 320.0) / 700.0, (v - 240.0) / 700.0, 1.0};
    const double dz = s.R.at(2, 0) * ray[0] + s.R.at(2, 1) * ray[1] + s.R.at(2, 2) * ray[2];
    if (dz > -1e-3) continue;
    s.addPointAtPixel(u, v, static_cast<float>(-s.C[2] / dz));
    s.X.back().z = 0.0f;
    s.x.back() = s.project(s.X.back());
  }
  return s;
}

// A standard normal deviate (Box-Muller over two draws).
inline float gaussianFloat() {
  const double u1 = (platform::crtRand() + 1.0) * (1.0 / 1073741825.0);
  const double u2 = platform::crtRand() * (1.0 / 1073741824.0);
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

// Adds Gaussian noise of the given deviation to every pixel, then replaces
// the pixels of a random fraction of the correspondences by random pixels
// of the width x height image; returns 1 per correspondence kept as inlier.
inline std::vector<unsigned char> corruptPixels(PoseScene* s, float sigma, float outlierFraction,
                                                float width, float height) {
  std::vector<unsigned char> inlier(s->x.size(), 1);
  for (auto& p : s->x) {
    p.x += sigma * gaussianFloat();
    p.y += sigma * gaussianFloat();
  }
  const size_t outliers = static_cast<size_t>(outlierFraction * s->x.size() + 0.5f);
  size_t made = 0;
  while (made < outliers) {
    const size_t i = static_cast<size_t>(uniformFloat(0.0f, 1.0f) * s->x.size()) % s->x.size();
    if (!inlier[i]) continue;
    inlier[i] = 0;
    s->x[i] = {uniformFloat(0.0f, width), uniformFloat(0.0f, height)};
    ++made;
  }
  return inlier;
}

// The scene's correspondences as n x 3 and n x 2 matrices.
inline bool toMatrices(const PoseScene& s, vizar::RowMatrix* X, vizar::RowMatrix* x) {
  const uint32_t n = static_cast<uint32_t>(s.X.size());
  if (!X->resize(n, 3) || !x->resize(n, 2)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    X->at(i, 0) = s.X[i].x;
    X->at(i, 1) = s.X[i].y;
    X->at(i, 2) = s.X[i].z;
    x->at(i, 0) = s.x[i].x;
    x->at(i, 1) = s.x[i].y;
  }
  return true;
}

// Largest element difference of two rotations.
inline float rotationDifference(const vizar::PaddedMatrix3& a, const vizar::PaddedMatrix3& b) {
  float worst = 0.0f;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) worst = std::fmax(worst, std::fabs(a.at(i, j) - b.at(i, j)));
  return worst;
}

inline float distance3(const float a[3], const float b[3]) {
  const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

}  // namespace testing_support
