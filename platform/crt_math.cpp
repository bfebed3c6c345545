/*
 * Maps the runtime's quadrant and selector arguments onto the standard math functions.
 */
#include "platform/crt_math.h"

#include <cmath>

namespace platform {

float crtSinCosf(float x, int quadrant) {
  // Masking also handles negative offsets: -1 & 3 is 3, which gives minus cosine.
  switch (quadrant & 3) {
    case 0: return std::sin(x);
    case 1: return std::cos(x);
    case 2: return -std::sin(x);
    default: return -std::cos(x);
  }
}

// Any selector other than 1 means the natural logarithm.
float crtLogf(float x, int selector) { return selector == 1 ? std::log10(x) : std::log(x); }

double crtLog(double x, int selector) { return selector == 1 ? std::log10(x) : std::log(x); }

// The predicates return exactly 1 or 0.
int crtIsNanf(float x) { return std::isnan(x) ? 1 : 0; }
int crtIsNan(double x) { return std::isnan(x) ? 1 : 0; }
int crtIsInff(float x) { return std::isinf(x) ? 1 : 0; }
int crtFpClassifyf(float x) { return std::fpclassify(x); }

}  // namespace platform
