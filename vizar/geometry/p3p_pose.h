// Camera pose from three target points and their pixels, the closed-form
// three-point solution through two intermediate frames (a quartic in the
// cosine of the angle between the plane through the camera centre and the
// first two points and the target frame), with a fourth pair choosing among
// the up to four candidates. Inputs and outputs are float; the solution is
// computed in double, which single precision cannot replace on exact data.
#pragma once

#include "vizar/geometry/geometry_types.h"

namespace vizar {

// X and x hold four pairs: pairs 0 to 2 give the candidates, pair 3 picks the
// one that reprojects it best. Only fx, cx, fy and cy of K are read.
//
// Returns 1.0 when a pose was found and FLT_MAX when not (nearly collinear
// target points, coplanar or parallel bearings, a failing root finder, or no
// candidate that sees the fourth point in front of the camera). A candidate
// competes only when it sees each of the first three points along its
// bearing, not behind the camera. On success R holds the camera axes in
// target coordinates as columns and C the camera centre: X projects to
// K R^T (X - C). On failure C and R are untouched.
float solveP3P(const Point3f X[4], const Point2f x[4], const CameraIntrinsics* K, float C[3],
               PaddedMatrix3* R);

}  // namespace vizar
