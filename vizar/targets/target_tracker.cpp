/*
 * Keeps one target's pose between frames in two states, with the per-frame work done by
 * trackTargetFrame. Binding fills the point cache and sizes both states; setPose or resetWithPose
 * then starts them, since a freshly bound tracker is idle. Each bound track() call reads previous,
 * writes current, hands out the result and finally copies current over previous for the next
 * frame. Positions are stored in target widths, so they are divided by the physical width on the
 * way in and multiplied by it on the way out.
 */
#include "vizar/targets/target_tracker.h"

#include <cmath>
#include <initializer_list>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

// Step 1 of every start: the state forgets its pose and stops tracking.
void clearState(PoseState* s) {
  s->position[0] = s->position[1] = s->position[2] = 0.0f;
  s->tracking = 0;
  s->poseValid = 0;
  s->resultKind = 0;
  s->missCount = 0;
  // Only elements that exist are zeroed, so an empty orientation or homography passes through and
  // nothing is allocated here.
  for (uint32_t i = 0; i < s->orientation.size; ++i) s->orientation[i] = 0.0f;
  RowMatrix& h = s->homography;
  for (uint32_t r = 0; r < h.rows; ++r)
    for (uint32_t c = 0; c < h.cols; ++c) h.at(r, c) = 0.0f;
  s->pointFlags.clear();
  s->motion.frames = 0;
}

// Clears s and starts it from H; false when the 3 x 3 homography cannot be had.
bool startFromHomography(PoseState* s, const PaddedMatrix3* H) {
  // Clearing first leaves poseValid at 0, which only setPose raises afterwards. It also means that
  // a failed resize leaves the state not tracking, not half started.
  clearState(s);
  if (!s->homography.resize(3, 3)) return false;
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 3; ++c)
      s->homography.at(r, c) = H->at(static_cast<int>(r), static_cast<int>(c));
  s->tracking = 1;
  return true;
}

}  // namespace

// NaN already fails the first comparison; isfinite turns away positive infinity.
bool physicalWidthUsable(float width) { return width > 0.0f && std::isfinite(width); }

TargetTracker::TargetTracker()
    : params(hookNew<TrackingParams>()),
      cache(hookNew<FrameCache>()),
      patches(hookNew<TrackPatches>()),
      current(hookNew<PoseState>()),
      previous(hookNew<PoseState>()) {}

TargetTracker::~TargetTracker() {
  unbind();
  hookDelete(params);
  hookDelete(cache);
  hookDelete(patches);
  hookDelete(current);
  hookDelete(previous);
}

void TargetTracker::unbind() {
  // An image target's model is the tracker's own header-only record.
  if (imageTarget) hookDelete(model);
  // imageTarget tells whether the model is owned, so it is cleared only after the test above. With
  // both pointers null, a second call deletes nothing.
  model = nullptr;
  imageTarget = nullptr;
  modelIndex = -1;
}

// modelIndex is set only once both states accept the point count; on false the callers unbind.
bool TargetTracker::finishBinding(uint32_t index, uint32_t pointCount) {
  if (!current->reset(pointCount) || !previous->reset(pointCount)) return false;
  modelIndex = static_cast<int32_t>(index);
  return true;
}

bool TargetTracker::initFromModel(uint32_t index, TargetModel* targetModel) {
  // Letting go of the old target first means that every early return below leaves the tracker
  // unbound.
  unbind();
  if (!targetModel || !targetModel->header || !targetModel->pyramid) return false;
  if (!params || !cache || !patches || !current || !previous) return false;
  const ModelHeader& h = *targetModel->header;
  if (!physicalWidthUsable(h.physicalWidth_) || h.modelWidth_ == 0 || h.modelHeight_ == 0 ||
      h.trackingPositionCount_ < 0)
    return false;
  // The sign was checked above because this cast would turn -1 into 4294967295 points.
  const uint32_t count = static_cast<uint32_t>(h.trackingPositionCount_);
  if (!setupTrackingPoints(targetModel->pyramid, targetModel->trackingPositions, count,
                           h.gridLevelCount_, targetModel->gridLevelCounts, cache, 0))
    return false;
  // From here a failure has to go through unbind(); before this, model was still null.
  model = targetModel;
  if (!finishBinding(index, count)) {
    unbind();
    return false;
  }
  return true;
}

