/*
 * Sets up, clears and copies the tracking state kept for a frame. The constructor sizes the
 * homography, reset prepares the state for a given number of points, and copyFrom takes over
 * another state with its motion record. A buffer that cannot be had comes back as false, except in
 * the constructor, after which reset asks for the matrix again.
 */
#include "vizar/targets/pose_state.h"

#include <cstring>

namespace vizar {

namespace {

void copy3(float* dst, const float* src) { std::memcpy(dst, src, 3 * sizeof(float)); }

void zeroMatrix(RowMatrix& m) {
  const uint64_t n = static_cast<uint64_t>(m.rows) * m.cols;
  if (n && m.block()) std::memset(m.block(), 0, n * sizeof(float));
}

}  // namespace

bool MotionHistory::copyFrom(const MotionHistory& src) {
  frames = src.frames;
  copy3(predictedPosition, src.predictedPosition);
  copy3(extrapolatedPosition, src.extrapolatedPosition);
  copy3(lastPosition, src.lastPosition);
  // Each result is stored before they are combined, so one failed resize does not stop the later
  // copies.
  const bool a = predictedOrientation.assign(src.predictedOrientation);
  const bool b = extrapolatedOrientation.assign(src.extrapolatedOrientation);
  const bool c = lastOrientation.assign(src.lastOrientation);
  return a && b && c;
}

PoseState::PoseState() {
  if (homography.resize(3, 3)) zeroMatrix(homography);
}

bool PoseState::reset(uint32_t pointCount) {
  position[0] = position[1] = position[2] = 0.0f;
  tracking = 0;
  poseValid = 0;
  resultKind = 0;
  missCount = 0;
  // Only the count is cleared; the motion positions and orientations keep their old values.
  motion.frames = 0;
  for (uint32_t i = 0; i < orientation.size; ++i) orientation[i] = 0.0f;
  const bool matrix = homography.resize(3, 3);
  zeroMatrix(homography);
  // The stages index pointFlags with every selected point: flags that could
  // not be allocated must fail the set-up, not leave an empty array behind.
  if (!pointFlags.resize(pointCount)) return false;
  pointFlags.clear();
  return matrix;
}

bool PoseState::copyFrom(const PoseState& src) {
  if (this == &src) return true;
  copy3(position, src.position);
  bool ok = orientation.assign(src.orientation);
  // The call stands left of ok, so it still runs after an earlier failure.
  ok = homography.assign(src.homography) && ok;
  ok = pointFlags.assign(src.pointFlags) && ok;
  resultKind = src.resultKind;
  missCount = src.missCount;
  tracking = src.tracking;
  poseValid = src.poseValid;
  ok = motion.copyFrom(src.motion) && ok;
  return ok;
}

}  // namespace vizar
