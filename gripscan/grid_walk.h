// Walks a hand's grid in grid order with its current step (never chosen
// again), giving each point's index, column, row and pixel. The depth image,
// the point listing and the mask all place grid points this way.
#pragma once

#include <cstdint>

#include "gripscan/hand_candidate.h"
#include "gripscan/pixel_math.h"
#include "gripscan/tracker_params.h"

namespace gripscan {

struct GridPoint {
  int32_t index, column, row;
  int32_t x, y;  // pixel, rounded half away from zero
};

// visit(point) returns false to stop. The walk stops with false when the
// index reaches the hand's capacity or visit stops it; true after the last
// point.
template <typename Visit>
bool walkGrid(const GripscanParams& params, const HandCandidate& hand, Visit&& visit) {
  const float left = static_cast<float>(params.imageWidth()) * hand.centreX - 0.5f * hand.windowWidth;
  float y = static_cast<float>(params.imageHeight()) * hand.centreY - 0.5f * hand.windowHeight;
  int32_t index = 0;
  for (int32_t r = 0; r < hand.gridRows; ++r, y += hand.stepY) {
    float x = left;
    for (int32_t c = 0; c < hand.gridCols; ++c, x += hand.stepX, ++index) {
      if (index >= hand.pointCapacity()) return false;
      if (!visit(GridPoint{index, c, r, roundCoordinate(x), roundCoordinate(y)})) return false;
    }
  }
  return true;
}

}  // namespace gripscan
