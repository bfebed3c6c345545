// The tracker's pose (C, q): the camera centre in target coordinates and the
// target-to-camera rotation R(q). Camera operations take it as {R(q)^T, C},
// the camera axes in target coordinates.
#pragma once

#include "vizar/core/float_vector.h"
#include "vizar/geometry/geometry_types.h"

namespace vizar {

// R = R(q)^T, the form projectPoints and computePlaneHomography take.
void quaternionToRotationTransposed(PaddedMatrix3* R, const SmallFloatVector* q);

// The second pose that explains a planar target almost as well as (C, q):
// the centre mirrored through the target's normal axis, the rotation turned
// by the angle between the two viewing directions. outC is written first
// whatever the outcome; false, outQ untouched, for a centre on the normal
// axis or at the origin, or when outQ cannot hold four floats.
bool mirrorPlanarPose(const float C[3], const SmallFloatVector* q, float outC[3],
                      SmallFloatVector* outQ);

}  // namespace vizar
