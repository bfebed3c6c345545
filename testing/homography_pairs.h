// Synthetic point pairs of a known homography for the homography estimators'
// tests and benchmarks: a 640 x 480 frame, optional noise and gross outliers.
#pragma once

#include <cmath>
#include <vector>

#include "testing/random_geometry.h"
#include "vizar/geometry/geometry_types.h"

namespace testing_support {

// A mild perspective homography of a 640 x 480 frame.
inline constexpr vizar::Homography kFrameHomography = {
    {1.1f, 0.05f, 20.0f, -0.03f, 0.95f, 10.0f, 1e-4f, -5e-5f, 1.0f}};

// H p, formed in double.
inline vizar::Point2f mapThrough(const vizar::Homography& H, vizar::Point2f p) {
  const double w = H.h[6] * double(p.x) + H.h[7] * double(p.y) + H.h[8];
  return {float((H.h[0] * double(p.x) + H.h[1] * double(p.y) + H.h[2]) / w),
          float((H.h[3] * double(p.x) + H.h[4] * double(p.y) + H.h[5]) / w)};
}

// Largest distance between the images of the corners of a 640 x 480 frame.
inline double cornerError(const vizar::Homography& A, const vizar::Homography& B) {
  const vizar::Point2f corners[4] = {{0, 0}, {640, 0}, {640, 480}, {0, 480}};
  double worst = 0.0;
  for (const vizar::Point2f& c : corners) {
    const vizar::Point2f a = mapThrough(A, c), b = mapThrough(B, c);
    worst = std::fmax(worst, std::hypot(double(a.x) - b.x, double(a.y) - b.y));
  }
  return worst;
}

struct PointPairs {
  std::vector<vizar::Point2f> src, dst;
  std::vector<bool> outlier;
};

// Appends n pairs of H with sources uniform in the frame and destinations
// moved by up to noise per coordinate; a pair is an outlier, moved by 40 to
// 80 pixels in x and y, with probability outlierFraction.
inline void appendPairs(PointPairs* p, int n, const vizar::Homography& H, float outlierFraction,
                        float noise) {
  for (int i = 0; i < n; ++i) {
    const vizar::Point2f s = {randomUniform(0.0f, 640.0f), randomUniform(0.0f, 480.0f)};
    vizar::Point2f d = mapThrough(H, s);
    d.x += randomUniform(-noise, noise);
    d.y += randomUniform(-noise, noise);
    const bool out = randomUniform(0.0f, 1.0f) < outlierFraction;
    if (out) {
      d.x += randomUniform(40.0f, 80.0f) * (randomUniform(0.0f, 1.0f) < 0.5f ? 1.0f : -1.0f);
      d.y += randomUniform(40.0f, 80.0f) * (randomUniform(0.0f, 1.0f) < 0.5f ? 1.0f : -1.0f);
    }
    p->src.push_back(s);
    p->dst.push_back(d);
    p->outlier.push_back(out);
  }
}

inline PointPairs makePairs(int n, const vizar::Homography& H, float outlierFraction, float noise) {
  PointPairs p;
  appendPairs(&p, n, H, outlierFraction, noise);
  return p;
}

// kFrameHomography moved by several pixels at the corners.
inline vizar::Homography perturbedFrameHomography() {
  vizar::Homography H = kFrameHomography;
  H.h[2] += 6.0f;
  H.h[5] -= 4.0f;
  H.h[0] *= 1.02f;
  H.h[6] += 2e-5f;
  return H;
}

}  // namespace testing_support
