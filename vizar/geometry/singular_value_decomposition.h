// Our own single-precision singular value decomposition (Golub-Reinsch), for
// code that must not depend on LAPACK. Singular values are not sorted;
// singular vectors are the columns of U and V.
#pragma once

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"

namespace vizar {

// A (m x n) = U diag(w) V^T with U resized to max(m, n) x n (A copied in, zero
// rows below m), V n x n and w n values. False when a value does not converge
// in 30 passes or on a failed allocation.
bool singularValueDecomposition(const RowMatrix* A, RowMatrix* U, FloatVector* w, RowMatrix* V);

// The decomposition of U itself: U is replaced by its left singular vectors.
bool svdInPlace(RowMatrix* U, FloatVector* w, RowMatrix* V);

// sqrt(a^2 + b^2) without overflow or destructive underflow.
float pythag(float a, float b);

}  // namespace vizar
