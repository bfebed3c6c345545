// What a tracker knows about its target after a frame: the pose, the
// homography, which tracking points were inliers, the result counters and a
// constant-velocity motion record. Each tracker keeps two, the previous
// frame's and the one being produced.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"
#include "vizar/targets/growable_array.h"

namespace vizar {

struct MotionHistory {
  // Every field copied; false when an orientation cannot be resized.
  bool copyFrom(const MotionHistory& src);

  uint32_t frames = 0;  // coarse stages since the history was cleared
  float predictedPosition[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector predictedOrientation;  // {1, 0, 0, 0}
  float extrapolatedPosition[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector extrapolatedOrientation;
  float lastPosition[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector lastOrientation;
};

struct PoseState {
  // homography 3 x 3 and zero; the orientation {0, 0, 0, 0}, not the identity.
  PoseState();

  // Clears the pose, the counters and the motion frame count, zeroes the
  // orientation and the 3 x 3 homography, and gives pointFlags pointCount
  // zero bytes. False when the homography or the flags cannot be allocated
  // (the flags are then empty): the owner's set-up fails.
  bool reset(uint32_t pointCount);

  // Copies every field of src, resizing vectors, the matrix and the flags
  // first. False when one of them cannot grow; the steady state, with equal
  // sizes on both sides, never allocates.
  bool copyFrom(const PoseState& src);

  float position[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector orientation{0.0f, 0.0f, 0.0f, 0.0f};
  RowMatrix homography;               // model level 0 to frame level 0
  GrowableArray<uint8_t> pointFlags;  // 1: inlier of the last fine stage
  uint32_t resultKind = 0;
  uint32_t missCount = 0;
  uint8_t tracking = 0;
  uint8_t poseValid = 0;
  MotionHistory motion;
};

}  // namespace vizar
