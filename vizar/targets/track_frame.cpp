/*
 * Carries a planar target's pose from one frame to the next, writing the result into a separate
 * state object. A coarse stage supplies matched points. If more than three are accepted, the fine
 * stage refines a homography, keeps the matches that agree with it, and solves the pose from
 * those. Failures after the entry checks go through one miss rule, which tolerates a limited run
 * of misses before dropping the target. The previous state seeds both the homography and the pose,
 * so states must be passed on in frame order.
 */
#include "vizar/targets/track_frame.h"

#include <cfloat>
#include <cstring>

#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/homography_refine.h"
#include "vizar/geometry/planar_pose_epnp.h"
#include "vizar/geometry/pose_refine.h"
#include "vizar/targets/track_coarse.h"
#include "vizar/targets/tracker_pose.h"

namespace vizar {

// The limit is tested against the count before this miss: with maxMisses 3, previous counts 0 to 2
// keep the target and 3 loses it. A kept miss leaves the tracking and poseValid values in next as
// they stand.
int32_t applyMissRule(const TrackingParams* params, const PoseState* previous, PoseState* next) {
  next->missCount = previous->missCount + 1;
  next->motion.frames = 0;
  if (params->maxMisses > previous->missCount) return TRACK_KEPT;
  next->tracking = 0;
  next->poseValid = 0;
  return TRACK_LOST;
}

int32_t trackFine(int32_t acceptedCount, const CameraIntrinsics* K, const TrackingParams* params,
                  const FrameCache* cache, const PoseState* previous, PoseState* next,
                  TrackPatches* tp) {
  Homography H0, H;
  std::memcpy(H0.h, previous->homography.block(), sizeof H0.h);
  if (!refineHomography(rowPoints(tp->acceptedModelPoints), rowPoints(tp->acceptedFramePoints),
                        acceptedCount, &H, &H0, tp->homographyWork))
    return applyMissRule(params, previous, next);

  // All selected points are reprojected, not just the accepted ones, so a match the coarse stage
  // left out can still become an inlier.
  const int32_t selectedCount = tp->selectedCount;
  applyHomography(rowPoints(tp->selectedModelPoints), selectedCount, &H,
                  rowPoints(tp->reprojectedPoints));
  next->pointFlags.clear();
  uint32_t inliers = 0;
  for (int32_t i = 0; i < selectedCount; ++i) {
    // The negated comparisons here and below also reject NaN.
    if (!(tp->matchScores[i] > params->nccThreshold[tp->matchLevels[i]])) continue;
    const float dx = tp->reprojectedPoints.at(i, 0) - tp->matchedPoints.at(i, 0);
    const float dy = tp->reprojectedPoints.at(i, 1) - tp->matchedPoints.at(i, 1);
    if (!(dx * dx + dy * dy < params->maxInlierDistanceSq)) continue;
    const uint32_t s = tp->selected[i];
    for (uint32_t c = 0; c < 3; ++c)
      tp->inlierObjectPoints.at(inliers, c) = cache->objectPoints.at(s, c);
    // The accepted points have already served the homography fit, so their buffer is reused,
    // packed row for row with inlierObjectPoints.
    tp->acceptedFramePoints.at(inliers, 0) = tp->matchedPoints.at(i, 0);
    tp->acceptedFramePoints.at(inliers, 1) = tp->matchedPoints.at(i, 1);
    if (s < next->pointFlags.count) next->pointFlags[s] = 1;
    ++inliers;
  }
  // With maxPoints 40, 11 inliers give 0.275 and count as a miss; with maxPoints 10, 3 pass the
  // ratio but fail the minimum of four.
  if (inliers < 4 || static_cast<float>(inliers) / static_cast<float>(params->maxPoints) < 0.3f)
    return applyMissRule(params, previous, next);

  // Views of the first `inliers` rows; they borrow the buffers' row tables.
  RowMatrix X, x;
  X.setView(tp->inlierObjectPoints.rowPtrs, tp->inlierObjectPoints.block(), inliers, 3);
  x.setView(tp->acceptedFramePoints.rowPtrs, tp->acceptedFramePoints.block(), inliers, 2);

  SmallFloatVector q;
  float C[3] = {0.0f, 0.0f, 0.0f};
  float error = FLT_MAX;
  if (previous->poseValid == 1) {
    float C1[3];
    SmallFloatVector q1;
    const float e1 = refinePoseStep(&X, &x, K, &previous->orientation, previous->position, &q1, C1,
                                    tp->poseWork, params->positionDamping, params->rotationDamping);
    float mirroredC[3];
    SmallFloatVector mirroredQ;
    bool tookMirror = false;
    if (mirrorPlanarPose(previous->position, &previous->orientation, mirroredC, &mirroredQ)) {
      float C2[3];
      SmallFloatVector q2;
      const float e2 = refinePoseStep(&X, &x, K, &mirroredQ, mirroredC, &q2, C2, tp->poseWork,
                                      params->positionDamping, params->rotationDamping);
      // The mirrored pose must win by a margin, which limits flipping between near-equal
      // solutions: with a gain of 0.5, errors 2.0 and 1.6 keep the unmirrored pose. Taking the
      // mirror restarts the motion frame count.
      if (e1 - e2 > params->mirrorPoseGain) {
        q = q2;
        for (int i = 0; i < 3; ++i) C[i] = C2[i];
        error = e2;
        next->motion.frames = 0;
        tookMirror = true;
      }
    }
    if (!tookMirror) {
      q = q1;
      for (int i = 0; i < 3; ++i) C[i] = C1[i];
      error = e1;
    }
  } else {
    error = estimatePlanarPoseEpnp(&X, &x, K, &q, C, tp->epnpWork);
  }
  if (!(error < params->maxPoseError)) return applyMissRule(params, previous, next);

  // Pose fields are written only from here on, so an earlier miss cannot leave a half-updated
  // pose.
  if (!next->orientation.resize(4)) return applyMissRule(params, previous, next);
  for (int i = 0; i < 3; ++i) next->position[i] = C[i];
  for (uint32_t i = 0; i < 4; ++i) next->orientation[i] = q.size > i ? q[i] : 0.0f;
  next->poseValid = 1;
  // The stored homography is rebuilt from the final pose rather than copied from H, so the two
  // agree when this state seeds the next call.
  PaddedMatrix3 R, Hp{};
  quaternionToRotationTransposed(&R, &q);
  const Image* model0 = cache->modelLevels[0];
  computePlaneHomography(model0->width, model0->height, K, &R, C, &Hp);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) next->homography.at(r, c) = Hp.at(r, c);
  next->missCount = 0;
  return TRACK_TRACKED;
}

int32_t trackTargetFrame(Image** frameLevels, int32_t frameLevelCount, const CameraIntrinsics* K,
                         const TrackingParams* params, FrameCache* cache, PoseState* previous,
                         PoseState* next, TrackPatches* tp) {
  // The states must be distinct because the miss rule reads the previous count again after writing
  // the next one.
  if (!params || !previous || !next || previous == next) return TRACK_IDLE;
  if (previous->tracking != 1) return TRACK_IDLE;
  // The fine stage writes a 3 x 3 homography and a flag per tracking point.
  if (!cache || !tp || !next->homography.resize(3, 3) ||
      next->pointFlags.count < cache->points.rows)
    return applyMissRule(params, previous, next);
  const int32_t accepted =
      trackCoarse(frameLevels, frameLevelCount, K, params, cache, previous, next, tp);
  if (accepted > 3) return trackFine(accepted, K, params, cache, previous, next, tp);
  return applyMissRule(params, previous, next);
}

}  // namespace vizar
