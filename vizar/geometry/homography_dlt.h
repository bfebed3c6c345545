// Plane-to-plane homographies: the normalised direct linear transform, the
// homography a planar target induces under a camera pose, the small 3 x 3
// operations the tracker applies to homographies, and an exact four-point
// solver over a general LU inverse.
#pragma once

#include <cstdint>

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/geometry/padded_matrix.h"

namespace vizar {

// Floats of the optional work buffer of estimateHomographyDlt for n pairs
// (the 2n x 9 system, then the LAPACK work; 112 for n = 4), or 0 when n < 4 or
// n is too large for one decomposition.
uint64_t homographyDltWorkFloats(int32_t n);

// H from n >= 4 pairs src[i] -> dst[i] (last right singular vector scaled to
// h8 = 1, then de-normalised when normalize != 0, so h8 is in general not 1).
// False, H untouched, for n < 4, a point set without spread (when
// normalising), a failed decomposition or allocation, or a non-finite result.
bool estimateHomographyDlt(const Point2f* src, const Point2f* dst, int32_t n, Homography* H,
                           float* work, uint8_t normalize);

// Maps n points (in place allowed); a point with w == 0 gets the NaN pattern
// 0x7FA00000 in both coordinates.
void applyHomography(const Point2f* points, int32_t n, const Homography* H, Point2f* out);
void mapHomogeneousPoint(const Homography* H, float* u, float* v, float x, float y, float w);
// S H S^-1 with S = diag(s, s, 1); out may be H.
void rescaleHomography(const Homography* H, const float* s, Homography* out);
// Adjugate over determinant, no test of the determinant.
void invertMatrix3x3(const float in[9], float out[9]);

// Model-image pixels of a width x height planar target to camera pixels under
// the pose (R, t) of projectPoints. Nothing is written for width 0.
void computePlaneHomography(uint32_t width, uint32_t height, const CameraIntrinsics* K,
                            const PaddedMatrix3* R, const float t[3], PaddedMatrix3* H);
// H = K R^T (F + (p - t) n^T) A^-1 scaled to H[2][2] = 1; nothing is written
// when A is singular.
void composePlaneHomography(const PaddedMatrix3* A, const CameraIntrinsics* K, const float n[3],
                            const PaddedMatrix3* F, const float p[3], const PaddedMatrix3* R,
                            const float t[3], PaddedMatrix3* H);
// False, M unchanged, for a zero determinant or a failed allocation.
bool invertRowMatrix3x3(RowMatrix* M);
void invertToHomography(const PaddedMatrix3* in, Homography* out);
void applyHomographyDouble(const double* points, int32_t n, const double H[9], double* out);

// The exact homography with h8 = 1 through four pairs. False, H untouched,
// when n != 4 or the system is singular.
bool homographyFromFourPoints(const Point2f* src, const Point2f* dst, int32_t n, Homography* H);

// Integer twin of FloatVector for the LU row permutation.
class PivotVector {
 public:
  explicit PivotVector(uint32_t n);  // n zero-filled entries; empty on a failed allocation
  PivotVector(const PivotVector&) = delete;
  PivotVector& operator=(const PivotVector&) = delete;
  virtual ~PivotVector();

  int32_t* data = nullptr;
  uint32_t size = 0;
  uint8_t external = 0;
  uint32_t capacity = 0;
};

// Inverts the square A in place through lu (scratch). False for a non-square A,
// an all-zero row or a failed allocation; a singular A without an all-zero row
// is inverted through a tiny pivot.
bool invertMatrixLu(RowMatrix* A, RowMatrix* lu);
// Crout's method with implicit scaling, in place. pivots must hold n entries.
bool decomposeLu(RowMatrix* A, PivotVector* pivots, float* parity);

}  // namespace vizar

namespace vizar {

// Centroid to the origin, mean distance to the centroid to sqrt 2 (both
// estimators' normalisation). False for a set without spread.
bool normalizePointSet(const Point2f* points, int32_t n, Point2f* out, float* scale, float* mx,
                       float* my);

}  // namespace vizar
