// Closed-form roots of real polynomials of degree two to four: Ferrari for the
// quartic, Cardano for the cubic. The arithmetic is double precision: in single
// precision the quartic's resolvent loses enough digits that the three-point
// pose picks wrong roots on exact data. The single-precision entry points take
// float coefficients and give float roots, computed in double.
//
// Coefficients are ascending: c[k] multiplies x^k, the leading one is last.
// On failure a finder returns false and writes no roots.
#pragma once

#include <complex>

namespace vizar {

// {re, im}: the layout of a C single-precision complex number.
using ComplexF = std::complex<float>;
static_assert(sizeof(ComplexF) == 8);
using ComplexD = std::complex<double>;

// c[4] x^4 + ... + c[0]. False when any coefficient is infinite or NaN, or
// when the resolvent cubic has no usable root. Roots in the order
// -a/4 + (W + S1)/2, -a/4 + (W - S1)/2, -a/4 - (W + S2)/2, -a/4 - (W - S2)/2
// (a biquadratic gives +r1, +r2, -r1, -r2), where W = sqrt(alpha + 2y) for the
// resolvent root y that makes |alpha + 2y| largest: every root gives the same
// quartic roots in exact arithmetic, and the largest keeps W away from 0.
bool solveQuartic(const float c[5], ComplexF roots[4]);
bool solveQuartic(const double c[5], ComplexD roots[4]);

// c[3] x^3 + ... + c[0], c[3] != 0. False when c[0] is exactly 0 or any
// coefficient is infinite or NaN.
bool solveCubic(const float c[4], ComplexF roots[3]);
bool solveCubic(const double c[4], ComplexD roots[3]);

// c[2] x^2 + c[1] x + c[0], c[2] != 0. False when c[0] is exactly 0 or any
// coefficient is infinite or NaN.
bool solveQuadratic(const float c[3], ComplexF roots[2]);
bool solveQuadratic(const double c[3], ComplexD roots[2]);

// The principal cube root: 0 for 0, the real root for a positive real w,
// otherwise exp(log(w) / 3).
ComplexF principalCubeRoot(ComplexF w);
ComplexD principalCubeRoot(ComplexD w);

}  // namespace vizar
