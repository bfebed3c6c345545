// Camera pose of a planar target (points on z = 0) from n >= 4 pixels by the
// efficient perspective-n-point method reduced to a plane: barycentric weights
// over three control points, the control points' camera coordinates from the
// null space of a 2n x 9 system, three beta approximations refined by
// Gauss-Newton, then a rigid alignment. The smallest mean reprojection error
// wins.
#pragma once

#include <cstdint>

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/geometry/quaternion.h"

namespace vizar {

// Floats of the work buffer for n correspondences.
uint64_t planarPoseWorkFloats(uint32_t n);

// Views laid over one buffer of planarPoseWorkFloats(n) floats (offsets in
// floats in the comments). Matrices are row-major unless noted.
struct PlanarPoseWorkspace {
  uint32_t n = 0;
  float* alignU = nullptr;        // 0: 3 x 3, column order (LAPACK)
  float* alignVt = nullptr;       // 9: 3 x 3, column order
  float* alignS = nullptr;        // 18: 3
  float* scratchA = nullptr;      // 21: 2 x 2
  float* scratchB = nullptr;      // 25: 2 x 2
  float* alpha = nullptr;         // 29: n x 3 barycentric weights
  float* Mt = nullptr;            // 29 + 3n: 9 x 2n, the system transposed
  float* MtM = nullptr;           // 29 + 21n: 9 x 9
  float* svdInput = nullptr;      // 110 + 21n: 9 x 9, destroyed by the SVD
  float* U = nullptr;             // 191 + 21n: 9 x 9
  float* s = nullptr;             // 272 + 21n: 9 singular values, decreasing
  float* V = nullptr;             // 281 + 21n: 9 x 9, row r = right vector r
  float* L = nullptr;             // 362 + 21n: 3 x 6 distance system
  float* cameraPoints = nullptr;  // 380 + 21n: n x 3
  float alignH[9] = {};           // the alignment's cross-covariance (column order)
  float alignR[9] = {};           // its 3 x 3 product U V^T
};

void layoutPlanarPoseWorkspace(uint32_t n, PlanarPoseWorkspace* ws, float* buffer);

// Lays view as a rows x cols view (RowMatrix::setView) over the next rows
// pointers at *rowCursor and the next rows x cols floats at *dataCursor, then
// advances both cursors past what it took, so consecutive calls carve
// consecutive matrices out of one row table and one float buffer.
void carveMatrixView(RowMatrix* view, float*** rowCursor, float** dataCursor, uint32_t rows,
                     uint32_t cols);
void releasePlanarPoseWorkspace(PlanarPoseWorkspace* ws);

// X: n x 3 target points (x, y read), x: n x 2 pixels. On success q receives
// the rotation R (target to camera) and C = -R^T t the camera centre in target
// coordinates; the result is the mean reprojection error in pixels. FLT_MAX,
// q and C untouched, for n < 4, mismatched shapes, a failed allocation or when
// no approximation has a finite error. work holds planarPoseWorkFloats(n)
// floats or is null.
float estimatePlanarPoseEpnp(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                             Quaternion* q, float C[3], float* work);

// The estimator on a laid-out workspace, giving R instead of q.
float solvePlanarEpnp(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                      PaddedMatrix3* R, float C[3], PlanarPoseWorkspace* ws);

// The index of the smallest finite error, the lowest index on ties; -1 when
// none is finite. The choice among the three beta approximations.
int lowestFiniteError(const float* errors, int count);

// Mean of |x_i - pi(K (R X_i + t))| over the n rows (no depth test).
float meanReprojectionError(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                            const PaddedMatrix3* R, const float t[3]);

// Single steps (raw row-major arrays as laid out in the workspace).
void planarBarycentricCoordinates(const RowMatrix* X, float* alpha);
void buildEpnpMatrix(const RowMatrix* x, const float* alpha, const CameraIntrinsics* K, float* Mt);
// MtM = Mt Mt^T and its SVD; V's rows are the right singular vectors.
bool epnpNullSpace(const float* Mt, uint32_t n, float* V, float* MtM, float* U, float* s,
                   float* scratch);
void buildEpnpDistanceSystem(const float* V, float L[18]);
void planarControlDistancesSq(float rho[3]);
void betaFromOneVector(const float* V, const float rho[3], float beta[3]);
// False when the 3 x 3 system is singular (beta untouched).
bool betasFromTwoVectors(const float L[18], const float rho[3], float beta[3]);
void distanceConstraintJacobian(const float L[18], const float rho[3], const float beta[3],
                                PaddedMatrix3* J, float r[3]);
void refineBetasGaussNewton(const float L[18], const float rho[3], const float betaStart[3],
                            int N, float betaOut[3], float* residual);
void controlPointsFromBetas(const float beta[3], const float* V, float cc[9]);
void cameraPointsFromControlPoints(const float* alpha, uint32_t n, const float cc[9],
                                   float* cameraPoints);
// Negates the control points and camera points when the first point is behind
// the camera.
void fixControlPointSign(float cc[9], float* cameraPoints, uint32_t n);
// False when the alignment fails (R, t untouched).
bool poseFromBetas(const float* V, const float beta[3], const float* alpha, const RowMatrix* X,
                   PaddedMatrix3* R, float t[3], float* cameraPoints, PlanarPoseWorkspace* ws);

// R, t with A_i ~ R B_i + t (n x 3 each); U, Vt (column order), s and M are
// 9, 9, 3 and 9 floats of scratch, M receiving U V^T row-major. False when the
// SVD fails or the shapes are wrong (R, t untouched).
bool alignRigid3D(const RowMatrix* A, const RowMatrix* B, PaddedMatrix3* R, float t[3], float* U,
                  float* Vt, float* s, float* M, float* scratch);

// Leibniz terms summed from the smallest magnitude to the largest.
float determinant3x3Sorted(const PaddedMatrix3* M);
// False, out untouched, when the determinant is exactly 0. out must not be M.
bool invertPaddedMatrix3(const PaddedMatrix3* M, PaddedMatrix3* out);

}  // namespace vizar
