/*
 * Recognizes and then tracks a set of known targets, as jobs bound to a fixed table of slots. A
 * target begins in the wait queue, gets a free slot when a recognizer is idle, and keeps that slot
 * for tracking on later frames until it is lost or removed. setFrame supplies the frame, takeJob
 * hands out a job, runJob does the heavy work on the slot, and completeJob advances the slot's
 * state and records the outcome. Readers see only the copy that publishResults makes of those
 * internal results.
 */
#include "vizar/targets/tracking_engine.h"

#include <algorithm>
#include <cstdint>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

// If the vector cannot hold four floats it is left as it was. The real part comes first.
void setIdentity(SmallFloatVector& q) {
  if (!q.resize(4)) return;
  q[0] = 1.0f;
  q[1] = q[2] = q[3] = 0.0f;
}

void setZeroPose(float position[3], SmallFloatVector& orientation) {
  position[0] = position[1] = position[2] = 0.0f;
  setIdentity(orientation);
}

}  // namespace

// Adds the slot's target to the recognizer for this one job and removes it afterwards. The index
// stays behind in modelIndices, where track and freeSlot use it as the key into the slot's
// targetSet. On false, runJob writes a not-found result.
bool DefaultJobBodies::recognize(const TrackingEngine& engine, TargetSlot& slot) {
  if (!slot.frame || slot.recognizerIndex < 0 || slot.recognizerIndex >= engine.recognizerCount)
    return false;
  Recognizer& recognizer = engine.recognizers[slot.recognizerIndex].recognizer;
  // A target carries either a model or an image target with the other null, so testing the model
  // picks the kind.
  const int32_t index = slot.target.model ? recognizer.addModelTarget(slot.target.model, slot.target.sequence)
                                          : recognizer.addImageTarget(slot.target.imageTarget);
  if (index < 0) return false;
  // Room for one index was made at init.
  slot.modelIndices.clear();
  slot.modelIndices.push_back(index);
  // The unsigned frame sizes are capped at INT32_MAX so that the cast cannot make them negative.
  recognizer.recognize(&slot.recognitionResults, slot.frame->image(),
                       static_cast<int32_t>(std::min<uint32_t>(engine.width, INT32_MAX)),
                       static_cast<int32_t>(std::min<uint32_t>(engine.height, INT32_MAX)),
                       slot.modelIndices.data(), 1, &engine.camera);
  recognizer.removeTarget(index);
  return true;
}

// Leaves its result in trackingResults, where an empty list or a first record of kind 0 means
// lost. The first job after a recognition finds no tracker in targetSet, so it adds one and seeds
// it from the recognition results; later jobs continue with that tracker.
void DefaultJobBodies::track(const TrackingEngine& engine, TargetSlot& slot) {
  slot.trackingResults.clear();
  if (slot.modelIndices.empty() || !slot.frame) return;  // integrates as lost
  const uint32_t key = static_cast<uint32_t>(slot.modelIndices.front());
  if (slot.targetSet.trackerCount() == 0) {
    const bool added = slot.target.model ? slot.targetSet.addFromModel(slot.target.model, key)
                                         : slot.targetSet.addFromImageTarget(
                                               slot.target.imageTarget, key);
    if (!added) return;
    slot.targetSet.updateFromRecognition(slot.recognitionResults.data(),
                                         static_cast<uint32_t>(slot.recognitionResults.size()));
  }
  const CameraIntrinsics K{engine.camera};
  const TrackedTargetList list =
      slot.targetSet.trackAll(slot.frame->pyramid(), static_cast<int32_t>(engine.pyramidLevels),
                              &key, 1, &K);
  // A list that cannot hold the results stays empty: the target counts as
  // lost and its tracker goes.
  if (list.ok && reserveChecked(slot.trackingResults, list.count)) {
    for (uint32_t i = 0; i < list.count; ++i) slot.trackingResults.push_back(list.items[i]);
  }
  // Dropping the tracker brings trackerCount() back to 0, so the next target tracked in this slot
  // is seeded from a new recognition.
  if (slot.trackingResults.empty() || slot.trackingResults.front().kind == 0) {
    slot.targetSet.remove(key);
  }
}

