// Thin drivers over LAPACK: full SVD, symmetric indefinite solve and the
// eigen-decomposition of a symmetric 4 x 4 matrix. Every argument is checked
// before LAPACK sees it, and any non-zero INFO is reported as false.
#pragma once

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/lapack.h"

namespace vizar {

// LAPACK's minimum work length of sgesvd for an m x n matrix, or -1 when m or
// n is below 1 or the length does not fit LapackInt.
LapackInt svdWorkSize(LapackInt m, LapackInt n);

// Full SVD of the column-order m x n matrix a (destroyed): u receives the m x m
// left factor, vt the n x n transposed right factor (both column order), s the
// min(m, n) singular values in descending order. work holds svdWorkSize(m, n)
// floats or is null (then a zero-filled block is taken from the hooks).
bool computeSvd(float* a, LapackInt m, LapackInt n, float* u, float* vt, float* s, float* work);

// computeSvd without the left factor (JOBU = "N"), for callers that read only
// the right singular vectors and the values: for a tall system it costs a
// fraction of the full decomposition. The work length is the same.
bool computeSvdRightVectors(float* a, LapackInt m, LapackInt n, float* vt, float* s, float* work);

// Solves A X' = B for symmetric n x n A (only the entries on and below the
// diagonal are read) and n x nrhs B. X becomes nrhs x n, row i the solution of
// column i of B. Acopy is scratch (overwritten by the factorisation); ipiv holds
// n entries or is null. False for B without n rows, for a singular A, on a
// failed allocation or when LAPACK rejects an argument.
bool solveSymmetric(const RowMatrix* A, const RowMatrix* B, RowMatrix* X, RowMatrix* Acopy,
                    LapackInt* ipiv);

// Eigen-decomposition of the symmetric 4 x 4 a (only a[4c + r] with r <= c are
// read): w receives the eigenvalues ascending, a[4k .. 4k+3] the unit
// eigenvector of w[k]. Allocates nothing.
bool eigenSymmetric4(float a[16], float w[4]);

}  // namespace vizar
