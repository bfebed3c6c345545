// Products of contiguous row-major float matrices (element (i, j) of an r x c
// operand at i * c + j), small matrix predicates and a diagonal update.
//
// Every float product variant fixes its summation order, so results are
// reproducible bit for bit; the tiled and SIMD forms equal their plain loops.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"

namespace vizar {

// c = a b (a m x k, b k x n, c m x n). Each element is 0 + a[i][0] b[0][j] +
// a[i][1] b[1][j] + ... in increasing inner index, computed in 32-cube tiles with
// four columns per register group. c is cleared first.
void multiplyMatrices(const float* a, const float* b, float* c, int32_t m, int32_t k, int32_t n);

// c = a b^T (b given as n x k): four lane sums over the first 4 floor(k/4)
// terms, added as ((s0 + s1) + s2) + s3, then the remaining terms in order.
void multiplyMatricesTransposed(const float* a, const float* b, float* c, int32_t m, int32_t k,
                                int32_t n);

// c = a b with each group of four columns summed from 0 over the whole inner
// index (c is neither cleared nor read).
void multiplyMatricesUntiled(const float* a, const float* b, float* c, int32_t m, int32_t k,
                             int32_t n);
// c cleared, then c[i][j] += a[i][t] b[t][j] for i, j, t increasing: the oracle.
void multiplyMatricesNaive(const float* a, const float* b, float* c, int32_t m, int32_t k,
                           int32_t n);
// c cleared; 128-cube blocks, per element and inner block a partial sum from 0
// that is then added to c (c[i][j] = partial + c[i][j]).
void multiplyMatricesBlocked(const float* a, const float* b, float* c, int32_t m, int32_t k,
                             int32_t n);
// The naive product on doubles.
void multiplyMatricesDouble(const double* a, const double* b, double* c, int32_t m, int32_t k,
                            int32_t n);
// c = a b^T with each dot product summed from 0 in increasing order.
void multiplyMatricesTransposedNaive(const float* a, const float* b, float* c, int32_t m,
                                     int32_t k, int32_t n);

// A = A B. False, A unchanged, when A's columns differ from B's rows or when
// the temporary or the resized A cannot be allocated.
bool multiplyMatrixInPlace(RowMatrix* A, const RowMatrix* B);

// M[i][i] += v[i] for i < size of v. False, M unchanged, when M is not square
// or has fewer rows than v has elements.
bool addToDiagonal(RowMatrix* M, const FloatVector* v);

// True when some element is strictly greater than *threshold (NaN never is).
bool anyElementGreater(const RowMatrix* M, const float* threshold);
bool anyElementGreaterThanOne(const RowMatrix& M);

}  // namespace vizar
