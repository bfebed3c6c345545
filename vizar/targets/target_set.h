// The trackers of the targets one tracking slot follows, keyed by the model
// index its recogniser gave each target. The slot's job adds a tracker when
// the set is empty, hands it the recognition results, tracks every
// requested target on each frame and removes a target once it is lost.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/image.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/target_tracker.h"

namespace vizar {

// A recognition of one target: kind 1 when found; the position is the camera
// centre in target coordinates in physical units, the orientation the
// target-to-camera quaternion.
struct RecognizedTarget {
  int32_t modelIndex = -1;
  uint32_t kind = 0;
  PaddedMatrix3 homography{};
  float position[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector orientation;
};

// One target's outcome of a frame: kind 2 tracked, 1 the previous pose kept,
// 0 lost or not tracking (position and orientation zero).
struct TrackedTarget {
  int32_t modelIndex = -1;
  uint32_t kind = 0;
  float position[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector orientation{0.0f, 0.0f, 0.0f, 0.0f};
};

// The set's results of the last trackAll: valid until the next call. The
// records are kept from frame to frame so tracking allocates nothing once
// they hold as many entries as a frame asks for.
struct TrackedTargetList {
  const TrackedTarget* items = nullptr;
  uint32_t count = 0;
  bool ok = true;  // false when the list could not grow to every result
};

class TargetSet {
 public:
  TargetSet();
  TargetSet(const TargetSet&) = delete;
  TargetSet& operator=(const TargetSet&) = delete;
  virtual ~TargetSet();

  // Adds a tracker bound to the target under modelIndex. When a tracker for
  // this model exists already (for an image target: when the set holds any
  // tracker), nothing is added and the result says whether its key is
  // modelIndex. False for a null target, and when the tracker cannot be
  // allocated or bound (nothing is added then).
  bool addFromModel(TargetModel* targetModel, uint32_t modelIndex);
  bool addFromImageTarget(ImageTargetModel* imageTarget, uint32_t modelIndex);
  // Destroys the first tracker with the key; false when none has it.
  bool remove(uint32_t modelIndex);
  // The key of the first tracker bound to the model; false when none is.
  bool findModelIndex(const TargetModel* targetModel, uint32_t* modelIndex) const;
  // setPose (or, for resetFromRecognition, resetWithPose with the homography
  // alone) on the first tracker with each kind-1 entry's key, in list order.
  void updateFromRecognition(const RecognizedTarget* targets, uint32_t count);
  void resetFromRecognition(const RecognizedTarget* targets, uint32_t count);
  // Tracks each requested key that has a tracker, in request order.
  TrackedTargetList trackAll(Image** levels, int32_t levelsInArray, const uint32_t* requests,
                             uint32_t requestCount, const CameraIntrinsics* K);
  // trackAll on the set's own pyramid of the frame (width x height, stride
  // width); an empty list, ok false, when the pyramid cannot be built.
  TrackedTargetList trackFrame(const uint8_t* frame, int32_t width, int32_t height,
                               const uint32_t* requests, uint32_t requestCount,
                               const CameraIntrinsics* K);
  void clearAll();
  void setTrackingParameter(uint32_t value);

  uint32_t trackerCount() const { return count_; }
  // False when construction could not allocate its list head or level array.
  bool valid() const { return sentinel_ != nullptr && frameLevels != nullptr; }
  TargetTracker* trackerAt(uint32_t position) const;

  int32_t levelCount = 4;
  Image** frameLevels = nullptr;  // trackFrame's pyramid
  uint32_t maxPoints = kMaxSelectedPoints;

 private:
  struct Node {
    Node* next;
    Node* prev;
    TargetTracker* tracker;
  };
  TargetTracker* findKey(uint32_t modelIndex) const;
  bool append(TargetTracker* tracker);
  // A new tracker, bound by bind and appended; destroyed again on failure.
  template <typename Bind>
  bool addBound(Bind bind);
  bool reserveResults(uint32_t n);

  Node* sentinel_ = nullptr;
  uint32_t count_ = 0;
  TrackedTarget* results_ = nullptr;
  uint32_t resultCapacity_ = 0;
};

}  // namespace vizar
