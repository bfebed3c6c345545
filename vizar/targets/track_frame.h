// One target through one camera frame: the coarse stage finds the tracking
// points, the fine stage refines the homography, keeps the matches that
// agree with it and computes the camera pose. Every failure goes through one
// miss rule, which keeps the previous pose for a few frames before losing
// the target.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/frame_cache.h"
#include "vizar/targets/pose_state.h"
#include "vizar/targets/track_patches.h"
#include "vizar/targets/tracking_params.h"

namespace vizar {

inline constexpr int32_t TRACK_LOST = 0;     // failed too often: next stops tracking
inline constexpr int32_t TRACK_KEPT = 1;     // failed; the previous pose stands
inline constexpr int32_t TRACK_TRACKED = 2;  // a new pose, homography and point flags in next
inline constexpr int32_t TRACK_IDLE = 3;     // previous was not tracking; nothing touched

// The result kind of one frame, read from previous and written to next
// (different objects; the caller copies next over previous afterwards, or
// starts from fresh states). TRACK_IDLE, nothing written, when previous is
// not tracking or a record is null or previous is next. A frame that cannot
// be tracked (levels outside 1..4 or missing, buffers not sized by
// allocateTrackingPatches) is a failed frame under the miss rule.
int32_t trackTargetFrame(Image** frameLevels, int32_t frameLevelCount, const CameraIntrinsics* K,
                         const TrackingParams* params, FrameCache* cache, PoseState* previous,
                         PoseState* next, TrackPatches* tp);

// The fine stage over the coarse stage's acceptedCount matches: TRACK_TRACKED
// with next's pose, homography (of the pose), point flags and a zero miss
// count, or the miss rule's result.
int32_t trackFine(int32_t acceptedCount, const CameraIntrinsics* K, const TrackingParams* params,
                  const FrameCache* cache, const PoseState* previous, PoseState* next,
                  TrackPatches* tp);

// A failed frame: next's miss count becomes previous's plus one and its
// motion history is cleared; TRACK_KEPT while previous's count is below
// maxMisses, else next stops tracking, loses its pose and TRACK_LOST.
int32_t applyMissRule(const TrackingParams* params, const PoseState* previous, PoseState* next);

}  // namespace vizar
