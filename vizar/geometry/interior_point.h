// Least-absolute-deviations fit: x minimising sum_i |(A x - b)_i|, solved as
// the linear programme min sum u subject to -u <= A x - b <= u by a primal
// affine-scaling interior-point iteration.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/lapack.h"

namespace vizar {

// Every vector and matrix of one solve, so that repeated solves of the same
// size allocate nothing. Each member is a heap object of the hooks.
struct InteriorPointWorkspace {
  uint32_t rows;            // m given at creation
  uint32_t cols;            // n given at creation
  FloatVector* x;           // n: current iterate
  FloatVector* u;           // m: bounds above the absolute residuals
  FloatVector* p;           // m: slack u + (A x - b)
  FloatVector* q;           // m: slack u - (A x - b)
  FloatVector* w;           // m: p^2 q^2 / (p^2 + q^2)
  RowMatrix* g;             // m x 1: (q^2 - p^2) / (q^2 + p^2)
  RowMatrix* scaledA;       // m x n: row i of A times 4 / (p_i^2 + q_i^2)
  RowMatrix* normal;        // n x n: A^T diag(c) A
  RowMatrix* rhs;           // n x 1: A^T g
  RowMatrix* solution;      // 1 x n
  RowMatrix* normalCopy;    // n x n: factorisation scratch
  LapackInt* pivots;        // counted block of at least n entries
  FloatVector* dx;          // n
  FloatVector* adx;         // m: A dx
  FloatVector* du;          // m
  FloatVector* dp;          // m
  FloatVector* dq;          // m
  RowMatrix* transposedA;   // n x m
};

// False, *ws null and nothing left allocated, when any member cannot be
// allocated.
bool createInteriorPointWorkspace(InteriorPointWorkspace** ws, uint32_t m, uint32_t n);
// Gives the vectors and matrices the shapes for (m, n) and grows the pivot
// block when n exceeds it; rows and cols keep their creation values. A failed
// allocation shows as a member of the wrong shape, which the solver refuses.
void resizeInteriorPointWorkspace(InteriorPointWorkspace* ws, uint32_t m, uint32_t n);
// Null is ignored.
void destroyInteriorPointWorkspace(InteriorPointWorkspace* ws);
// rows >= m and cols >= n, as signed 32-bit values.
bool interiorPointWorkspaceFits(const InteriorPointWorkspace* ws, int32_t m, int32_t n);

// Runs at most maxIterations steps from x0 (n values) or from zero when x0 is
// null. ws may be null (a workspace lives for the call). True with x resized
// to n and holding the iterate; false, x untouched, when a system in one of
// the first four steps cannot be solved, when an input is not finite, when a
// start residual is too large for a strictly feasible start (2^24 and above,
// where |r| + 1 rounds back to |r|), when the result is not finite, or on a
// failed allocation. maxIterations 0 gives the start point.
bool solveInteriorPoint(const RowMatrix* A, const FloatVector* b, const FloatVector* x0,
                        FloatVector* x, uint32_t maxIterations, InteriorPointWorkspace* ws);

}  // namespace vizar
