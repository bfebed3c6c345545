// A planar target seen by a moving camera, rendered independently of the
// library: the tracker's tests, benchmarks and the recognition tests that
// need a known pose use it.
//
// Target coordinates: origin at the model picture's centre, x right, y up,
// one model width per unit, the picture on z = 0; model pixel (u, v) of a
// W x H picture is ((u - W/2) / W, (H/2 - v) / W, 0). A pose is the camera
// centre C in those units and the unit quaternion q = (w, x, y, z) of the
// target-to-camera rotation: X has camera coordinates R(q) (X - C). All of it
// is computed in double.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "testing/recognition_scene.h"
#include "testing/synthetic_image.h"
#include "vizar/geometry/geometry_types.h"

namespace testing_support {

struct TrackingCamera {
  int32_t width;
  int32_t height;
  vizar::CameraIntrinsics K;
};

// 640 x 480 with f = 800.
inline TrackingCamera smallTrackingCamera() {
  return {640, 480, makeIntrinsics(800.0f, 320.0f, 240.0f)};
}

// The library's default camera: 1280 x 800, vertical field of view 0.9042110.
inline TrackingCamera defaultTrackingCamera() {
  const float f = static_cast<float>(400.0 / std::tan(0.9042110 / 2.0));
  return {1280, 800, makeIntrinsics(f, 640.0f, 400.0f)};
}

struct TruePose {
  double C[3];
  double q[4];  // w, x, y, z
};

inline void quaternionMatrix(const double q[4], double R[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  R[0] = w * w + x * x - y * y - z * z;
  R[1] = 2 * (x * y - w * z);
  R[2] = 2 * (x * z + w * y);
  R[3] = 2 * (x * y + w * z);
  R[4] = w * w - x * x + y * y - z * z;
  R[5] = 2 * (y * z - w * x);
  R[6] = 2 * (x * z - w * y);
  R[7] = 2 * (y * z + w * x);
  R[8] = w * w - x * x - y * y + z * z;
}

inline void multiplyQuaternions(const double a[4], const double b[4], double out[4]) {
  const double r[4] = {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
                       a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
                       a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
                       a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
  for (int i = 0; i < 4; ++i) out[i] = r[i];
}

inline void axisAngleQuaternion(double ax, double ay, double az, double angle, double q[4]) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az), s = std::sin(angle / 2) / n;
  q[0] = std::cos(angle / 2);
  q[1] = ax * s;
  q[2] = ay * s;
  q[3] = az * s;
}

// A camera `distance` widths from the target centre on the side the picture
// faces (z > 0), its view direction tilted by `tiltDegrees` about the axis
// (cos a, sin a, 0) of the target plane, looking at the target point
// (lookX, lookY, 0), with the image rows running down the picture.
inline TruePose lookAtPose(double distance, double tiltDegrees, double axisDegrees,
                           double lookX = 0, double lookY = 0) {
  const double a = axisDegrees * M_PI / 180.0, t = tiltDegrees * M_PI / 180.0;
  // Facing the picture: camera x = target x, camera y = -target y, camera z = -target z.
  double facing[4] = {0, 1, 0, 0};
  double tilt[4];
  axisAngleQuaternion(std::cos(a), std::sin(a), 0, t, tilt);
  TruePose p;
  // R = R(facing) R(tilt)^-1: the camera turned with the tilt about the target.
  const double tiltInverse[4] = {tilt[0], -tilt[1], -tilt[2], -tilt[3]};
  multiplyQuaternions(facing, tiltInverse, p.q);
  double R[9];
  quaternionMatrix(p.q, R);
  // The optical axis in target coordinates is the third row of R.
  for (int i = 0; i < 3; ++i) p.C[i] = -distance * R[6 + i];
  p.C[0] += lookX;
  p.C[1] += lookY;
  return p;
}

// The model-pixel to frame-pixel homography of a W x H picture (row order,
// h8 = 1).
inline void trueHomography(const TrackingCamera& cam, const TruePose& p, int32_t W, int32_t H,
                           double out[9]) {
  double R[9];
  quaternionMatrix(p.q, R);
  const double t[3] = {-(R[0] * p.C[0] + R[1] * p.C[1] + R[2] * p.C[2]),
                       -(R[3] * p.C[0] + R[4] * p.C[1] + R[5] * p.C[2]),
                       -(R[6] * p.C[0] + R[7] * p.C[1] + R[8] * p.C[2])};
  // Columns r1, r2, t map (X, Y, 1); A maps model pixels to (X, Y, 1).
  const double M[9] = {R[0], R[1], t[0], R[3], R[4], t[1], R[6], R[7], t[2]};
  const double A[9] = {1.0 / W, 0, -0.5 * W / W, 0, -1.0 / W, 0.5 * H / W, 0, 0, 1};
  double MA[9], KMA[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      MA[3 * r + c] = 0;
      for (int k = 0; k < 3; ++k) MA[3 * r + c] += M[3 * r + k] * A[3 * k + c];
    }
  const vizar::PaddedMatrix3& K = cam.K.K;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      KMA[3 * r + c] = 0;
      for (int k = 0; k < 3; ++k) KMA[3 * r + c] += K.at(r, k) * MA[3 * k + c];
    }
  for (int i = 0; i < 9; ++i) out[i] = KMA[i] / KMA[8];
}

