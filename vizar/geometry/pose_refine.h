// Damped Gauss-Newton refinement of a camera pose held as a quaternion and a
// camera centre, with the small pose helpers around it.
//
// Convention: R = quaternionToRotation(q) maps target to camera coordinates
// and C is the camera centre in target coordinates, so a target point X has
// camera coordinates R X + t with t = -R C and projects to pi(K (R X + t)).
#pragma once

#include <cstdint>

#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/geometry/quaternion.h"

namespace vizar {

// The scratch matrices of one refinement, each a heap object of the hooks.
struct PoseRefineWorkspace {
  RowMatrix* normal;         // 6 x 6: J^T J, then divided by n and damped
  RowMatrix* rhs;            // 6 x 1: J^T e, then divided by n
  RowMatrix* pointJacobian;  // 4 x 2: the four non-trivial Jacobian columns of one point
  RowMatrix* pointBlock;     // 4 x 4: point Jacobian times its transpose
  RowMatrix* solution;       // 1 x 6: the solution of the normal equations
  RowMatrix* factorCopy;     // 6 x 6: scratch of the symmetric factorisation
};

// False, *ws null and nothing left allocated, when the hooks run out.
bool createPoseRefineWorkspace(PoseRefineWorkspace** ws);
// Null is ignored.
void destroyPoseRefineWorkspace(PoseRefineWorkspace* ws);

// One damped Gauss-Newton step over the n correspondences of X (n x 3) and x
// (n x 2), parameters the translation (damped by s0) and a rotation increment
// (damped by s1). qIn/qOut and cIn/cOut may be the same objects. False, the
// outputs untouched, when the damped system cannot be solved, when there are
// no correspondences or the matrices do not hold n points each.
bool gaussNewtonPoseStep(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                         const Quaternion* qIn, const float cIn[3], Quaternion* qOut,
                         float cOut[3], PoseRefineWorkspace* ws, float s0, float s1);

// The step, then the mean reprojection error in pixels of its result;
// FLT_MAX when the step failed.
float refinePoseStep(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                     const Quaternion* qIn, const float cIn[3], Quaternion* qOut, float cOut[3],
                     PoseRefineWorkspace* ws, float s0, float s1);

// The rotation matrix of q, used without normalising q.
void quaternionToRotation(PaddedMatrix3* R, const Quaternion* q);

// The three-point solver on the first four rows of X and x, with the
// target-to-camera rotation as a quaternion. Returns 1.0 or FLT_MAX (also for
// matrices of fewer than four points).
float solveP3PQuaternion(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                         float C[3], Quaternion* q);

// Rotation and translation of a plane-to-image homography in normalised
// coordinates, orthonormalised symmetrically around the bisector of its first
// two columns. False for a zero scale or parallel columns.
bool poseFromHomography(const PaddedMatrix3* H, PaddedMatrix3* R, float t[3]);

// The pose of G = K^-1 H B^-1 as a quaternion and camera centre. False, q and
// C untouched, when poseFromHomography fails.
bool poseQuaternionFromHomography(const PaddedMatrix3* H, const PaddedMatrix3* B,
                                  const CameraIntrinsics* K, Quaternion* q, float C[3]);

// q = slerp(qa, qb, *u); C = (1 - *s) Ca + *s R(q)^-1 R(qb) Cb (when R(q)
// cannot be inverted, q becomes qb and Cb is used).
void interpolatePose(const float Ca[3], const Quaternion* qa, const float Cb[3],
                     const Quaternion* qb, const float* s, const float* u, float C[3],
                     Quaternion* q);

// M (resized to 3 x 4) = [R | -R C].
void poseToMatrix3x4(const float C[3], const Quaternion* q, RowMatrix* M);

}  // namespace vizar
