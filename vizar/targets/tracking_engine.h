// The scheduler behind one started tracker instance: it turns the attached
// targets into jobs, each bound to one of maxTargets slots. A recognition job
// looks for a waiting target in a frame with one of recognizerCount
// recognizers; a tracking job follows a found target into a newer frame.
//
// Locking: the engine has no lock. Every call but runJob is made with the
// tracker lock held; runJob runs with it released and writes only its own
// slot. Registry in-flight counts change atomically, because the registry
// reads them under the library lock.
//
// Every queued or running job holds one unit of its target's in-flight count
// and one reference on its slot's frame; completion, cancellation (reset,
// shutdown) give both back, so no path leaves either behind.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/hook_allocator.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/targets/frame_pool.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/recognizer.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/target_registry.h"
#include "vizar/targets/target_set.h"

namespace vizar {

inline constexpr uint32_t SLOT_FREE = 0;
inline constexpr uint32_t SLOT_RECOGNITION = 1;  // a recognition job is queued or running
inline constexpr uint32_t SLOT_TRACKED = 2;      // found or tracked, no job
inline constexpr uint32_t SLOT_TRACKING = 3;     // a tracking job is queued or running

// One attached target. Exactly one of model and imageTarget is set. The
// entry's sequence number is kept beside its pointer: an identifier can be
// drawn again after an unregister, and a slot must never take a new entry
// for the one it was tracking.
struct KnownTarget {
  uint32_t targetId = kNoIdentifier;
  RegistryEntry* entry = nullptr;
  TargetModel* model = nullptr;
  ImageTargetModel* imageTarget = nullptr;
  uint32_t sequence = kNoIdentifier;

  bool sameEntry(const KnownTarget& other) const {
    return entry == other.entry && sequence == other.sequence;
  }
};

// A target waiting for recognition, with the timestamp of the frame on which
// it was queued: it is not recognized on that frame.
struct WaitEntry {
  uint32_t targetId;
  uint64_t timestamp;
};

class TrackingEngine;

struct EngineJob {
  TrackingEngine* engine = nullptr;
  int32_t slotIndex = -1;
};

// One target's latest outcome; kind as TrackedTarget.
struct TargetResultEntry {
  uint32_t targetId = kNoIdentifier;
  uint64_t frameTimestamp = 0;
  uint32_t kind = 0;
  float position[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector orientation;
};

// A result as it leaves the engine; state 0 none, 1 not found, 2 tracked.
struct EngineResult {
  uint64_t frameTimestamp = 0;
  uint32_t targetId = kNoIdentifier;
  uint32_t state = 0;
  float position[3] = {0.0f, 0.0f, 0.0f};
  SmallFloatVector orientation;
};

struct TargetSlot {
  uint32_t state = SLOT_FREE;
  FrameSlotBase* frame = nullptr;  // one reference held while a job is pending
  int32_t recognizerIndex = -1;
  uint64_t frameTimestamp = 0;
  TargetSet targetSet;
  uint32_t targetId = kNoIdentifier;
  KnownTarget target;  // a copy, so a job outlives the target's removal
  HookVector<int32_t> modelIndices;
  HookVector<RecognizedTarget> recognitionResults;
  HookVector<TrackedTarget> trackingResults;
};

struct RecognizerEntry {
  uint8_t busy = 0;
  Recognizer recognizer;
};

// What a job computes, apart from the engine's bookkeeping. Both run with the
// tracker lock released and may write only the slot they are given. The
// engine's own bodies track with the slot's target set; recognition goes
// through the recognizer that is installed here. Tests install scripts.
class EngineJobBodies {
 public:
  EngineJobBodies() = default;
  EngineJobBodies(const EngineJobBodies&) = delete;
  EngineJobBodies& operator=(const EngineJobBodies&) = delete;
  virtual ~EngineJobBodies() = default;

  // Recognition of slot.target in slot.frame with the slot's reserved
  // recognizer: sets modelIndices to the one index the target was added
  // under and fills recognitionResults. False when the target could not be
  // added (the job then reports not found).
  virtual bool recognize(const TrackingEngine& engine, TargetSlot& slot) = 0;
  // Tracking of the slot's target in slot.frame: fills trackingResults and
  // drops the tracker of a lost target.
  virtual void track(const TrackingEngine& engine, TargetSlot& slot) = 0;
};

// The engine's default bodies: recognition with the slot's reserved
// recognizer (the target is added for the job and removed after it), and
// tracking with the slot's target set.
class DefaultJobBodies final : public EngineJobBodies {
 public:
  bool recognize(const TrackingEngine& engine, TargetSlot& slot) override;
  void track(const TrackingEngine& engine, TargetSlot& slot) override;
};

class TrackingEngine {
 public:
  TrackingEngine() = default;
  TrackingEngine(const TrackingEngine&) = delete;
  TrackingEngine& operator=(const TrackingEngine&) = delete;
  virtual ~TrackingEngine();

