// Seeded random values for geometry tests, drawn from the C-runtime layer's
// generator so that every run sees the same synthetic cameras and points.
#pragma once

#include <cmath>

#include "platform/crt_random.h"

namespace testing_support {

// Uniform in [lo, hi).
inline float randomUniform(float lo, float hi) {
  return lo + (hi - lo) * (static_cast<float>(platform::crtRand()) * (1.0f / 1073741824.0f));
}

// A unit quaternion (w, x, y, z), uniform over rotations (Shoemake's method).
inline void randomUnitQuaternion(float q[4]) {
  const double u1 = platform::crtRand() / 1073741824.0;
  const double u2 = platform::crtRand() / 1073741824.0 * 2.0 * M_PI;
  const double u3 = platform::crtRand() / 1073741824.0 * 2.0 * M_PI;
  const double a = std::sqrt(1.0 - u1), b = std::sqrt(u1);
  q[0] = static_cast<float>(a * std::sin(u2));
  q[1] = static_cast<float>(a * std::cos(u2));
  q[2] = static_cast<float>(b * std::sin(u3));
  q[3] = static_cast<float>(b * std::cos(u3));
}

}  // namespace testing_support
