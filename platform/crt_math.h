// The C runtime's single- and double-precision entry points that the libraries
// call by their runtime names. Thin wrappers over the host's libm.
#pragma once

namespace platform {

// Sine of x for quadrant offset 0, cosine for 1 (other offsets advance by a
// quarter turn each, as the runtime's shared sin/cos kernel does).
float crtSinCosf(float x, int quadrant);

// Natural logarithm for selector 0; selector 1 gives the base-10 logarithm.
float crtLogf(float x, int selector);
double crtLog(double x, int selector);

int crtIsNanf(float x);
int crtIsNan(double x);
int crtIsInff(float x);
// Returns FP_NAN, FP_INFINITE, FP_ZERO, FP_SUBNORMAL or FP_NORMAL.
int crtFpClassifyf(float x);

}  // namespace platform
