// The tuning constants of the frame-to-frame tracker; every owner allocates
// one and keeps the defaults.
#pragma once

#include <cstdint>

namespace vizar {

// The point selection never chooses more tracking points than this.
inline constexpr uint32_t kMaxSelectedPoints = 25;

struct TrackingParams {
  uint32_t maxMisses = 5;        // failed frames in a row before the next one loses the target
  uint32_t searchSize = 9;       // candidate window side at the start level (13 after a failure)
  float nccThreshold[4] = {0.36f, 0.36f, 0.36f, 0.36f};  // per level; a correlation of 0.6
  float maxInlierDistanceSq = 16.0f;  // 4 pixels
  float maxPoseError = 5.0f;          // mean reprojection error in pixels
  uint32_t maxPoints = kMaxSelectedPoints;
  float mirrorPoseGain = 0.5f;   // pixels the mirrored pose must gain to replace the refined one
  float positionDamping = 0.004f;
  float rotationDamping = 0.004f;
};

}  // namespace vizar
