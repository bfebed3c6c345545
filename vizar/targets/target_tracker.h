// One target followed from frame to frame: a model target (its TargetModel
// borrowed from the registry) or an image target (a header-only TargetModel
// of its own, for the physical size), with the tracking records around it.
// Poses go in and come out in the target's physical units.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/image.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/frame_cache.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/pose_state.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/track_frame.h"
#include "vizar/targets/track_patches.h"
#include "vizar/targets/tracking_params.h"

namespace vizar {

class TargetTracker {
 public:
  // Every record from the hooks; one that cannot be allocated stays null and
  // the tracker then cannot be bound.
  TargetTracker();
  TargetTracker(const TargetTracker&) = delete;
  TargetTracker& operator=(const TargetTracker&) = delete;
  virtual ~TargetTracker();

  // Binds the tracker to a target and clears both states (not tracking).
  // False, the tracker unbound (model and imageTarget null, modelIndex -1),
  // for a null target, a record the constructor could not allocate, a
  // physical width that is not a finite value above 0, a model image of
  // width or height 0, tracking points the records refuse, or a failed
  // allocation.
  bool initFromModel(uint32_t index, TargetModel* targetModel);
  bool initFromImageTarget(uint32_t index, ImageTargetModel* target);
  bool isBound() const { return model != nullptr; }

  // One frame: TRACK_TRACKED with the new pose, TRACK_KEPT with the previous
  // pose, or TRACK_LOST (also for an idle or unbound tracker) with a zero
  // position and the orientation not written. The produced state then
  // becomes the previous one. A failure to size the working buffers is a
  // missed frame.
  int32_t track(Image** frameLevels, int32_t levelCount, const CameraIntrinsics* K,
                float position[3], SmallFloatVector* orientation);

  // Starts tracking from a recognised pose (position in physical units) or,
  // with resetWithPose, from its homography alone (the first frame then
  // computes the pose from scratch). Nothing for an unbound tracker.
  void setPose(const PaddedMatrix3* homography, const float position[3],
               const SmallFloatVector* orientation);
  void resetWithPose(const PaddedMatrix3* homography);
  // Both states cleared; not tracking.
  void clearResults();
  // The selection size of later frames; true.
  bool setTrackingParameter(uint32_t value);
  // out = the last frame's homography; false when out cannot hold it.
  bool getHomography(RowMatrix* out) const;

  TargetModel* model = nullptr;             // borrowed, or owned for an image target
  ImageTargetModel* imageTarget = nullptr;  // borrowed; null for a model target
  int32_t modelIndex = -1;
  TrackingParams* params = nullptr;
  FrameCache* cache = nullptr;
  TrackPatches* patches = nullptr;
  PoseState* current = nullptr;   // produced by the frame being tracked
  PoseState* previous = nullptr;  // the last frame's

 private:
  void unbind();
  bool finishBinding(uint32_t index, uint32_t pointCount);
  float physicalWidth() const { return model->header->physicalWidth_; }
};

// A physical width the pose conversions can divide by.
bool physicalWidthUsable(float width);

}  // namespace vizar
