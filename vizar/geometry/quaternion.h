// Quaternions (w, x, y, z), scalar first, with the Hamilton product, and the
// conversions between the rotation forms the library uses. No operation
// normalises a quaternion's length: inputs are unit quaternions.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"

namespace vizar {

using Quaternion = SmallFloatVector;

// Sixteen floats in row order: a rotation in the upper-left block, zero
// translation, last row (0, 0, 0, 1).
struct HomogeneousMatrix4 {
  float m[16];
};

// out = a (x) b on raw quaternions; out may alias a or b.
void hamiltonProduct(const float a[4], const float b[4], float out[4]);

// The nine elements of R(q), row-major.
void quaternionRotationElements(const float q[4], float r[9]);

// The fraction *t of the way from a to b along the shorter rotation that
// carries a into b. t = 1 gives (b a*) a and t = 2 gives (b a*)(b a*) a exactly.
Quaternion interpolateQuaternion(const Quaternion* a, const Quaternion* b, const float* t);

// The quaternion of the nearest rotation to R (sign as the eigen solver leaves
// it), written into q's first four elements. False when the solver fails or
// its eigenvector is not finite.
bool rotationToQuaternion(Quaternion* q, const PaddedMatrix3* R);
bool rowMatrixToQuaternion(Quaternion* q, const RowMatrix* R);

void slerpQuaternion(Quaternion* out, const Quaternion* a, const Quaternion* b, const double* t);

// Angle in [0, pi] between two orientations.
float quaternionAngle(const Quaternion* a, const Quaternion* b);
// 2 acos(a . b) folded into [0, pi] (the dot product clamped to [-1, 1]).
float quaternionAngleFolded(const Quaternion* a, const Quaternion* b);
// b (x) a*.
Quaternion quaternionDifference(const Quaternion* a, const Quaternion* b);

Quaternion axisAngleToQuaternion(const float axis[3], const float* angle);
void quaternionToAxisAngle(const Quaternion* q, float axis[3], float* angle);

// q = r(axis, angle) (x) q, q resized to 4. False when q cannot hold four floats.
bool rotateQuaternionAboutAxis(Quaternion* q, const float axis[3], float angle);
// q = rx(alpha) (x) ry(beta) (x) rz(gamma) (x) q.
bool rotateQuaternionByEuler(Quaternion* q, float alpha, float beta, float gamma);
bool rotateQuaternionByEulerArray(Quaternion* q, const float angles[3]);

// Euler angles of R = Rx(alpha) Ry(beta) Rz(gamma), beta in [-pi/2, pi/2].
void rotationToEulerXYZ(const RowMatrix* R, float* alpha, float* beta, float* gamma);
void quaternionToEulerXYZ(const Quaternion* q, float* alpha, float* beta, float* gamma);

void quaternionToMatrix4(HomogeneousMatrix4* M, const Quaternion* q);
// M = R(q)^T (resized to 3 x 3). False when M cannot be resized.
bool quaternionToRotationTransposed(RowMatrix* M, const Quaternion* q);
// Rodrigues' formula for the rotation vector v (axis times angle).
void rotationVectorToMatrix(PaddedMatrix3* R, const float v[3]);

// One power-iteration step from the longest column: a lower estimate of the
// largest singular value. False for a zero column or a zero result.
bool estimateMatrixNorm3(const PaddedMatrix3* M, float* norm);

float signOf(float x);
float dotProduct(const FloatVector* a, const FloatVector* b);
// out = a x b, out resized to 3. False when out cannot hold three floats.
bool crossProduct(FloatVector* out, const FloatVector* a, const FloatVector* b);
bool invert2x2InPlace(RowMatrix* M);
// False only when a non-square M cannot be reshaped.
bool transposeInPlace(RowMatrix* M);

}  // namespace vizar
