// Closed-form first derivatives of rotations: axis rotation matrices by their
// angle, R(q) by each component of q (and R(q)^T), axis rotation quaternions by
// their angle, and orientations composed from Euler angles.
//
// With C = 0.5 cos(theta/2) and S = 0.5 sin(theta/2), d r(axis, theta)/d theta
// = (-S, C axis) for a unit axis. Component index k selects w, x, y, z.
#pragma once

#include <cstdint>

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/geometry/quaternion.h"

namespace vizar {

// M must already be 3 x 3; its elements are cleared and then written.
void rotationXDerivative(RowMatrix* M, float theta);
void rotationYDerivative(RowMatrix* M, float theta);
void rotationZDerivative(RowMatrix* M, float theta);

// d R(q) / d component (M resized to 3 x 3; unchanged when it cannot be).
void rotationDerivativeW(RowMatrix* M, const Quaternion* q);
void rotationDerivativeX(RowMatrix* M, const Quaternion* q);
void rotationDerivativeY(RowMatrix* M, const Quaternion* q);
void rotationDerivativeZ(RowMatrix* M, const Quaternion* q);
void paddedRotationDerivativeW(PaddedMatrix3* M, const Quaternion* q);
void paddedRotationDerivativeX(PaddedMatrix3* M, const Quaternion* q);
void paddedRotationDerivativeY(PaddedMatrix3* M, const Quaternion* q);
void paddedRotationDerivativeZ(PaddedMatrix3* M, const Quaternion* q);
// k > 3 does nothing.
void rotationDerivative(uint32_t k, RowMatrix* M, const Quaternion* q);
void paddedRotationDerivative(uint32_t k, PaddedMatrix3* M, const Quaternion* q);

// The transposes. The RowMatrix forms return false only when M cannot be
// resized. The indexed forms with k > 3 write no derivative but still
// transpose what M holds.
bool transposedRotationDerivativeW(RowMatrix* M, const Quaternion* q);
bool transposedRotationDerivativeX(RowMatrix* M, const Quaternion* q);
bool transposedRotationDerivativeY(RowMatrix* M, const Quaternion* q);
bool transposedRotationDerivativeZ(RowMatrix* M, const Quaternion* q);
void paddedTransposedRotationDerivativeW(PaddedMatrix3* M, const Quaternion* q);
void paddedTransposedRotationDerivativeX(PaddedMatrix3* M, const Quaternion* q);
void paddedTransposedRotationDerivativeY(PaddedMatrix3* M, const Quaternion* q);
void paddedTransposedRotationDerivativeZ(PaddedMatrix3* M, const Quaternion* q);
bool transposedRotationDerivative(uint32_t k, RowMatrix* M, const Quaternion* q);
void paddedTransposedRotationDerivative(uint32_t k, PaddedMatrix3* M, const Quaternion* q);

// out = 0.5 r(axis, theta) (x) e_k (first four elements); k > 3 writes nothing.
void halfRotationTimesBasis(uint32_t k, Quaternion* out, const float axis[3], float theta);
void halfRotationTimesBasis0(Quaternion* out, const float axis[3], float theta);
void halfRotationTimesBasis1(Quaternion* out, const float axis[3], float theta);
void halfRotationTimesBasis2(Quaternion* out, const float axis[3], float theta);
void halfRotationTimesBasis3(Quaternion* out, const float axis[3], float theta);

// q = (-S, C axis) (x) q: d/d theta of r(axis, theta) (x) q for a unit axis.
void applyRotationDerivative(Quaternion* q, const float axis[3], float theta);

// Partial derivatives of rx(alpha) ry(beta) rz(gamma) q, written back into q.
void eulerPartialX(Quaternion* q, const float angles[3]);
void eulerPartialY(Quaternion* q, const float angles[3]);
void eulerPartialZ(Quaternion* q, const float angles[3]);
// Axis index 0, 1 or 2; any other index does nothing.
void eulerPartial(int32_t axis, Quaternion* q, const float angles[3]);

}  // namespace vizar
