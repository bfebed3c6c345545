/*
 * Fills a FrameCache with what tracking a flat target needs: one image per pyramid level with its
 * area scale, the tracking points split into consecutive groups, and the same points in target
 * coordinates. Levels are set up first, then groups, then points, and a false return can come at
 * any stage.
 */
#include "vizar/targets/frame_cache.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/image_records.h"

namespace vizar {

FrameCache::~FrameCache() { freeWholeImageArray(modelLevels); }

// Puts the origin at the image centre with y upwards and divides both axes by the width, which
// keeps the aspect ratio. In a 640 x 480 image, pixel (0, 0) becomes (-0.5, 0.375, 0). The width
// must not be 0.
void trackingPointsToObjectPoints(uint32_t width, uint32_t height, uint32_t count,
                                  const int32_t* positions, float* out) {
  const float w = static_cast<float>(width);
  const float cx = static_cast<float>(width / 2);
  const float cy = static_cast<float>(height / 2);
  for (uint32_t i = 0; i < count; ++i) {
    const float x = static_cast<float>(positions[2 * i]);
    const float y = static_cast<float>(positions[2 * i + 1]);
    out[3 * i] = (x - cx) / w;
    out[3 * i + 1] = (cy - y) / w;
    out[3 * i + 2] = 0.0f;
  }
}

bool setupTrackingPoints(const ModelPyramid* pyramid, const int32_t* positions, uint32_t count,
                         int32_t groupCount, const uint32_t* groupSizes, FrameCache* cache,
                         uint8_t clone) {
  if (!pyramid || !cache) return false;
  // Happens before the pyramid is checked, so a refused pyramid also drops the earlier levels.
  freeWholeImageArray(cache->modelLevels);
  cache->modelLevelCount = 0;
  const int32_t levels = pyramid->levelCount;
  // Level 0's width sizes the target coordinates, so a pyramid without
  // levels has nothing to track on.
  if (levels < 1 || levels > kMaxModelLevels || !pyramid->levels || !pyramid->levels[0] ||
      pyramid->levels[0]->width == 0)
    return false;
  cache->modelLevels = allocZeroedArray<Image*>(static_cast<uint64_t>(levels));
  if (!cache->modelLevels) return false;

  for (float& scale : cache->levelAreaScale) scale = 0.0f;
  for (int32_t k = 0; k < levels; ++k) {
    const Image* source = pyramid->levels[k];
    if (!source) return false;
    Image*& level = cache->modelLevels[k];
    level = newImageRecord();
    if (!level) return false;
    if (clone) {
      if (!level->clone(*source)) return false;
    } else {
      level->wrap(source->data, source->width, source->height, source->channels);
    }
    // A quarter per level: 1, 0.25, 0.0625.
    cache->levelAreaScale[k] = 1.0f / static_cast<float>(1u << (2 * k));
  }
  // Set only once every level exists; a failure inside the loop leaves the count at 0.
  cache->modelLevelCount = levels;

  // The point selection takes each group's points as consecutive indices, so
  // no group may reach past the last point and there is always a group to
  // take them from.
  if (groupCount < 1 || groupCount > kMaxPointGroups || !groupSizes) return false;
  // Summed in 64 bits, since 32-bit sizes could wrap and slip under count.
  uint64_t total = 0;
  for (int32_t g = 0; g < groupCount; ++g) total += groupSizes[g];
  if (total > count) return false;
  cache->groupCount = groupCount;
  // Sizes 3 and 5 give starts 0 and 3; unused groups get 0 for both.
  uint32_t start = 0;
  for (int32_t g = 0; g < kMaxPointGroups; ++g) {
    cache->groupSize[g] = g < groupCount ? groupSizes[g] : 0;
    cache->groupStart[g] = g < groupCount ? start : 0;
    start += cache->groupSize[g];
  }

  if (count > 0 && !positions) return false;
  if (!cache->points.resize(count, 2) || !cache->objectPoints.resize(count, 3)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    cache->points.at(i, 0) = static_cast<float>(positions[2 * i]);
    cache->points.at(i, 1) = static_cast<float>(positions[2 * i + 1]);
  }
  if (count > 0)
    trackingPointsToObjectPoints(pyramid->levels[0]->width, pyramid->levels[0]->height, count,
                                 positions, cache->objectPoints.block());
  return true;
}

}  // namespace vizar
