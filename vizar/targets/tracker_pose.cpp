/*
 * Converts the tracker's rotation for camera operations and derives the mirrored second pose of a
 * planar target.
 */
#include "vizar/targets/tracker_pose.h"

#include <cmath>

#include "vizar/geometry/pose_refine.h"
#include "vizar/geometry/quaternion.h"

namespace vizar {

void quaternionToRotationTransposed(PaddedMatrix3* R, const SmallFloatVector* q) {
  PaddedMatrix3 forward;
  quaternionToRotation(&forward, q);
  *R = PaddedMatrix3{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R->at(i, j) = forward.at(j, i);
}

bool mirrorPlanarPose(const float C[3], const SmallFloatVector* q, float outC[3],
                      SmallFloatVector* outQ) {
  const float cx = C[0], cy = C[1], cz = C[2];
  outC[0] = -cx;
  outC[1] = -cy;
  outC[2] = cz;
  // C was read into locals first, so outC may be the same array.
  const float norm = std::sqrt(cx * cx + cy * cy + cz * cz);
  if ((cx == 0.0f && cy == 0.0f) || norm == 0.0f) return false;
  if (q->size < 4 || !outQ->resize(4)) return false;
  const float rho = std::sqrt(cx * cx + cy * cy);
  const float cosTheta = cz / norm;
  const float sinSq = 1.0f - cosTheta * cosTheta;
  const float sinTheta = sinSq > 0.0f ? std::sqrt(sinSq) : 0.0f;
  // A quaternion holds half its angle, so cosTheta here turns by twice theta, the angle between C
  // and its mirror. For C = (3, 0, 4): norm 5, cosTheta 0.8, sinTheta 0.6, p = (0.8, 0, 0.6, 0).
  const float p[4] = {cosTheta, -sinTheta * cy / rho, sinTheta * cx / rho, 0.0f};
  // q may be outQ: the product reads both operands before writing.
  float product[4];
  hamiltonProduct(q->data, p, product);
  for (int i = 0; i < 4; ++i) outQ->data[i] = product[i];
  return true;
}

}  // namespace vizar