TrackingEngine::~TrackingEngine() { shutdown(); }

// Builds the recognizers, then the slots, then the room in the lists. Each failure on the way goes
// through shutdown, so false leaves an engine with null arrays and zero counts.
bool TrackingEngine::init(int32_t maxTargetCount, int32_t recognizerTotal, uint32_t frameWidth,
                          uint32_t frameHeight, const float cameraRows[9]) {
  if (maxTargetCount < 0 || recognizerTotal < 0 || !cameraRows) return false;
  maxTargets = maxTargetCount;
  recognizerCount = recognizerTotal;
  width = frameWidth;
  height = frameHeight;
  recognizers = newCountedArray<RecognizerEntry>(static_cast<uint64_t>(recognizerCount));
  bool built = recognizers != nullptr;
  for (int32_t i = 0; built && i < recognizerCount; ++i) built = recognizers[i].recognizer.valid();
  if (!built) {
    shutdown();
    return false;
  }
  slots = newCountedArray<TargetSlot>(static_cast<uint64_t>(maxTargets));
  if (!slots) {
    shutdown();
    return false;
  }
  // Every list a frame touches gets its room now, so that scheduling and
  // completion never grow one: a slot has at most one job and one result.
  bool room = reserveChecked(jobQueue, static_cast<size_t>(maxTargets));
  for (int32_t i = 0; room && i < maxTargets; ++i) {
    TargetSlot& slot = slots[i];
    room = slot.targetSet.valid() && reserveChecked(slot.modelIndices, 1) &&
           reserveChecked(slot.recognitionResults, 1) && reserveChecked(slot.trackingResults, 1);
  }
  if (!room) {
    shutdown();
    return false;
  }
  // Slot 0 exists only when maxTargets is above 0; with no slot to ask, 4 is used.
  pyramidLevels = maxTargets > 0 ? static_cast<uint32_t>(slots[0].targetSet.levelCount) : 4u;
  currentFrame = nullptr;
  currentTimestamp = 0;
  lastScheduledTimestamp = 0;
  for (int r = 0; r < 3; ++r) {
    // cameraRows is row by row: element 5 goes to row 1, column 2. The padding column is set to
    // zero.
    for (int c = 0; c < 3; ++c) camera.at(r, c) = cameraRows[3 * r + c];
    camera.at(r, 3) = 0.0f;
  }
  return true;
}

// Compares the id only. The pointer goes into knownTargets and is valid until that list changes.
const KnownTarget* TrackingEngine::findKnown(uint32_t targetId) const {
  for (const KnownTarget& known : knownTargets) {
    if (known.targetId == targetId) return &known;
  }
  return nullptr;
}

// Slots keep their own copy of a KnownTarget; this asks whether that copy still matches a known
// one, through sameEntry and not by id alone. It is how a slot learns that its target was removed.
bool TrackingEngine::isKnown(const KnownTarget& target) const {
  for (const KnownTarget& known : knownTargets) {
    if (known.sameEntry(target)) return true;
  }
  return false;
}

// Refuses a null entry or an id already known. All lists get their room before the target is
// stored, so a failed reservation adds nothing.
bool TrackingEngine::addTarget(const KnownTarget& target) {
  if (!target.entry || findKnown(target.targetId)) return false;
  // The wait queue and both result lists hold at most one entry per known
  // target: growing them here keeps every later frame free of allocations.
  const size_t n = knownTargets.size() + 1;
  if (!reserveChecked(waitQueue, n) || !reserveChecked(internalResults, n) ||
      !reserveChecked(publishedResults, n) || !pushBackChecked(knownTargets, target)) {
    return false;
  }
  // A target removed and added again may still occupy a slot. It then gets no wait entry, since
  // that would put it into a second slot.
  bool held = false;
  for (int32_t i = 0; i < maxTargets && !held; ++i) {
    held = slots[i].state != SLOT_FREE && slots[i].target.sameEntry(target);
  }
  // Stamped with the current frame, so recognition starts with a frame of another time stamp.
  if (!held) waitQueue.push_back(WaitEntry{target.targetId, currentTimestamp});
  return true;
}

