// Builds an image target from a region of a caller's grey image: described
// grid keypoints at four scales (1, 0.7, 0.49, 0.343 of the region), a model
// image whose longer side is 400 pixels with a 4-level pyramid, and tracking
// points in three grid levels. One builder serves one build; its scratch
// buffers grow from scale to scale.
#pragma once

#include <cstdint>

#include "vizar/features/gradient_histogram_descriptor.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/growable_array.h"
#include "vizar/targets/image_target_model.h"

namespace vizar {

class ImageTargetBuilder {
 public:
  // Allocates the descriptor extractor from the allocator hooks; when that
  // fails, every build returns false.
  ImageTargetBuilder();
  ~ImageTargetBuilder();
  ImageTargetBuilder(const ImageTargetBuilder&) = delete;
  ImageTargetBuilder& operator=(const ImageTargetBuilder&) = delete;

  // Builds model from the roiWidth x roiHeight region at (roiX, roiY) of a
  // one-channel width x height image (rows packed); physicalHeight becomes
  // physicalWidth x roiHeight / roiWidth. False, model untouched, for a null
  // model or a physicalWidth that is not finite and positive. Every other
  // failure leaves the model empty: no image, a region that is empty or not
  // inside the image, fewer than 12 keypoints at a scale, full-scale
  // keypoints spread over less than 0.3 of the region in x or y, fewer than
  // 4 tracking points in a grid level, or a failed allocation.
  bool build(ImageTargetModel* model, const uint8_t* image, int32_t width, int32_t height,
             int32_t roiX, int32_t roiY, int32_t roiWidth, int32_t roiHeight, float physicalWidth);
  // As build; a 3-channel image is converted to grey first (false when that
  // copy cannot be allocated), any other channel count is taken as grey.
  bool buildFromImage(ImageTargetModel* model, const uint8_t* image, int32_t width, int32_t height,
                      int32_t channels, int32_t roiX, int32_t roiY, int32_t roiWidth,
                      int32_t roiHeight, float physicalWidth);

  // True when the keypoints, their coordinates truncated, span at least 0.3
  // of width in x and of height in y; false for an empty set.
  static bool isWellSpread(int32_t width, int32_t height, const ImageKeypointSet& set);

  GradientHistogramDescriptor* descriptor = nullptr;
  GridKeypointScratch gridScratch;
  GrowableArray<uint8_t> scaledImage;

 private:
  bool detectKeypoints(ImageTargetModel& model, const Image& region);
  bool makeModelImage(ImageTargetModel& model, const Image& region);
  bool buildTracking(ImageTargetModel& model);
};

}  // namespace vizar
