// Pinhole-camera operations: projecting target points under a pose, one world
// point with a depth test, and back-projection of pixels to viewing rays.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"

namespace vizar {

// R's columns are the camera axes in target coordinates, t the camera centre:
// X maps to pi(K R^T (X - t)). A point whose depth is not at least FLT_EPSILON
// (behind, on or near the camera plane, or NaN) is not written and gets
// visible 0; visible may be null.
void projectPoints(const CameraIntrinsics* K, const PaddedMatrix3* R, const float t[3], uint32_t n,
                   const Point3f* X, Point2f* out, uint8_t* visible);

// out = A B^T.
void multiplyPaddedByTransposed(PaddedMatrix3* out, const PaddedMatrix3* A, const PaddedMatrix3* B);

// pixel = pi(K M (X - C)). With allowNegative 0 a depth below FLT_EPSILON is
// refused; otherwise only |depth| < FLT_EPSILON is. A refused point gives
// (0, 0) and false.
bool projectWorldPoint(Point2f* out, const CameraIntrinsics* K, const float C[3],
                       const PaddedMatrix3* M, const float X[3], uint8_t allowNegative);

// out = M (u, v, 1), scaled to unit length unless the length is exactly 0.
void backprojectToRay(float out[3], const float* u, const float* v, const PaddedMatrix3* M);
// As backprojectToRay, then rotated by R and scaled to unit length again.
void backprojectToRotatedRay(float out[3], const float* u, const float* v, const PaddedMatrix3* M,
                             const PaddedMatrix3* R);

void toHomogeneous(float out[3], const Point2f* in);

// Distance along each ray (row of rays, r x 3) to the plane normal . X = d.
// A ray nearly parallel to the plane clears the whole output and gives false.
bool rayDepthsToPlane(const RowMatrix* rays, const float normal[3], const float* d,
                      FloatVector* out);

bool compareValueDescending(const IndexedValue* a, const IndexedValue* b);
bool compareValueAscending(const IndexedValue* a, const IndexedValue* b);

}  // namespace vizar
