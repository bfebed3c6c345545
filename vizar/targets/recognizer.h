// Finds given targets in one grey camera frame. Model targets go through blob
// keypoints, their ferns and a tracking pass on the full-resolution frame;
// image targets through descriptor matches and the pose verifier. Model
// targets can be searched in a half-resolution copy of the frame, which is
// faster; results are always in full-resolution pixels. The recognizer owns
// its buffers and detectors, never the models, and keeps its storage between
// calls so a repeated job on the same target and frame size allocates
// nothing.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/hook_allocator.h"
#include "vizar/core/image.h"
#include "vizar/features/gradient_histogram_descriptor.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/model_target_detector.h"
#include "vizar/targets/pose_verifier.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/target_set.h"

namespace vizar {

struct ImageTargetEntry {
  uint32_t index = 0;
  const ImageTargetModel* model = nullptr;

  // False, nothing changed, for a null model.
  bool set(uint32_t newIndex, const ImageTargetModel* newModel);
};

// Levels of the searched image's pyramid by its size.
int32_t pyramidLevelsForResolution(int32_t width, int32_t height);

class Recognizer {
 public:
  static constexpr uint32_t kFullLevelCount = 4;
  static constexpr uint32_t kDefaultMaxKeypointsFull = 4096;
  static constexpr uint32_t kDefaultMaxKeypointsHalf = 256;

  // Every member with its defaults; valid() tells whether all of them could
  // be allocated.
  Recognizer();
  virtual ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  bool valid() const;

  // The index of the added target, shared by both kinds and never handed out
  // twice; the same model added again gets its index back. -1, nothing added,
  // for a null model, one the detector cannot bind, or a list that cannot
  // grow.
  // owner tags the caller's registration of the model (the registry entry's
  // sequence): a detector kept from a removal is taken back only for the same
  // model under the same non-zero owner, so a model freed and another one
  // allocated at its address never meets the old binding.
  int32_t addModelTarget(TargetModel* model, uint32_t owner = 0);
  int32_t addImageTarget(const ImageTargetModel* model);

  // Removes the model target, then the image target, with this index; true
  // when either was there.
  bool removeTarget(int32_t index);

  // One record per listed index that names an added target, model targets
  // first, then image targets, each in list order: kind 1 with the pose
  // (position in the target's physical units) and the homography from model
  // level 0 to frame pixels, or kind 0. An empty list, or no targets, gives
  // an empty out without reading the frame; a missing frame or camera gives
  // kind 0 records. out is empty when it cannot hold the records.
  void recognize(HookVector<RecognizedTarget>* out, const uint8_t* image, int32_t width,
                 int32_t height, const int32_t* indices, uint32_t indexCount,
                 const PaddedMatrix3* cameraMatrix);

  void setSearchMode(bool halfResolution) { halfResolutionSearch = halfResolution ? 1 : 0; }

  bool findModelTarget(const TargetModel* model, int32_t* index) const;
  bool findImageTarget(const ImageTargetModel* model, int32_t* index) const;
  bool getVerificationScore(int32_t index, float* score) const;
  void getMaxKeypoints(uint32_t* full, uint32_t* half) const;
  void setMaxKeypoints(uint32_t full, uint32_t half);
  void getBlobThresholds(int32_t* high, int32_t* low, int32_t* steps) const;
  bool setBlobThresholds(int32_t high, int32_t low, int32_t steps);

  BlobKeypointDetector* blobDetector = nullptr;
  BlobKeypoint* blobKeypoints = nullptr;  // keypointCapacity records
  uint32_t nextIndex = 0;
  HookVector<ModelTargetDetector*> modelTargets;
  HookVector<uint32_t> modelTargetOwners;  // beside modelTargets
  PaddedMatrix3 camera{};  // of the searched image
  Image* halfImage = nullptr;
  FramePyramid* searchPyramid = nullptr;
  uint32_t keypointCapacity = 0;
  uint32_t fullLevelCount = kFullLevelCount;
  Image** fullLevels = nullptr;  // level 0 borrows the frame
  uint8_t halfResolutionSearch = 1;
  uint32_t maxKeypointsFull = kDefaultMaxKeypointsFull;
  uint32_t maxKeypointsHalf = kDefaultMaxKeypointsHalf;
  HookVector<ImageTargetEntry> imageTargets;
  ImageKeypointSet frameKeypoints;
  PoseVerifier* poseVerifier = nullptr;
  GridKeypointScratch* gridScratch = nullptr;
  GradientHistogramDescriptor* descriptor = nullptr;
  // The last removed model detector, still bound: adding its model again
  // takes it back instead of binding a new one, which would allocate.
  ModelTargetDetector* spareDetector = nullptr;
  uint32_t spareOwner = 0;

  // Counts of the last recognize, for tests: the searched size, its pyramid
  // levels, the keypoint limit, and whether the full-resolution levels were
  // built.
  int32_t searchedWidth = 0;
  int32_t searchedHeight = 0;
  int32_t searchedLevels = 0;
  uint32_t keypointLimit = 0;
  bool builtFullLevels = false;

 private:
  bool prepareModelSearch(const uint8_t* image, int32_t width, int32_t height,
                          const PaddedMatrix3* cameraMatrix, int32_t* count);
  void recognizeModel(ModelTargetDetector* detector, const uint8_t* image, int32_t width,
                      int32_t height, const PaddedMatrix3* cameraMatrix, int32_t count,
                      RecognizedTarget* record);
};

}  // namespace vizar
