// An image target: cut at run time from a region of a caller's grey image.
// It holds the region's keypoints at four scales, the model image (the
// region rescaled so its longer side is 400 pixels) with its pyramid, the
// tracking positions by grid level and the physical size.
#pragma once

#include <cfloat>
#include <cstdint>

#include "vizar/core/image.h"
#include "vizar/targets/growable_array.h"
#include "vizar/targets/model_pyramid.h"

namespace vizar {

struct ImageKeypoint {
  float x;
  float y;
  float third;  // left 0 by grid keypoint detection
  float descriptor[32];
};

using ImageKeypointSet = GrowableArray<ImageKeypoint>;

struct ImageTargetModel {
  ImageTargetModel() = default;
  ImageTargetModel(const ImageTargetModel&) = delete;
  ImageTargetModel& operator=(const ImageTargetModel&) = delete;
  ~ImageTargetModel() { release(); }

  // Frees the model image, the pyramid and the tracking arrays, empties the
  // keypoint sets without freeing their storage and restores the empty
  // markers; the region size stays.
  void reset();
  // reset(), then frees the keypoint storage too.
  void release();

  int32_t keypointTotal = -1;  // -1 when empty
  float physicalWidth = -FLT_MAX;
  float physicalHeight = -FLT_MAX;
  ImageKeypointSet keypointSets[4];  // scales 1, 0.7, 0.49, 0.343
  uint32_t roiWidth = 0;
  uint32_t roiHeight = 0;
  Image* modelImage = nullptr;
  ModelPyramid* pyramid = nullptr;
  uint32_t* gridLevelCounts = nullptr;  // 4 entries, the last 0
  int32_t* trackingPositions = nullptr;  // 2 x trackingPointCount
  uint32_t trackingPointCount = 0;
};

}  // namespace vizar
