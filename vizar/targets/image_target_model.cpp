/*
 * Tears an image target down in two depths, release() building on reset(); owned pointers are null
 * once freed, so the destructor's release() after an explicit one finds nothing left to free.
 */
#include "vizar/targets/image_target_model.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/image_records.h"

namespace vizar {

void ImageTargetModel::reset() {
  deleteImageRecord(modelImage);
  hookDelete(pyramid);
  pyramid = nullptr;
  if (gridLevelCounts) freeCountedBlock(gridLevelCounts);
  gridLevelCounts = nullptr;
  if (trackingPositions) freeCountedBlock(trackingPositions);
  trackingPositions = nullptr;
  trackingPointCount = 0;
  for (ImageKeypointSet& set : keypointSets) set.count = 0;
  keypointTotal = -1;
  physicalWidth = -FLT_MAX;
  physicalHeight = -FLT_MAX;
}

void ImageTargetModel::release() {
  reset();
  for (ImageKeypointSet& set : keypointSets) set.release();
}

}  // namespace vizar
