// Eigen-decomposition of symmetric matrices by the cyclic Jacobi method with
// thresholds. Eigenvectors are the columns of V; eigenvalues are not sorted.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"

namespace vizar {

// Only the diagonal and the strictly upper triangle of A are read; the strictly
// upper triangle is destroyed (zero on success). b and z are work vectors of
// n floats (resized here) or null. False for a non-square A, when 49 sweeps do
// not converge, or when storage cannot be allocated.
bool jacobiEigen(RowMatrix* A, FloatVector* d, RowMatrix* V, FloatVector* b, FloatVector* z);
bool jacobiEigenWithCount(RowMatrix* A, FloatVector* d, RowMatrix* V, int32_t* rotations,
                          FloatVector* b, FloatVector* z);

// v = the diagonal of the square, non-empty A.
bool extractDiagonal(const RowMatrix* A, FloatVector* v);

}  // namespace vizar
