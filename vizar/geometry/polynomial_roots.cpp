#include "vizar/geometry/polynomial_roots.h"

#include <cmath>

#include "platform/crt_math.h"

namespace vizar {

namespace {

constexpr float kThird = 1.0f / 3.0f;
// Primitive cube roots of unity and their conjugates.
const ComplexF kOmega[3] = {ComplexF(1.0f, 0.0f), ComplexF(-0.5f, 0.866025403784f),
                            ComplexF(-0.5f, -0.866025403784f)};

bool allFinite(const float* c, int count) {
  for (int k = 0; k < count; ++k) {
    if (platform::crtIsNanf(c[k]) || platform::crtIsInff(c[k])) return false;
  }
  return true;
}

// Square root of a real value as a complex number (imaginary for negatives).
ComplexF sqrtOfReal(float v) {
  if (v > 0.0f) return ComplexF(std::sqrt(v), 0.0f);
  return ComplexF(0.0f, std::sqrt(-v));
}

}  // namespace

ComplexF principalCubeRoot(ComplexF w) {
  if (w.real() == 0.0f && w.imag() == 0.0f) return ComplexF(0.0f, 0.0f);
  if (w.imag() == 0.0f && w.real() > 0.0f) return ComplexF(std::pow(w.real(), kThird), 0.0f);
  // clogf takes the principal argument and forms the modulus without overflow.
  return std::exp(std::log(w) / 3.0f);
}

bool solveCubic(const float c[4], ComplexF roots[3]) {
  if (c[0] == 0.0f || !allFinite(c, 4)) return false;
  const float B = c[2] / c[3];
  const float Cc = c[1] / c[3];
  const float D = c[0] / c[3];
  const float p = (3.0f * Cc - B * B) / 3.0f;
  const float q = (2.0f * B * B * B - 9.0f * B * Cc + 27.0f * D) / 27.0f;

  ComplexF w;
  if (q == 0.0f) {
    // t^3 + p t: with q = 0 the discriminant form below degenerates to w = 0
    // and would lose the roots 0 and +-sqrt(-p); take w = sqrt(p^3 / 27).
    w = sqrtOfReal(p * p * p / 27.0f);
  } else {
    const float r = p / q;
    const float delta = 1.0f + (4.0f / 27.0f) * p * r * r;
    if (delta > 0.0f) {
      w = ComplexF(-q / 2.0f + (q / 2.0f) * std::sqrt(delta), 0.0f);
    } else {
      w = ComplexF(-q / 2.0f, (q / 2.0f) * std::sqrt(-delta));
    }
  }
  const ComplexF u = principalCubeRoot(w);

  ComplexF t[3];
  if (u.real() != 0.0f) {
    for (int k = 0; k < 3; ++k) {
      t[k] = kOmega[k] * u - (p * std::conj(kOmega[k])) / (3.0f * u);
    }
  } else {
    // w = 0 means p = 0 (up to rounding): t^3 = -q, whose roots are the real
    // cube root of -q times each cube root of unity.
    const float root = q > 0.0f ? -std::pow(q, kThird) : std::pow(-q, kThird);
    for (int k = 0; k < 3; ++k) t[k] = kOmega[k] * root;
  }
  for (int k = 0; k < 3; ++k) roots[k] = ComplexF(t[k].real() - B / 3.0f, t[k].imag());
  return true;
}

bool solveQuadratic(const float c[3], ComplexF roots[2]) {
  if (c[0] == 0.0f || !allFinite(c, 3)) return false;
  const float b = c[1] / c[2];
  const float cc = c[0] / c[2];
  const float delta = b * b - 4.0f * cc;
  const ComplexF s = sqrtOfReal(delta);
  roots[0] = ComplexF((s.real() - b) / 2.0f, s.imag() / 2.0f);
  roots[1] = ComplexF((-b - s.real()) / 2.0f, -s.imag() / 2.0f);
  return true;
}

bool solveQuartic(const float c[5], ComplexF roots[4]) {
  if (!allFinite(c, 5)) return false;
  const float s = 1.0f / c[4];
  const float a3 = c[3] * s;
  const float a2 = c[2] * s;
  const float a1 = c[1] * s;
  const float a0 = c[0] * s;
  const float a3Sq = a3 * a3;
  // Depressed quartic y^4 + alpha y^2 + beta y + gamma with x = y - a3/4.
  const float alpha = a2 - 3.0f * a3Sq / 8.0f;
  const float beta = a1 + a3Sq * a3 / 8.0f - a3 * a2 / 2.0f;
  const float gamma = a0 + a2 * a3Sq / 16.0f - 3.0f * a3Sq * a3Sq / 256.0f - a1 * a3 / 4.0f;
  const float shift = -a3 / 4.0f;

  if (beta == 0.0f) {
    const ComplexF d = sqrtOfReal(alpha * alpha - 4.0f * gamma);
    const ComplexF r1 = std::sqrt((d - alpha) / 2.0f);
    const ComplexF r2 = std::sqrt((-alpha - d) / 2.0f);
    roots[0] = shift + r1;
    roots[1] = shift + r2;
    roots[2] = shift - r1;
    roots[3] = shift - r2;
    return true;
  }

  const float resolvent[4] = {alpha * alpha * alpha / 2.0f - alpha * gamma / 2.0f - beta * beta / 8.0f,
                              2.0f * alpha * alpha - gamma, 5.0f * alpha / 2.0f, 1.0f};
  ComplexF y[3];
  if (!solveCubic(resolvent, y)) return false;
  const ComplexF W = std::sqrt(alpha + 2.0f * y[0]);
  if (W.real() == 0.0f && W.imag() == 0.0f) return false;
  const ComplexF betaOverW = (2.0f * beta) / W;
  const ComplexF base = 3.0f * alpha + 2.0f * y[0];
  const ComplexF S1 = std::sqrt(-(base + betaOverW));
  const ComplexF S2 = std::sqrt(-(base - betaOverW));
  roots[0] = shift + (W + S1) / 2.0f;
  roots[1] = shift + (W - S1) / 2.0f;
  roots[2] = shift - (W + S2) / 2.0f;
  roots[3] = shift - (W - S2) / 2.0f;
  return true;
}

}  // namespace vizar
