// Products of the padded 3 x 3 matrices (rows of four floats) shared by the
// homography, projection and pose code: one definition of each, so every
// caller sums in the same order.
#pragma once

#include "vizar/geometry/geometry_types.h"

namespace vizar {

// a0 b0 + a1 b1 + a2 b2, summed left to right.
inline float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// out = A B, each entry summed as dot3 of a row and a column; out may alias A
// or B.
void multiplyPaddedMatrix3(PaddedMatrix3* out, const PaddedMatrix3* A, const PaddedMatrix3* B);

// out = A^T; out may alias A.
void transposePaddedMatrix3(PaddedMatrix3* out, const PaddedMatrix3* A);

}  // namespace vizar
