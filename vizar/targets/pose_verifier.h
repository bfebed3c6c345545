// Finding an image target in a frame from descriptor matches: a camera pose
// by RANSAC over three-point poses, a plausibility test of the projected
// target's shape, and one pass of the frame-to-frame tracker started from
// the pose, whose result is the answer. One verifier serves one recognizer;
// its buffers only grow, so a verification after the first on the same
// target and frame size allocates nothing.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/image.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/descriptor_matching.h"
#include "vizar/targets/frame_cache.h"
#include "vizar/targets/growable_array.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/pose_state.h"
#include "vizar/targets/track_patches.h"
#include "vizar/targets/tracking_params.h"

namespace vizar {

// Levels of the frame pyramid the verification tracks on.
inline constexpr int32_t kVerifierFrameLevels = 4;
// A scale needs more matches than this to be tried.
inline constexpr int32_t kMinScaleMatches = 13;
// A RANSAC pose needs this many inliers.
inline constexpr int32_t kMinPoseInliers = 12;

struct PoseVerifier {
  PoseVerifier() = default;
  PoseVerifier(const PoseVerifier&) = delete;
  PoseVerifier& operator=(const PoseVerifier&) = delete;
  ~PoseVerifier();

  Image** frameLevels = nullptr;  // level 0 borrows the frame
  TrackingParams params;
  FrameCache trackingModel;
  TrackPatches patches;
  PoseState result;
  PoseState seed;
  GrowableArray<float> matchScores;
  RowMatrix framePoints;  // n x 2, frame pixels
  GrowableArray<float> modelPoints;  // n (x, y) pairs, region pixels
  GrowableArray<float> ransacProjection;  // 2n values: the homography RANSAC's projections
  GrowableArray<uint32_t> guidedPositions;  // n entries: the pose sampler's table
  DescriptorMatchSet matches;
  RowMatrix objectPoints;  // n x 3, target coordinates
  float dltWork[112] = {};  // estimateHomographyDlt's work for four pairs
};

// The verifier's matches sorted best first, and the correspondences they
// give: model positions, frame positions and scores. A buffer that cannot
// grow leaves no correspondence (matches.count 0).
void buildCorrespondences(const ImageKeypointSet* model, const ImageKeypointSet* frame,
                          PoseVerifier* verifier);

// The shape test of a projected W x H target (corners top-left, top-right,
// bottom-right, bottom-left): an area (two Heron triangles) of 0.1 to 10
// times W x H, and the ratios right / top, left / bottom, right / bottom and
// left / top within 0.33 to 3 times H / W. A NaN area or ratio fails.
bool isPlausibleTargetQuadrilateral(const Point2f p[4], float W, float H);

// The frame positions of the corners (-0.5, a), (0.5, a), (0.5, -a), (-0.5, -a)
// of a W x H target (a = 0.5 H / W, target-width units) under the pose (R, t).
// False when a corner is not in front of the camera: it has no position.
bool projectTargetCorners(const CameraIntrinsics* camera, const PaddedMatrix3* R, const float t[3],
                          float W, float H, Point2f p[4]);

// The pose of target in the frame from the verifier's correspondences. True
// with the tracker's homography (model image to frame pixels, rows of four,
// the fourth 0), position (target-width units) and orientation when the pose
// has at least 12 RANSAC inliers, all four target corners in front of the
// camera, a projected area of 0.1 to 10 times the region's and side ratios
// of 0.33 to 3 times its aspect, and the tracking pass started from it
// tracks. False otherwise, outputs then meaningless.
bool verifyImageTargetPose(const ImageTargetModel* target, const uint8_t* frame, int32_t width,
                           int32_t height, float homography[3][4], float position[3],
                           SmallFloatVector* orientation, const CameraIntrinsics* camera,
                           PoseVerifier* verifier);

// The target's keypoint sets of scale 1, 0.7 and 0.49 in turn against the
// frame keypoints: a scale with at least 13 matches goes on to verification;
// true at the first that verifies.
bool matchCandidateModels(const ImageTargetModel* target, const ImageKeypointSet* frameKeypoints,
                          const CameraIntrinsics* camera, const uint8_t* frame, int32_t width,
                          int32_t height, float homography[3][4], float position[3],
                          SmallFloatVector* orientation, PoseVerifier* verifier);

// A homography-only check of one scale (0 to 3: 1, 0.7, 0.49, 0.343): the
// scale's matches, at least 13, sorted into correspondences, and a
// progressive RANSAC homography from model to frame positions (25 px^2
// inlier distance, one iteration per match) with its projections in
// ransacProjection. True with at least 13 inliers; false for fewer matches
// or inliers, a scale outside 0 to 3, missing inputs or a buffer that
// cannot grow.
bool tryCandidateModel(const ImageTargetModel* target, int32_t scale,
                       const ImageKeypointSet* frameKeypoints, PoseVerifier* verifier);

// tryCandidateModel for scales 0, 1, 2 and 3 in turn; true at the first
// that succeeds.
bool tryCandidateModels(const ImageTargetModel* target, const ImageKeypointSet* frameKeypoints,
                        PoseVerifier* verifier);

}  // namespace vizar
