// The model side of a tracker: records over the target's model pyramid
// levels and the tracking points, in model pixels and in target coordinates
// (origin at the model centre, x right, y up, one model width per unit).
#pragma once

#include <cstdint>

#include "vizar/core/image.h"
#include "vizar/core/row_matrix.h"
#include "vizar/targets/model_pyramid.h"

namespace vizar {

inline constexpr int32_t kMaxModelLevels = 4;
inline constexpr int32_t kMaxPointGroups = 3;

struct FrameCache {
  FrameCache() = default;
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;
  // Frees the level records and array (borrowed pixels stay) and both matrices.
  ~FrameCache();

  Image** modelLevels = nullptr;
  int32_t modelLevelCount = 0;
  RowMatrix points;        // n x 2, model level-0 pixels
  RowMatrix objectPoints;  // n x 3, target coordinates
  float levelAreaScale[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Group g holds the points groupStart[g] .. groupStart[g] + groupSize[g] - 1.
  int32_t groupCount = 0;
  uint32_t groupSize[3] = {0, 0, 0};
  uint32_t groupStart[3] = {0, 0, 0};
};

// Binds the cache to a model: level records that borrow the pyramid's levels
// (clone 0) or copy them (clone 1), the points as floats and in target
// coordinates, and the groups. False for a pyramid of no level or more than
// 4, a level 0 without width, no group or more than 3, group sizes summing
// above count, null positions or group sizes, or a failed allocation. The
// old level records are gone by then (modelLevelCount 0); the matrices keep
// their contents unless the failure came from resizing them.
bool setupTrackingPoints(const ModelPyramid* pyramid, const int32_t* positions, uint32_t count,
                         int32_t groupCount, const uint32_t* groupSizes, FrameCache* cache,
                         uint8_t clone);

// Point (x, y) to ((x - width / 2) / width, (height / 2 - y) / width, 0),
// halves rounded down: three floats per point in out.
void trackingPointsToObjectPoints(uint32_t width, uint32_t height, uint32_t count,
                                  const int32_t* positions, float* out);

}  // namespace vizar