bool TrackingEngine::addModelTarget(RegistryEntry* entry, TargetModel* model) {
  if (!entry) return false;
  return addTarget(KnownTarget{entry->id, entry, model, nullptr, entry->sequence});
}

bool TrackingEngine::addImageTarget(RegistryEntry* entry, ImageTargetModel* imageTarget) {
  if (!entry) return false;
  return addTarget(KnownTarget{entry->id, entry, nullptr, imageTarget, entry->sequence});
}

// Takes the target out of the wait queue and both result lists but leaves its slot alone, because
// a job may be running there. completeJob or scheduleTracking frees the slot once isKnown fails.
bool TrackingEngine::removeTarget(uint32_t targetId) {
  auto known = std::find_if(knownTargets.begin(), knownTargets.end(),
                            [&](const KnownTarget& k) { return k.targetId == targetId; });
  if (known == knownTargets.end()) return false;
  auto wait = std::find_if(waitQueue.begin(), waitQueue.end(),
                           [&](const WaitEntry& w) { return w.targetId == targetId; });
  if (wait != waitQueue.end()) waitQueue.erase(wait);
  for (HookVector<TargetResultEntry>* list : {&internalResults, &publishedResults}) {
    auto entry = std::find_if(list->begin(), list->end(),
                              [&](const TargetResultEntry& e) { return e.targetId == targetId; });
    if (entry != list->end()) list->erase(entry);
  }
  knownTargets.erase(known);
  return true;
}