  // maxTargets slots and recognizerCount recognizers for width x height
  // frames; camera in row order. False, with everything released, when a
  // count is negative or an allocation fails.
  bool init(int32_t maxTargets, int32_t recognizerCount, uint32_t width, uint32_t height,
            const float camera[9]);

  // False, nothing changed, when the identifier is known already or the
  // lists cannot grow for one more target.
  bool addModelTarget(RegistryEntry* entry, TargetModel* model);
  bool addImageTarget(RegistryEntry* entry, ImageTargetModel* imageTarget);
  // Forgets the target and its results; a slot holding it is freed when its
  // job completes or tracking is next scheduled. False for an unknown id.
  bool removeTarget(uint32_t targetId);
  bool findTarget(uint32_t targetId, uint32_t* position) const;
  void setSearchMode(bool halfResolution);

  // The newest frame; one with the current timestamp is not taken.
  void setFrame(FrameSlotBase* frame);
  // Schedules when the queue is empty and a newer frame is current; false
  // when no job is queued then.
  bool takeJob(EngineJob* job);
  bool hasJob();
  // Runs a taken job on its own engine, lock released.
  static void runJob(EngineJob* job);
  // Gives back the job's frame reference, in-flight count and recognizer and
  // records its outcome; true when another job is queued (scheduling the
  // newest frame when the queue ran empty).
  bool completeJob(const EngineJob* job);
  void freeSlot(int32_t slotIndex);

  void publishResults();
  int32_t countPublished() const;
  int32_t copyResults(EngineResult* out, int32_t max) const;
  // False for an unknown target; state 0 for a known one without an outcome.
  bool getResult(EngineResult* out, uint32_t targetId) const;
  // Drops all tracking state and queues every target for recognition. False,
  // nothing changed, while a taken job is still running.
  bool reset();
  void shutdown();

  // Replaces the job bodies (null restores the default ones). Only while no
  // job runs.
  void setJobBodies(EngineJobBodies* bodies) { bodies_ = bodies ? bodies : &defaultBodies_; }

  // The slot assignment steps of the two scheduling passes.
  void assignRecognition(int32_t slotIndex, FrameSlotBase* frame, int32_t recognizerIndex,
                         const KnownTarget& target);
  void assignTracking(int32_t slotIndex, FrameSlotBase* frame);
  void toTrackingResults(TargetSlot& slot) const;
  static void setNotFoundResults(TargetSlot& slot);

  // Whether the slot's target is still attached as the same entry.
  bool isKnown(const KnownTarget& target) const;

  uint32_t width = 0;
  uint32_t height = 0;
  PaddedMatrix3 camera{};
  HookVector<KnownTarget> knownTargets;
  uint32_t pyramidLevels = 0;
  FrameSlotBase* currentFrame = nullptr;
  uint64_t currentTimestamp = 0;
  int32_t recognizerCount = 0;
  int32_t maxTargets = 0;
  RecognizerEntry* recognizers = nullptr;  // counted array
  TargetSlot* slots = nullptr;             // counted array
  uint64_t lastScheduledTimestamp = 0;
  HookVector<uint32_t> jobQueue;
  HookVector<WaitEntry> waitQueue;
  HookVector<TargetResultEntry> internalResults;
  HookVector<TargetResultEntry> publishedResults;
  bool halfResolutionSearch = false;

 private:
  bool addTarget(const KnownTarget& target);
  bool schedule();
  void scheduleRecognition();
  void scheduleTracking();
  void cancelQueuedJob(uint32_t slotIndex);
  void releaseCurrentFrame();
  void recordOutcome(const TargetSlot& slot);
  const KnownTarget* findKnown(uint32_t targetId) const;

  DefaultJobBodies defaultBodies_;
  EngineJobBodies* bodies_ = &defaultBodies_;
};

void copyEngineResult(EngineResult* out, const TargetResultEntry* entry);

}  // namespace vizar
