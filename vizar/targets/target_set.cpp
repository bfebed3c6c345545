/*
 * Keeps target trackers in insertion order in a circular doubly linked list around a sentinel and
 * runs the requested ones on a frame. The add methods bind a tracker before linking it,
 * recognition results then reach it by key, and trackAll collects the outcomes; trackFrame first
 * builds the set's own pyramid and passes it to trackAll. Results are written to one reused
 * buffer, so a list is overwritten by the next tracking call. Nothing here locks, so a set must be
 * used by one thread at a time.
 */
#include "vizar/targets/target_set.h"

#include <new>

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/growable_array.h"
#include "vizar/targets/pyramid_levels.h"

namespace vizar {

TargetSet::TargetSet() {
  sentinel_ = static_cast<Node*>(hookAlloc(sizeof(Node)));
  // An empty ring points at itself, so the walks end at once. If the allocation failed, sentinel_
  // stays null, which the list methods test before walking.
  if (sentinel_) *sentinel_ = Node{sentinel_, sentinel_, nullptr};
  frameLevels = allocZeroedArray<Image*>(static_cast<uint64_t>(levelCount));
}

TargetSet::~TargetSet() {
  if (sentinel_) {
    Node* node = sentinel_->next;
    while (node != sentinel_) {
      // Read before the node is freed, since the loop still needs the link.
      Node* following = node->next;
      hookDelete(node->tracker);
      hookFree(node);
      node = following;
    }
    hookFree(sentinel_);
  }
  // The array was sized from levelCount in the constructor, so levelCount must still hold that
  // value here.
  freePyramidLevels(&frameLevels, levelCount);
  // The records were built with placement new in raw memory, so destructors are called by hand,
  // over the whole capacity and not just the last list.
  for (uint32_t i = 0; i < resultCapacity_; ++i) results_[i].~TrackedTarget();
  hookFree(results_);
}

TargetTracker* TargetSet::trackerAt(uint32_t position) const {
  // The bounds check keeps the walk off the sentinel, whose tracker is null.
  if (!sentinel_ || position >= count_) return nullptr;
  Node* node = sentinel_->next;
  for (uint32_t i = 0; i < position; ++i) node = node->next;
  return node->tracker;
}

// Different models may share a key; the tracker added first is then the one found.
TargetTracker* TargetSet::findKey(uint32_t modelIndex) const {
  if (!sentinel_) return nullptr;
  for (Node* node = sentinel_->next; node != sentinel_; node = node->next)
    if (node->tracker->modelIndex == static_cast<int32_t>(modelIndex)) return node->tracker;
  return nullptr;
}

// Takes over the tracker only on success; after false the caller still has to delete it.
bool TargetSet::append(TargetTracker* tracker) {
  if (!sentinel_) return false;
  Node* node = static_cast<Node*>(hookAlloc(sizeof(Node)));
  if (!node) return false;
  *node = Node{sentinel_, sentinel_->prev, tracker};
  // The old tail is linked before sentinel_->prev moves on, or it could no longer be reached. In
  // an empty ring the old tail is the sentinel itself.
  sentinel_->prev->next = node;
  sentinel_->prev = node;
  ++count_;
  return true;
}

template <typename Bind>
bool TargetSet::addBound(Bind bind) {
  TargetTracker* tracker = hookNew<TargetTracker>();
  if (!tracker) return false;
  // A tracker that cannot track is not kept: the caller learns of it now
  // rather than from a target that never appears.
  if (!bind(tracker) || !append(tracker)) {
    hookDelete(tracker);
    return false;
  }
  return true;
}

bool TargetSet::addFromModel(TargetModel* targetModel, uint32_t modelIndex) {
  if (!targetModel) return false;
  // Without a sentinel the search is skipped, and the add then fails in append.
  if (sentinel_) {
    for (Node* node = sentinel_->next; node != sentinel_; node = node->next)
      if (node->tracker->model == targetModel)
        return node->tracker->modelIndex == static_cast<int32_t>(modelIndex);
  }
  return addBound([&](TargetTracker* t) { return t->initFromModel(modelIndex, targetModel); });
}

bool TargetSet::addFromImageTarget(ImageTargetModel* imageTarget, uint32_t modelIndex) {
  if (!imageTarget) return false;
  // Only append raises count_, so a count above zero also means that the sentinel and a first
  // tracker exist.
  if (count_ > 0) return sentinel_->next->tracker->modelIndex == static_cast<int32_t>(modelIndex);
  return addBound(
      [&](TargetTracker* t) { return t->initFromImageTarget(modelIndex, imageTarget); });
}

bool TargetSet::remove(uint32_t modelIndex) {
  if (!sentinel_) return false;
  for (Node* node = sentinel_->next; node != sentinel_; node = node->next) {
    if (node->tracker->modelIndex != static_cast<int32_t>(modelIndex)) continue;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    hookDelete(node->tracker);
    hookFree(node);
    --count_;
    // Returning at once matters, because the loop would otherwise step from the freed node.
    return true;
  }
  return false;
}

bool TargetSet::findModelIndex(const TargetModel* targetModel, uint32_t* modelIndex) const {
  if (!sentinel_ || !modelIndex) return false;
  for (Node* node = sentinel_->next; node != sentinel_; node = node->next) {
    if (node->tracker->model != targetModel) continue;
    *modelIndex = static_cast<uint32_t>(node->tracker->modelIndex);
    return true;
  }
  return false;
}

void TargetSet::updateFromRecognition(const RecognizedTarget* targets, uint32_t count) {
  if (!targets) return;
  for (uint32_t i = 0; i < count; ++i) {
    const RecognizedTarget& t = targets[i];
    // Entries that were not found carry no usable pose, and keys without a tracker are passed over
    // below.
    if (t.kind != 1) continue;
    if (TargetTracker* tracker = findKey(static_cast<uint32_t>(t.modelIndex)))
      tracker->setPose(&t.homography, t.position, &t.orientation);
  }
}

void TargetSet::resetFromRecognition(const RecognizedTarget* targets, uint32_t count) {
  if (!targets) return;
  for (uint32_t i = 0; i < count; ++i) {
    const RecognizedTarget& t = targets[i];
    if (t.kind != 1) continue;
    if (TargetTracker* tracker = findKey(static_cast<uint32_t>(t.modelIndex)))
      tracker->resetWithPose(&t.homography);
  }
}

// Old records are not copied, because trackAll rewrites each one it reports. The old block is
// given up only once the new one exists, so a failure leaves buffer and capacity as they were.
bool TargetSet::reserveResults(uint32_t n) {
  if (n <= resultCapacity_) return true;
  const uint32_t grown = nextPowerOfTwo(n);
  if (grown == 0) return false;
  auto* block = static_cast<TrackedTarget*>(hookAlloc(sizeof(TrackedTarget) * uint64_t{grown}));
  if (!block) return false;
  // All records are constructed, not just n, so that the destructor loops can run over
  // resultCapacity_.
  for (uint32_t i = 0; i < grown; ++i) new (&block[i]) TrackedTarget();
  for (uint32_t i = 0; i < resultCapacity_; ++i) results_[i].~TrackedTarget();
  hookFree(results_);
  results_ = block;
  resultCapacity_ = grown;
  return true;
}

TrackedTargetList TargetSet::trackAll(Image** levels, int32_t levelsInArray,
                                      const uint32_t* requests, uint32_t requestCount,
                                      const CameraIntrinsics* K) {
  TrackedTargetList list;
  if (count_ == 0 || !requests) return list;
  uint32_t wanted = 0;
  // Repeated keys count each time. With a tracker for key 3 only, requests {8, 3, 3} need two
  // records.
  for (uint32_t r = 0; r < requestCount; ++r)
    if (findKey(requests[r])) ++wanted;
  // Space is secured before any tracker runs, so a failure here leaves the trackers' state
  // untouched.
  if (!reserveResults(wanted)) {
    list.ok = false;
    return list;
  }
  uint32_t n = 0;
  for (uint32_t r = 0; r < requestCount; ++r) {
    TargetTracker* tracker = findKey(requests[r]);
    if (!tracker) continue;
    TrackedTarget& out = results_[n++];
    out.modelIndex = static_cast<int32_t>(requests[r]);
    // Records are reused between frames, so the last frame's pose is cleared before the tracker
    // writes.
    out.position[0] = out.position[1] = out.position[2] = 0.0f;
    out.orientation.resize(4);
    for (uint32_t i = 0; i < out.orientation.size; ++i) out.orientation[i] = 0.0f;
    out.kind = static_cast<uint32_t>(
        tracker->track(levels, levelsInArray, K, out.position, &out.orientation));
  }
  list.items = results_;
  list.count = n;
  return list;
}

TrackedTargetList TargetSet::trackFrame(const uint8_t* frame, int32_t width, int32_t height,
                                        const uint32_t* requests, uint32_t requestCount,
                                        const CameraIntrinsics* K) {
  // The pyramid is built even when the set is empty, so a bad frame is reported through ok in that
  // case too.
  if (!frameLevels || !buildPyramidLevels(&frameLevels, frame, width, height, levelCount)) {
    TrackedTargetList failed;
    failed.ok = false;
    return failed;
  }
  return trackAll(frameLevels, levelCount, requests, requestCount, K);
}

// The trackers stay in the set with their keys; only their results are cleared.
void TargetSet::clearAll() {
  if (!sentinel_) return;
  for (Node* node = sentinel_->next; node != sentinel_; node = node->next)
    node->tracker->clearResults();
}

void TargetSet::setTrackingParameter(uint32_t value) {
  maxPoints = value;
  if (!sentinel_) return;
  for (Node* node = sentinel_->next; node != sentinel_; node = node->next)
    node->tracker->setTrackingParameter(value);
}

}  // namespace vizar
