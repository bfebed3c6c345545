// Closed-form roots of real polynomials of degree two to four, in complex
// single precision: Ferrari for the quartic, Cardano for the cubic.
//
// Coefficients are ascending: c[k] multiplies x^k, the leading one is last.
// On failure a finder returns false and writes no roots.
#pragma once

#include <complex>

namespace vizar {

// {re, im}: the layout of a C single-precision complex number.
using ComplexF = std::complex<float>;
static_assert(sizeof(ComplexF) == 8);

// c[4] x^4 + ... + c[0]. False when any coefficient is infinite or NaN, or
// when the resolvent cubic has no usable root. Roots in the order
// -a/4 + (W + S1)/2, -a/4 + (W - S1)/2, -a/4 - (W + S2)/2, -a/4 - (W - S2)/2
// (a biquadratic gives +r1, +r2, -r1, -r2).
bool solveQuartic(const float c[5], ComplexF roots[4]);

// c[3] x^3 + ... + c[0], c[3] != 0. False when c[0] is exactly 0 or any
// coefficient is infinite or NaN.
bool solveCubic(const float c[4], ComplexF roots[3]);

// c[2] x^2 + c[1] x + c[0], c[2] != 0. False when c[0] is exactly 0 or any
// coefficient is infinite or NaN.
bool solveQuadratic(const float c[3], ComplexF roots[2]);

// The principal cube root: 0 for 0, the real root for a positive real w,
// otherwise exp(log(w) / 3).
ComplexF principalCubeRoot(ComplexF w);

}  // namespace vizar
