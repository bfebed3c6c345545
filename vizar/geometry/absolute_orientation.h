// The rotation that best carries three points onto three others, as the
// eigenvector of the smallest eigenvalue of a 4 x 4 normal matrix (Jacobi).
#pragma once

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/quaternion.h"

namespace vizar {

// q with b_k = R(q) a_k for exact data; its sign is as the eigen solver leaves
// it. B (12 x 4) and M (4 x 4) must have these shapes; Bt and V are resized.
// False on wrong shapes, a failed allocation or when the solver fails.
bool absoluteOrientation3Points(const float a0[3], const float a1[3], const float a2[3],
                                const float b0[3], const float b1[3], const float b2[3],
                                Quaternion* q, RowMatrix* B, RowMatrix* Bt, RowMatrix* V,
                                RowMatrix* M);

// The same with the points in vectors of (at least) three floats.
bool absoluteOrientation3Scratch(const FloatVector* a0, const FloatVector* a1,
                                 const FloatVector* a2, const FloatVector* b0,
                                 const FloatVector* b1, const FloatVector* b2, Quaternion* q,
                                 RowMatrix* B, RowMatrix* Bt, RowMatrix* V, RowMatrix* M);

// The same with scratch matrices of its own.
bool absoluteOrientation3(const FloatVector* a0, const FloatVector* a1, const FloatVector* a2,
                          const FloatVector* b0, const FloatVector* b1, const FloatVector* b2,
                          Quaternion* q);

}  // namespace vizar