// The picture seen under the pose on a static textured background: every
// frame pixel the mean of 2 x 2 bilinear samples, then gain, +-3 noise from
// crtRand (seeded with noiseSeed) and clamping.
inline Pixels renderTrackingFrame(const TrackingCamera& cam, const TruePose& p, const Pixels& model,
                                  int32_t W, int32_t H, const Pixels& background, double gain,
                                  uint32_t noiseSeed) {
  double Hm[9];
  trueHomography(cam, p, W, H, Hm);
  const Warp w{{Hm[0], Hm[1], Hm[2], Hm[3], Hm[4], Hm[5], Hm[6], Hm[7], Hm[8]}};
  const double* m = w.h;
  const double inv[9] = {
      m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
      m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
      m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  Pixels frame(static_cast<size_t>(cam.width) * cam.height);
  platform::crtSrand(noiseSeed);
  for (int32_t y = 0; y < cam.height; ++y) {
    for (int32_t x = 0; x < cam.width; ++x) {
      const double bg = background[static_cast<size_t>(y) * cam.width + x];
      double sum = 0;
      for (int s = 0; s < 4; ++s) {
        const double fx = x + ((s & 1) ? 0.25 : -0.25), fy = y + ((s & 2) ? 0.25 : -0.25);
        const double d = inv[6] * fx + inv[7] * fy + inv[8];
        const double sx = (inv[0] * fx + inv[1] * fy + inv[2]) / d;
        const double sy = (inv[3] * fx + inv[4] * fy + inv[5]) / d;
        if (d > 0 && sx >= 0 && sy >= 0 && sx < W - 1 && sy < H - 1) {
          const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
          const double ax = sx - x0, ay = sy - y0;
          const uint8_t* q = &model[static_cast<size_t>(y0) * W + x0];
          sum += (1 - ay) * ((1 - ax) * q[0] + ax * q[1]) + ay * ((1 - ax) * q[W] + ax * q[W + 1]);
        } else {
          sum += bg;
        }
      }
      int v = static_cast<int>(std::lround(gain * sum / 4));
      v += static_cast<int>(platform::crtRand() % 7) - 3;
      frame[static_cast<size_t>(y) * cam.width + x] =
          static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  return frame;
}

// Root mean square distance between the four picture corners mapped by a
// (float, row order) and by the true homography b.
inline double cornerRms(const float a[9], const double b[9], int32_t W, int32_t H) {
  const double corners[4][2] = {{0, 0}, {double(W), 0}, {double(W), double(H)}, {0, double(H)}};
  double sum = 0;
  for (const auto& c : corners) {
    const double wa = a[6] * c[0] + a[7] * c[1] + a[8], wb = b[6] * c[0] + b[7] * c[1] + b[8];
    const double dx =
        (a[0] * c[0] + a[1] * c[1] + a[2]) / wa - (b[0] * c[0] + b[1] * c[1] + b[2]) / wb;
    const double dy =
        (a[3] * c[0] + a[4] * c[1] + a[5]) / wa - (b[3] * c[0] + b[4] * c[1] + b[5]) / wb;
    sum += dx * dx + dy * dy;
  }
  return std::sqrt(sum / 4);
}

// Angle in degrees between two orientations (either sign of a quaternion).
inline double quaternionAngleDegrees(const float a[4], const double b[4]) {
  double dot = 0, na = 0, nb = 0;
  for (int i = 0; i < 4; ++i) {
    dot += a[i] * b[i];
    na += double(a[i]) * a[i];
    nb += b[i] * b[i];
  }
  const double c = std::fabs(dot) / std::sqrt(na * nb);
  return 2.0 * std::acos(c > 1.0 ? 1.0 : c) * 180.0 / M_PI;
}

// |C - C_true| / |C_true|.
inline double centreErrorRelative(const float C[3], const TruePose& p) {
  double e = 0, d = 0;
  for (int i = 0; i < 3; ++i) {
    e += (C[i] - p.C[i]) * (C[i] - p.C[i]);
    d += p.C[i] * p.C[i];
  }
  return std::sqrt(e / d);
}

// |t - t_true| / |C_true| with t = -R(q) C: the error of the target's place
// in camera coordinates. Unlike the camera centre's, it does not take up the
// orientation's error times the distance.
inline double targetPlaceErrorRelative(const float C[3], const float q[4], const TruePose& p) {
  const double qd[4] = {q[0], q[1], q[2], q[3]};
  double R[9], Rt[9];
  quaternionMatrix(qd, R);
  quaternionMatrix(p.q, Rt);
  double e = 0, d = 0;
  for (int i = 0; i < 3; ++i) {
    const double t = R[3 * i] * C[0] + R[3 * i + 1] * C[1] + R[3 * i + 2] * C[2];
    const double tt = Rt[3 * i] * p.C[0] + Rt[3 * i + 1] * p.C[1] + Rt[3 * i + 2] * p.C[2];
    e += (t - tt) * (t - tt);
    d += p.C[i] * p.C[i];
  }
  return std::sqrt(e / d);
}

}  // namespace testing_support
