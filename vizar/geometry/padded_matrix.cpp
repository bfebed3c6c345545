/*
 * Both functions build the result in a local matrix and copy its nine entries out last, so an
 * input that is also out is read in full before it changes. The padding floats of out are not
 * written.
 */
#include "vizar/geometry/padded_matrix.h"

namespace vizar {

void multiplyPaddedMatrix3(PaddedMatrix3* out, const PaddedMatrix3* A, const PaddedMatrix3* B) {
  PaddedMatrix3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.at(i, j) = A->at(i, 0) * B->at(0, j) + A->at(i, 1) * B->at(1, j) + A->at(i, 2) * B->at(2, j);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out->at(i, j) = r.at(i, j);
}

void transposePaddedMatrix3(PaddedMatrix3* out, const PaddedMatrix3* A) {
  PaddedMatrix3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.at(i, j) = A->at(j, i);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out->at(i, j) = r.at(i, j);
}

}  // namespace vizar
