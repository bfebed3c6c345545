#include "vizar/geometry/polynomial_roots.h"

#include <cmath>

#include "vizar/core/finite_values.h"

namespace vizar {

namespace {

// Primitive cube roots of unity and their conjugates.
const ComplexD kOmega[3] = {ComplexD(1.0, 0.0), ComplexD(-0.5, 0.86602540378443864676),
                            ComplexD(-0.5, -0.86602540378443864676)};

// Square root of a real value as a complex number (imaginary for negatives).
ComplexD sqrtOfReal(double v) {
  if (v > 0.0) return ComplexD(std::sqrt(v), 0.0);
  return ComplexD(0.0, std::sqrt(-v));
}

// The float entry points: checked as floats (so a float overflow in the
// caller is refused as before), solved in double, rounded back.
template <int Count, int Roots, typename Solver>
bool solveInDouble(const float* c, ComplexF* roots, Solver solver) {
  if (!allFinite(c, Count)) return false;
  double cd[Count];
  for (int k = 0; k < Count; ++k) cd[k] = c[k];
  ComplexD rd[Roots];
  if (!solver(cd, rd)) return false;
  for (int k = 0; k < Roots; ++k) {
    roots[k] = ComplexF(static_cast<float>(rd[k].real()), static_cast<float>(rd[k].imag()));
  }
  return true;
}

}  // namespace

ComplexD principalCubeRoot(ComplexD w) {
  if (w.real() == 0.0 && w.imag() == 0.0) return ComplexD(0.0, 0.0);
  if (w.imag() == 0.0 && w.real() > 0.0) return ComplexD(std::cbrt(w.real()), 0.0);
  // The complex logarithm takes the principal argument and forms the modulus
  // without overflow.
  return std::exp(std::log(w) / 3.0);
}

ComplexF principalCubeRoot(ComplexF w) {
  const ComplexD r = principalCubeRoot(ComplexD(w.real(), w.imag()));
  return ComplexF(static_cast<float>(r.real()), static_cast<float>(r.imag()));
}

bool solveCubic(const double c[4], ComplexD roots[3]) {
  if (c[0] == 0.0 || !allFinite(c, 4)) return false;
  const double B = c[2] / c[3];
  const double Cc = c[1] / c[3];
  const double D = c[0] / c[3];
  const double p = (3.0 * Cc - B * B) / 3.0;
  const double q = (2.0 * B * B * B - 9.0 * B * Cc + 27.0 * D) / 27.0;

  ComplexD w;
  if (q == 0.0) {
    // t^3 + p t: with q = 0 the discriminant form below degenerates to w = 0
    // and would lose the roots 0 and +-sqrt(-p); take w = sqrt(p^3 / 27).
    w = sqrtOfReal(p * p * p / 27.0);
  } else {
    const double r = p / q;
    const double delta = 1.0 + (4.0 / 27.0) * p * r * r;
    if (delta > 0.0) {
      // w is the root -q/2 (1 - sqrt(delta)) of w^2 + q w - p^3/27, which
      // cancels to noise when delta is near 1. Its companion -q/2 (1 +
      // sqrt(delta)) has no cancellation, and the product of the two is
      // -p^3/27, so w = (2/27) p^2 r / (1 + sqrt(delta)): the same root, and
      // so the same roots in the same order, with full precision.
      w = ComplexD((2.0 / 27.0) * p * p * r / (1.0 + std::sqrt(delta)), 0.0);
    } else {
      w = ComplexD(-q / 2.0, (q / 2.0) * std::sqrt(-delta));
    }
  }
  const ComplexD u = principalCubeRoot(w);

  ComplexD t[3];
  if (u.real() != 0.0) {
    for (int k = 0; k < 3; ++k) {
      t[k] = kOmega[k] * u - (p * std::conj(kOmega[k])) / (3.0 * u);
    }
  } else {
    // w = 0 means p = 0 (up to rounding): t^3 = -q, whose roots are the real
    // cube root of -q times each cube root of unity.
    const double root = std::cbrt(-q);
    for (int k = 0; k < 3; ++k) t[k] = kOmega[k] * root;
  }
  for (int k = 0; k < 3; ++k) roots[k] = ComplexD(t[k].real() - B / 3.0, t[k].imag());
  return true;
}

bool solveQuadratic(const double c[3], ComplexD roots[2]) {
  if (c[0] == 0.0 || !allFinite(c, 3)) return false;
  const double b = c[1] / c[2];
  const double cc = c[0] / c[2];
  const double delta = b * b - 4.0 * cc;
  const ComplexD s = sqrtOfReal(delta);
  roots[0] = ComplexD((s.real() - b) / 2.0, s.imag() / 2.0);
  roots[1] = ComplexD((-b - s.real()) / 2.0, -s.imag() / 2.0);
  return true;
}

bool solveQuartic(const double c[5], ComplexD roots[4]) {
  if (!allFinite(c, 5)) return false;
  const double s = 1.0 / c[4];
  const double a3 = c[3] * s;
  const double a2 = c[2] * s;
  const double a1 = c[1] * s;
  const double a0 = c[0] * s;
  const double a3Sq = a3 * a3;
  // Depressed quartic y^4 + alpha y^2 + beta y + gamma with x = y - a3/4.
  const double alpha = a2 - 3.0 * a3Sq / 8.0;
  const double beta = a1 + a3Sq * a3 / 8.0 - a3 * a2 / 2.0;
  const double gamma = a0 + a2 * a3Sq / 16.0 - 3.0 * a3Sq * a3Sq / 256.0 - a1 * a3 / 4.0;
  const double shift = -a3 / 4.0;

  if (beta == 0.0) {
    const ComplexD d = sqrtOfReal(alpha * alpha - 4.0 * gamma);
    const ComplexD r1 = std::sqrt((d - alpha) / 2.0);
    const ComplexD r2 = std::sqrt((-alpha - d) / 2.0);
    roots[0] = shift + r1;
    roots[1] = shift + r2;
    roots[2] = shift - r1;
    roots[3] = shift - r2;
    return true;
  }

  const double resolvent[4] = {alpha * alpha * alpha / 2.0 - alpha * gamma / 2.0 - beta * beta / 8.0,
                               2.0 * alpha * alpha - gamma, 5.0 * alpha / 2.0, 1.0};
  ComplexD y[3];
  if (!solveCubic(resolvent, y)) return false;
  // Any resolvent root gives the quartic's roots; the one farthest from
  // -alpha/2 keeps W, and so the division 2 beta / W, well conditioned.
  int best = 0;
  for (int k = 1; k < 3; ++k) {
    if (std::abs(alpha + 2.0 * y[k]) > std::abs(alpha + 2.0 * y[best])) best = k;
  }
  const ComplexD W = std::sqrt(alpha + 2.0 * y[best]);
  if (W.real() == 0.0 && W.imag() == 0.0) return false;
  const ComplexD betaOverW = (2.0 * beta) / W;
  const ComplexD base = 3.0 * alpha + 2.0 * y[best];
  const ComplexD S1 = std::sqrt(-(base + betaOverW));
  const ComplexD S2 = std::sqrt(-(base - betaOverW));
  roots[0] = shift + (W + S1) / 2.0;
  roots[1] = shift + (W - S1) / 2.0;
  roots[2] = shift - (W + S2) / 2.0;
  roots[3] = shift - (W - S2) / 2.0;
  return true;
}

bool solveQuartic(const float c[5], ComplexF roots[4]) {
  return solveInDouble<5, 4>(c, roots, [](const double* cd, ComplexD* r) { return solveQuartic(cd, r); });
}

bool solveCubic(const float c[4], ComplexF roots[3]) {
  return solveInDouble<4, 3>(c, roots, [](const double* cd, ComplexD* r) { return solveCubic(cd, r); });
}

bool solveQuadratic(const float c[3], ComplexF roots[2]) {
  return solveInDouble<3, 2>(c, roots,
                             [](const double* cd, ComplexD* r) { return solveQuadratic(cd, r); });
}

}  // namespace vizar
