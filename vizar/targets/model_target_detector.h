// Finds one model target in a camera frame: the frame's blob keypoints are
// classified with the model's ferns, a camera pose is fitted to the matches
// by RANSAC over three-point poses and the target corners are projected into
// the frame; an optional region of the model image is then compared with the
// frame through the found homography. The detector owns its own tracking
// records for the confirming tracking pass; the model is borrowed.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/image.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/fern_classifier.h"
#include "vizar/targets/frame_cache.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/pose_state.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/track_patches.h"
#include "vizar/targets/tracking_params.h"

namespace vizar {

class ModelTargetDetector {
 public:
  // The tracking records; when one cannot be allocated every bind fails.
  ModelTargetDetector();
  virtual ~ModelTargetDetector();
  ModelTargetDetector(const ModelTargetDetector&) = delete;
  ModelTargetDetector& operator=(const ModelTargetDetector&) = delete;

  // Binds the model: target points of its keypoints and corners in its
  // physical units, the match buffers, the tracking records and the
  // verification buffer. False, detector unbound, for a missing model, one it
  // cannot use (physical width not above 0, a model image or detection size
  // of 0, a classifier beyond the classification limits, a keypoint level
  // outside 0 .. 3, tracking data the set-up refuses, a verification region
  // that is empty or as wide or as high as the model image) or a failed
  // allocation. A verification buffer that cannot be had is not a failure.
  bool bindModel(uint32_t index, TargetModel* target);

  // Classifies the keypoints, fits a pose (t, R, as projectPoints takes it, in
  // the target's physical units and the keypoints' level-0 pixels) by RANSAC
  // and projects the corners top-left, top-right, bottom-right, bottom-left.
  // False without a bound model, with fewer than 4 matches (before any random
  // draw), with fewer inliers than a tenth of the model's keypoints (corners
  // and t zeroed) or with a corner behind the camera or without a finite
  // image position (corners zeroed).
  bool estimateInitialPose(const CameraIntrinsics* K, float t[3], PaddedMatrix3* R,
                           float corners[8], const FramePyramid* pyramid, BlobKeypoint* keypoints,
                           int32_t count, float threshold, float guidedRadius,
                           int32_t guidedLevels);

  // The corners (as estimateInitialPose gives them) as a homography from
  // model level-0 pixels, refined by one frame of the tracker on the frame
  // levels; the pose is found afresh (EPnP), none is kept between calls.
  // True with the tracker's new pose: position and orientation (4 entries) in
  // model-width units, homography model level-0 to frame level-0 pixels.
  // False, outputs untouched, without a bound model, for corners no
  // homography fits (never tracking from a zero one) or when the tracker
  // reports no new pose. Allocates nothing after the bind.
  bool track(const CameraIntrinsics* K, const float corners[8], Image** frameLevels,
             int32_t frameLevelCount, float position[3], SmallFloatVector* orientation,
             PaddedMatrix3* homography);

  // With verification off: score 1.0, true. Otherwise the correlation of the
  // model's region with the frame through H (model level-0 pixels to frame
  // pixels), true when it reaches the model's threshold; false when the
  // region cannot be compared (the score is then kept).
  bool verify(const uint8_t* frame, int32_t width, int32_t height, const PaddedMatrix3* H);

  TrackingParams* params = nullptr;
  FrameCache* cache = nullptr;
  TrackPatches* patches = nullptr;
  PoseState* resultState = nullptr;
  PoseState* startState = nullptr;
  uint32_t modelIndex = 0;
  RowMatrix keypointObjectPoints;  // keypointCount x 3
  float cornerObjectPoints[4][3] = {};
  RowMatrix matchImagePoints;
  RowMatrix matchObjectPoints;
  FernMatch* matches = nullptr;  // keypointCount records
  uint32_t keypointCount = 0;
  float verificationScore = 0.0f;
  uint8_t* verificationBuffer = nullptr;  // 2 x region width x region height
  TargetModel* model = nullptr;

 private:
  bool bind(uint32_t index, TargetModel* target);
};

// Pearson correlation of the model image's region [x0, x1) x [y0, y1) with
// the frame patch of the same size that H maps the region to, centred on the
// region's integer centre (for an even side one pixel right of the region's
// own start), 128 outside the frame. False for a region not inside the model
// image (x1 and y1 strictly inside), an empty one, missing pixels or a failed
// allocation of the two patches when no buffer (2 x area bytes) is given.
bool regionNcc(const uint8_t* modelImage, int32_t modelWidth, int32_t modelHeight,
               const uint8_t* frame, int32_t frameWidth, int32_t frameHeight, int32_t x0,
               int32_t y0, int32_t x1, int32_t y1, const float H[9], float* score, uint8_t* buffer);

}  // namespace vizar