bool TargetTracker::initFromImageTarget(uint32_t index, ImageTargetModel* target) {
  unbind();
  if (!target || !target->pyramid || !target->modelImage || !target->gridLevelCounts) return false;
  if (!params || !cache || !patches || !current || !previous) return false;
  if (!physicalWidthUsable(target->physicalWidth) || target->modelImage->width == 0 ||
      target->modelImage->height == 0)
    return false;
  TargetModel* own = hookNew<TargetModel>();
  if (!own) return false;
  own->header = hookNew<ModelHeader>();
  // The tracker does not hold own yet, so unbind() could not reach it and it is deleted here.
  if (!own->header) {
    hookDelete(own);
    return false;
  }
  ModelHeader::init(*own->header);
  own->header->modelWidth_ = target->modelImage->width;
  own->header->modelHeight_ = target->modelImage->height;
  own->header->detModelWidth_ = target->roiWidth;
  own->header->detModelHeight_ = target->roiHeight;
  own->header->physicalWidth_ = target->physicalWidth;
  // Both pointers are set before the steps that can fail, because unbind() deletes the model only
  // when imageTarget is set.
  model = own;
  imageTarget = target;
  const uint32_t count = target->trackingPointCount;
  if (!setupTrackingPoints(target->pyramid, target->trackingPositions, count, kMaxPointGroups,
                           target->gridLevelCounts, cache, 0) ||
      !finishBinding(index, count)) {
    unbind();
    return false;
  }
  return true;
}

int32_t TargetTracker::track(Image** frameLevels, int32_t levelCount, const CameraIntrinsics* K,
                             float position[3], SmallFloatVector* orientation) {
  if (!isBound()) {
    position[0] = position[1] = position[2] = 0.0f;
    return TRACK_LOST;
  }
  int32_t kind;
  // Without working patches no tracking is attempted: a target being tracked goes through the miss
  // rule, any other is idle.
  if (allocateTrackingPatches(cache->points.rows, params->maxPoints, patches)) {
    kind = trackTargetFrame(frameLevels, levelCount, K, params, cache, previous, current, patches);
  } else if (previous->tracking == 1) {
    kind = applyMissRule(params, previous, current);
  } else {
    kind = TRACK_IDLE;
  }
  const float w = physicalWidth();
  if (kind == TRACK_TRACKED || kind == TRACK_KEPT) {
    const PoseState* s = kind == TRACK_TRACKED ? current : previous;
    // With w = 0.2, a stored 2.5 widths comes out as 0.5.
    for (int i = 0; i < 3; ++i) position[i] = w * s->position[i];
    orientation->assign(s->orientation);
  } else {
    position[0] = position[1] = position[2] = 0.0f;
    kind = TRACK_LOST;
  }
  current->resultKind = static_cast<uint32_t>(kind);
  // This must follow the output above, since a kept pose is read from previous, which is
  // overwritten here. resultKind is set before it so that both states carry it.
  previous->copyFrom(*current);
  return kind;
}

void TargetTracker::setPose(const PaddedMatrix3* homography, const float position[3],
                            const SmallFloatVector* orientation) {
  if (!isBound() || !homography || !position || !orientation) return;
  const float w = physicalWidth();
  for (PoseState* s : {current, previous}) {
    // A state that cannot be started stays cleared, while the other is still given the pose.
    if (!startFromHomography(s, homography)) continue;
    for (int i = 0; i < 3; ++i) s->position[i] = position[i] / w;
    s->orientation.assign(*orientation);
    s->poseValid = 1;
  }
}

void TargetTracker::resetWithPose(const PaddedMatrix3* homography) {
  if (!isBound() || !homography) return;
  startFromHomography(current, homography);
  startFromHomography(previous, homography);
}

void TargetTracker::clearResults() {
  if (current) clearState(current);
  if (previous) clearState(previous);
}

bool TargetTracker::setTrackingParameter(uint32_t value) {
  if (params) params->maxPoints = value;
  return true;
}

// Reads previous because track() ends by copying the new state there; after setPose or
// resetWithPose it holds the homography given to them.
bool TargetTracker::getHomography(RowMatrix* out) const {
  if (!out || !previous) return false;
  return out->assign(previous->homography);
}

}  // namespace vizar