bool TrackingEngine::findTarget(uint32_t targetId, uint32_t* position) const {
  for (size_t i = 0; i < knownTargets.size(); ++i) {
    if (knownTargets[i].targetId == targetId) {
      if (position) *position = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

// init does not hand the stored flag to the recognizers, so they learn the mode only from a call
// made after init.
void TrackingEngine::setSearchMode(bool halfResolution) {
  halfResolutionSearch = halfResolution;
  for (int32_t i = 0; i < recognizerCount && recognizers; ++i)
    recognizers[i].recognizer.setSearchMode(halfResolution);
}

// The engine holds its own reference to the current frame, apart from those of the jobs. A frame
// with the current time stamp counts as the same frame and is ignored, also after reset, which
// keeps the stamp.
void TrackingEngine::setFrame(FrameSlotBase* frame) {
  if (!frame) return;
  const uint64_t t = frame->timestamp();
  if (t == currentTimestamp) return;
  if (currentFrame) currentFrame->release();
  currentFrame = frame;
  currentTimestamp = t;
  currentFrame->acquire();
}

// Makes one scheduling pass per frame, and only once the queue has run dry; true means that a job
// is ready. A slot or recognizer freed after the pass waits for the next frame.
bool TrackingEngine::schedule() {
  if (!jobQueue.empty()) return true;
  // Without a frame (before the first one, after a reset) nothing is bound.
  if (!currentFrame || lastScheduledTimestamp == currentTimestamp) return false;
  // Set before the two passes, which compare wait entries and slots against it.
  lastScheduledTimestamp = currentTimestamp;
  scheduleRecognition();
  scheduleTracking();
  return !jobQueue.empty();
}

// The slot keeps its recognition or tracking state while its index leaves the queue. reset relies
// on that difference to tell a running job from a queued one.
bool TrackingEngine::takeJob(EngineJob* job) {
  if (!job || !schedule()) return false;
  job->engine = this;
  job->slotIndex = static_cast<int32_t>(jobQueue.front());
  jobQueue.erase(jobQueue.begin());
  return true;
}

bool TrackingEngine::hasJob() { return schedule(); }

// Claims everything the job needs: the recognizer, a frame reference and one in-flight unit on the
// entry. completeJob or cancelQueuedJob gives them back. The target is copied, so the job does not
// depend on knownTargets.
void TrackingEngine::assignRecognition(int32_t slotIndex, FrameSlotBase* frame,
                                       int32_t recognizerIndex, const KnownTarget& target) {
  TargetSlot& slot = slots[slotIndex];
  target.entry->inFlight.fetch_add(1);
  recognizers[recognizerIndex].busy = 1;
  slot.state = SLOT_RECOGNITION;
  slot.recognizerIndex = recognizerIndex;
  slot.targetId = target.targetId;
  slot.frame = frame;
  frame->acquire();
  slot.frameTimestamp = frame->timestamp();
  slot.target = target;
}

// The slot keeps its target, modelIndices and targetSet from the jobs before; only the frame and
// the in-flight unit are claimed anew.
void TrackingEngine::assignTracking(int32_t slotIndex, FrameSlotBase* frame) {
  TargetSlot& slot = slots[slotIndex];
  slot.target.entry->inFlight.fetch_add(1);
  slot.state = SLOT_TRACKING;
  slot.frame = frame;
  frame->acquire();
  slot.frameTimestamp = frame->timestamp();
}

// Pairs waiting targets with idle recognizers and free slots until one of the three runs out. An
// entry stamped with this frame is passed over, since it was already tried on it or was added
// during it.
void TrackingEngine::scheduleRecognition() {
  for (;;) {
    auto wait = std::find_if(waitQueue.begin(), waitQueue.end(), [&](const WaitEntry& w) {
      return w.timestamp != lastScheduledTimestamp;
    });
    if (wait == waitQueue.end()) return;
    int32_t recognizer = 0;
    while (recognizer < recognizerCount && recognizers[recognizer].busy) ++recognizer;
    if (recognizer == recognizerCount) return;
    int32_t slot = 0;
    while (slot < maxTargets && slots[slot].state != SLOT_FREE) ++slot;
    if (slot == maxTargets) return;
    // An entry whose target is no longer known is dropped without a job. The erase comes after the
    // last use of wait, which it invalidates.
    const KnownTarget* known = findKnown(wait->targetId);
    if (known) assignRecognition(slot, currentFrame, recognizer, *known);
    waitQueue.erase(wait);
    if (known) jobQueue.push_back(static_cast<uint32_t>(slot));
  }
}

// Ends because each round takes one slot out of SLOT_TRACKED, either to free or to tracking. A
// slot recognized on this very frame is skipped until the next one.
void TrackingEngine::scheduleTracking() {
  for (;;) {
    int32_t i = 0;
    while (i < maxTargets && !(slots[i].state == SLOT_TRACKED &&
                               slots[i].frameTimestamp != lastScheduledTimestamp)) {
      ++i;
    }
    if (i == maxTargets) return;
    if (!isKnown(slots[i].target)) {
      freeSlot(i);
      continue;
    }
    // A frame whose pyramid cannot be built still gets the job: tracking on
    // it then fails and the target is lost, instead of staying stuck.
    currentFrame->buildPyramid(pyramidLevels);
    assignTracking(i, currentFrame);
    jobQueue.push_back(static_cast<uint32_t>(i));
  }
}

// Works on the slot alone and leaves queues and states to completeJob. A slot in neither job state
// gets a not-found result.
void TrackingEngine::runJob(EngineJob* job) {
  if (!job || !job->engine || job->slotIndex < 0 || job->slotIndex >= job->engine->maxTargets) {
    return;
  }
  TrackingEngine& engine = *job->engine;
  TargetSlot& slot = engine.slots[job->slotIndex];
  if (slot.state == SLOT_RECOGNITION) {
    slot.modelIndices.clear();
    slot.recognitionResults.clear();
    if ((!slot.target.model && !slot.target.imageTarget) ||
        !engine.bodies_->recognize(engine, slot)) {
      setNotFoundResults(slot);
      return;
    }
    engine.toTrackingResults(slot);
  } else if (slot.state == SLOT_TRACKING) {
    engine.bodies_->track(engine, slot);
  } else {
    setNotFoundResults(slot);
  }
}

// Gives a recognition the same form as a tracking result, so recordOutcome can read either. Kind 1
// becomes kind 2 with its pose; other kinds keep the default record.
void TrackingEngine::toTrackingResults(TargetSlot& slot) const {
  slot.trackingResults.clear();
  if (!reserveChecked(slot.trackingResults, slot.recognitionResults.size())) return;
  const bool hasObject = slot.target.model || slot.target.imageTarget;
  for (const RecognizedTarget& recognized : slot.recognitionResults) {
    TrackedTarget tracked;
    tracked.modelIndex = recognized.modelIndex;
    if (recognized.kind == 1 && hasObject) {
      tracked.kind = 2;
      std::copy(recognized.position, recognized.position + 3, tracked.position);
      tracked.orientation.assign(recognized.orientation);
    }
    slot.trackingResults.push_back(tracked);
  }
}

void TrackingEngine::setNotFoundResults(TargetSlot& slot) {
  // Room for one record of each was made at init.
  slot.recognitionResults.clear();
  slot.trackingResults.clear();
  // Checking the capacity first keeps emplace_back from allocating. Where there is no room the
  // list stays empty, which completeJob and recordOutcome also read as not found.
  if (slot.recognitionResults.capacity() > 0) {
    slot.recognitionResults.emplace_back();
    slot.recognitionResults.back().modelIndex = -1;
  }
  if (slot.trackingResults.capacity() > 0) {
    slot.trackingResults.emplace_back();
    TrackedTarget& tracked = slot.trackingResults.back();
    tracked.modelIndex = -1;
    setZeroPose(tracked.position, tracked.orientation);
  }
}

// Drops the tracker and its key and marks the slot free. The first result's pose is zeroed but its
// kind, the target id and the time stamp stay, because completeJob still records them afterwards.
void TrackingEngine::freeSlot(int32_t slotIndex) {
  if (slotIndex < 0 || slotIndex >= maxTargets) return;
  TargetSlot& slot = slots[slotIndex];
  if (!slot.modelIndices.empty()) {
    if (slot.targetSet.trackerCount() > 0) {
      slot.targetSet.remove(static_cast<uint32_t>(slot.modelIndices.front()));
    }
    slot.modelIndices.clear();
  }
  if (!slot.trackingResults.empty()) {
    TrackedTarget& first = slot.trackingResults.front();
    setZeroPose(first.position, first.orientation);
  }
  slot.state = SLOT_FREE;
}

// Keeps one entry per target id, overwritten by each completed job.
void TrackingEngine::recordOutcome(const TargetSlot& slot) {
  // An empty list (nothing could be added or tracked) reads as not found.
  static const TrackedTarget kNotFound{};
  const TrackedTarget& outcome =
      slot.trackingResults.empty() ? kNotFound : slot.trackingResults.front();
  auto entry = std::find_if(internalResults.begin(), internalResults.end(),
                            [&](const TargetResultEntry& e) { return e.targetId == slot.targetId; });
  if (entry == internalResults.end()) {
    internalResults.emplace_back();  // room made when the target was added
    entry = internalResults.end() - 1;
    entry->targetId = slot.targetId;
  }
  entry->frameTimestamp = slot.frameTimestamp;
  entry->kind = outcome.kind;
  std::copy(outcome.position, outcome.position + 3, entry->position);
  // The identity is written out here instead of being copied from kNotFound.
  if (slot.trackingResults.empty()) {
    setIdentity(entry->orientation);
  } else {
    entry->orientation.assign(outcome.orientation);
  }
}

// Gives back what the job claimed, moves the slot on and records the result. Example: found on
// stamp 10, the slot becomes tracked with 10 and gets a tracking job at 11; lost there, it waits
// with stamp 11 and can be recognized again at 12. The return value tells whether another job is
// ready.
bool TrackingEngine::completeJob(const EngineJob* job) {
  if (!job || job->engine != this || job->slotIndex < 0 || job->slotIndex >= maxTargets) {
    return false;
  }
  TargetSlot& slot = slots[job->slotIndex];
  // Asked once, up front: the target may have been removed while the job ran, and then its slot is
  // freed without a new wait entry.
  const bool known = isKnown(slot.target);
  // A pending job holds its frame and one in-flight unit together; a slot
  // without a frame has nothing to give back (a job completed twice).
  if (slot.frame) {
    slot.frame->release();
    slot.frame = nullptr;
    if (slot.target.entry) slot.target.entry->inFlight.fetch_sub(1);
  }
  if (slot.state == SLOT_TRACKING) {
    const uint32_t kind = slot.trackingResults.empty() ? 0 : slot.trackingResults.front().kind;
    if (kind != 0) {
      if (known) {
        slot.state = SLOT_TRACKED;
      } else {
        freeSlot(job->slotIndex);
      }
    } else {
      // A target just lost goes to the front of the queue, ahead of those that recognition has
      // failed to find, which join at the back below.
      if (known) waitQueue.insert(waitQueue.begin(), WaitEntry{slot.targetId, slot.frameTimestamp});
      freeSlot(job->slotIndex);
    }
  } else if (slot.state == SLOT_RECOGNITION) {
    const bool found =
        !slot.recognitionResults.empty() && slot.recognitionResults.front().kind == 1;
    if (found && known) {
      slot.state = SLOT_TRACKED;
    } else {
      if (!found && known) waitQueue.push_back(WaitEntry{slot.targetId, slot.frameTimestamp});
      freeSlot(job->slotIndex);
    }
    // The recognizer becomes idle whatever the outcome, and before schedule() looks for one.
    if (slot.recognizerIndex >= 0 && slot.recognizerIndex < recognizerCount) {
      recognizers[slot.recognizerIndex].busy = 0;
    }
  }
  // Comes after freeSlot, so a lost target is recorded with the zero pose. A removed target is not
  // recorded, which keeps its results from reappearing.
  if (known) recordOutcome(slot);
  return schedule();
}

void TrackingEngine::publishResults() {
  // Same size or smaller reuses the published entries in place; the room
  // for one entry per target was made when the target was added.
  if (!reserveChecked(publishedResults, internalResults.size())) return;
  // Three published and two internal entries shrink to two, both overwritten; one published and
  // three internal overwrite one and append two.
  publishedResults.resize(std::min(publishedResults.size(), internalResults.size()));
  for (size_t i = 0; i < internalResults.size(); ++i) {
    if (i < publishedResults.size()) {
      publishedResults[i] = internalResults[i];
    } else {
      publishedResults.push_back(internalResults[i]);
    }
  }
}

// Counts the entries copyResults would write given enough room: kinds 2, 0, 2 give 2.
int32_t TrackingEngine::countPublished() const {
  int32_t n = 0;
  for (const TargetResultEntry& e : publishedResults) n += e.kind != 0 ? 1 : 0;
  return n;
}

// State 1 means a result exists but the target was not found, 2 that it was. State 0 comes only
// from getResult, for a target without a published result.
void copyEngineResult(EngineResult* out, const TargetResultEntry* entry) {
  out->frameTimestamp = entry->frameTimestamp;
  out->targetId = entry->targetId;
  out->state = entry->kind == 0 ? 1 : 2;
  std::copy(entry->position, entry->position + 3, out->position);
  out->orientation.assign(entry->orientation);
}

// Entries of kind 0 are skipped and do not use up max. A null out or a max of zero or less writes
// nothing.
int32_t TrackingEngine::copyResults(EngineResult* out, int32_t max) const {
  if (!out || max <= 0) return 0;
  int32_t written = 0;
  for (const TargetResultEntry& e : publishedResults) {
    if (written == max) break;
    if (e.kind == 0) continue;
    copyEngineResult(out + written, &e);
    ++written;
  }
  return written;
}

// False only for a null out or an unknown id. A known target with nothing published yet still
// succeeds, with state 0, stamp 0 and the zero pose.
bool TrackingEngine::getResult(EngineResult* out, uint32_t targetId) const {
  if (!out || !findKnown(targetId)) return false;
  for (const TargetResultEntry& e : publishedResults) {
    if (e.targetId == targetId) {
      copyEngineResult(out, &e);
      return true;
    }
  }
  out->frameTimestamp = 0;
  out->targetId = targetId;
  out->state = 0;
  setZeroPose(out->position, out->orientation);
  return true;
}

// Leaves currentTimestamp as it is, so setFrame does not accept the same frame again.
void TrackingEngine::releaseCurrentFrame() {
  if (currentFrame) currentFrame->release();
  currentFrame = nullptr;
}

// Returns the frame, the in-flight unit and the recognizer of a job nobody has taken. The slot's
// state is left to the caller.
void TrackingEngine::cancelQueuedJob(uint32_t slotIndex) {
  TargetSlot& slot = slots[slotIndex];
  if (slot.frame) {
    slot.frame->release();
    slot.frame = nullptr;
    if (slot.target.entry) slot.target.entry->inFlight.fetch_sub(1);
  }
  if (slot.state == SLOT_RECOGNITION && slot.recognizerIndex >= 0 &&
      slot.recognizerIndex < recognizerCount) {
    recognizers[slot.recognizerIndex].busy = 0;
  }
}

// Sends every held target that is still known back to the wait queue and empties the slots. False,
// with nothing changed, while a taken job has not been completed.
bool TrackingEngine::reset() {
  // A taken job still runs on its slot: refuse before touching anything.
  for (int32_t i = 0; i < maxTargets; ++i) {
    const uint32_t state = slots[i].state;
    if (state != SLOT_RECOGNITION && state != SLOT_TRACKING) continue;
    if (std::find(jobQueue.begin(), jobQueue.end(), static_cast<uint32_t>(i)) == jobQueue.end()) {
      return false;
    }
  }
  internalResults.clear();
  publishedResults.clear();
  for (uint32_t index : jobQueue) {
    cancelQueuedJob(index);
    // Not a real tracking state: it lets the loop below requeue and free this slot like the
    // others.
    slots[index].state = SLOT_TRACKED;
  }
  jobQueue.clear();
  for (int32_t i = 0; i < maxTargets; ++i) {
    TargetSlot& slot = slots[i];
    if (slot.state == SLOT_FREE) continue;
    if (isKnown(slot.target)) waitQueue.push_back(WaitEntry{slot.targetId, slot.frameTimestamp});
    freeSlot(i);
  }
  releaseCurrentFrame();
  // The frame is gone: nothing may be scheduled until a newer one arrives.
  lastScheduledTimestamp = currentTimestamp;
  return true;
}

// Also the cleanup for a failed init and for the destructor. It can run twice, since the first run
// leaves null pointers and empty lists.
void TrackingEngine::shutdown() {
  internalResults.clear();
  publishedResults.clear();
  waitQueue.clear();
  knownTargets.clear();
  // Must precede the deletion of the slots and recognizers, because cancelling reads and writes
  // both.
  for (uint32_t index : jobQueue) cancelQueuedJob(index);
  jobQueue.clear();
  releaseCurrentFrame();
  deleteCountedArray(slots);
  slots = nullptr;
  deleteCountedArray(recognizers);
  recognizers = nullptr;
  maxTargets = 0;
  recognizerCount = 0;
}

}  // namespace vizar
