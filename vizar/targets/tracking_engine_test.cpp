/*
 * Drives the engine through its job cycle (set a frame, take, run and complete jobs, publish) and
 * checks slots, wait queue, reference counts and results along the way. Scheduling, reset,
 * shutdown and threading are tested with scripted job outcomes, so the expected order of jobs can
 * be written down without any image. A fixture owns the engine with its entries, models and
 * frames, and checks at its end that shutdown gave back every reference and in-flight count.
 * Allocation is either counted, to show that steady frames need none, or made to fail at one point
 * after another. The last groups run real tracking and recognition on rendered pictures.
 */
#include "vizar/targets/tracking_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/deadline.h"
#include "testing/stress_scale.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/testing/truth_recognition.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

constexpr float kCamera[9] = {500.0f, 0.0f, 320.0f, 0.0f, 500.0f, 240.0f, 0.0f, 0.0f, 1.0f};

// Takes, runs and completes jobs one at a time until none is left; the
// number run. Bounded, so a scheduling fault cannot loop for ever.
int runJobs(TrackingEngine& engine) {
  EngineJob job;
  int ran = 0;
  bool more = engine.takeJob(&job);
  for (; more && ran < 1000; ++ran) {
    TrackingEngine::runJob(&job);
    // takeJob is asked only when completeJob reports a queued job, so the loop ends at the first
    // completion that leaves the queue empty and schedules nothing new.
    more = engine.completeJob(&job) && engine.takeJob(&job);
  }
  return ran;
}

// A frame that only counts its references; the scripted jobs never read it.
class CountedFrame final : public FrameSlotBase {
 public:
  explicit CountedFrame(uint64_t time) { stamp = time; }
  void acquire() override { ++refCount; }
  void release() override { --refCount; }
  const uint8_t* image() const override { return nullptr; }
  uint64_t timestamp() const override { return stamp; }
  bool buildPyramid(uint32_t) override {
    // Counted so that a test can tell whether a frame was prepared for tracking; the scripted
    // bodies never ask for it themselves.
    ++pyramidBuilds;
    return true;
  }
  Image** pyramid() const override { return nullptr; }
  int pyramidBuilds = 0;
};

// Outcomes a test plans per target: recognition found or not, tracking kind;
// with `hold` set, every job waits in its body until released.
class ScriptedBodies final : public EngineJobBodies {
 public:
  bool recognize(const TrackingEngine&, TargetSlot& slot) override {
    waitWhileHeld();
    // Jobs run without the tracker lock and may overlap, so the script's own mutex guards the
    // counters and maps. It is taken only after waitWhileHeld has returned and dropped its lock,
    // since a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    ++recognitions;
    // Three ways to fail are kept apart: a refused add returns false with no index, an empty
    // recognition returns true with an index but no result, and a planned kind of 0 returns a
    // result that says not found.
    if (refuseAdd.count(slot.targetId)) return false;
    slot.modelIndices.push_back(7);
    if (emptyRecognition.count(slot.targetId)) return true;
    slot.recognitionResults.emplace_back();
    RecognizedTarget& r = slot.recognitionResults.back();
    r.modelIndex = 7;
    r.kind = found.count(slot.targetId) ? found[slot.targetId] : 1;
    // The id is put into x, so a result can be traced to its recognition: target 101 comes out at
    // 101.0.
    r.position[0] = static_cast<float>(slot.targetId);
    r.position[1] = 2.0f;
    r.position[2] = 3.0f;
    r.orientation = SmallFloatVector(0.5f, 0.5f, 0.5f, 0.5f);
    return true;
  }
  void track(const TrackingEngine&, TargetSlot& slot) override {
    waitWhileHeld();
    std::lock_guard<std::mutex> lock(mutex_);
    ++trackings;
    uint32_t kind = 2;
    if (trackKinds.count(slot.targetId)) kind = trackKinds[slot.targetId];
    slot.trackingResults.clear();
    // The list was cleared above and stays empty, which the engine has to treat as a lost target.
    if (kind == 99) return;  // an empty list
    slot.trackingResults.emplace_back();
    TrackedTarget& t = slot.trackingResults.back();
    t.modelIndex = 7;
    t.kind = kind;
    if (kind == 2) {
      // x tells the frame the pose came from: tracking on frame 2 gives 12.0, which cannot be
      // mistaken for the 101.0 of a recognition.
      t.position[0] = 10.0f + static_cast<float>(slot.frameTimestamp);
      t.orientation = SmallFloatVector(0.0f, 1.0f, 0.0f, 0.0f);
    } else if (kind == 1) {
      // A miss keeps the previous pose.
      t.position[0] = -1.0f;
      t.orientation = SmallFloatVector(0.0f, 0.0f, 1.0f, 0.0f);
    }
  }

  void setHold(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = on;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

  std::map<uint32_t, uint32_t> found;       // recognition kind per target (default 1)
  std::map<uint32_t, uint32_t> trackKinds;  // tracking kind (default 2; 99 empty list)
  std::map<uint32_t, int> refuseAdd;
  std::map<uint32_t, int> emptyRecognition;
  int recognitions = 0;
  int trackings = 0;

 private:
  void waitWhileHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [&] { return !hold_; });
    --waiting_;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0;
};

// Registry entries with distinct identifiers, model objects, frames by time.
struct Fixture {
  // The default is two slots, one recognizer and two targets, so only one of the two targets can
  // be recognized on the first frame. The script is installed before any job can run.
  explicit Fixture(int32_t maxTargets = 2, int32_t recognizers = 1, uint32_t targets = 2)
      : entries(targets), models(targets) {
    EXPECT_TRUE(engine.init(maxTargets, recognizers, 640, 480, kCamera));
    engine.setJobBodies(&script);
    for (uint32_t i = 0; i < targets; ++i) {
      // Ids count from 101 and sequences from 0, so each entry differs from the others in both.
      // Targets still have to be attached with add.
      entries[i].id = 101 + i;
      entries[i].sequence = i;
    }
  }
  // shutdown comes first, because the checks below ask whether it gave everything back: no frame
  // may keep a reference and no entry an in-flight count. Every test built on the fixture gets
  // this check, even one that ends with jobs still queued.
  ~Fixture() {
    engine.shutdown();
    for (const auto& f : frames) EXPECT_EQ(f.second->refCount, 0u) << "frame " << f.first;
    for (const RegistryEntry& e : entries) EXPECT_EQ(e.inFlight.load(), 0u) << "entry " << e.id;
  }
  bool add(uint32_t i) { return engine.addModelTarget(&entries[i], &models[i]); }
  CountedFrame* frame(uint64_t t) {
    // One frame object per timestamp: a second call with the same t returns the same frame, so a
    // test can compare pointers and read its reference count or pyramid builds later.
    auto& f = frames[t];
    if (!f) f = std::make_unique<CountedFrame>(t);
    return f.get();
  }
  void setFrame(uint64_t t) { engine.setFrame(frame(t)); }
  // Takes, runs and completes every job the current frame gives; the ids of
  // the jobs' targets in the order taken.
  std::vector<uint32_t> runAll() {
    std::vector<uint32_t> ids;
    EngineJob job;
    bool more = engine.takeJob(&job);
    while (more) {
      // The id is read before the job runs, as completion may free the slot.
      ids.push_back(engine.slots[job.slotIndex].targetId);
      TrackingEngine::runJob(&job);
      // Stricter than runJobs: when completeJob says that another job is queued, taking it has to
      // succeed.
      more = engine.completeJob(&job);
      if (more) {
        EXPECT_TRUE(engine.takeJob(&job));
      }
    }
    return ids;
  }
  std::vector<uint32_t> waiting() const {
    std::vector<uint32_t> ids;
    for (const WaitEntry& w : engine.waitQueue) ids.push_back(w.targetId);
    return ids;
  }
  uint32_t slotOf(uint32_t id) const {
    for (int32_t i = 0; i < engine.maxTargets; ++i) {
      // The state is tested along with the id, so an id left in a free slot does not count. The
      // return value is the slot's state, not its index.
      if (engine.slots[i].state != SLOT_FREE && engine.slots[i].targetId == id) {
        return engine.slots[i].state;
      }
    }
    return SLOT_FREE;
  }

  TrackingEngine engine;
  ScriptedBodies script;
  std::vector<RegistryEntry> entries;
  std::vector<TargetModel> models;
  std::map<uint64_t, std::unique_ptr<CountedFrame>> frames;
};

using Ids = std::vector<uint32_t>;

// One step of a scripted sequence: a frame (0: none), the jobs it runs, the
// wait queue and slot states after it.
struct Step {
  uint64_t frame;
  Ids jobs;
  Ids waiting;
  std::array<uint32_t, 2> states;  // of targets 101 and 102
};

// found and trackKinds list only what departs from the script's defaults, so two empty maps mean
// that each recognition and each tracking succeeds.
struct Sequence {
  const char* what;
  int32_t maxTargets;
  int32_t recognizers;
  std::map<uint32_t, uint32_t> found;
  std::map<uint32_t, uint32_t> trackKinds;
  std::vector<Step> steps;
};

TEST(TrackingEngineScheduling, ScriptedSequences) {
  // In the first row frame 1 gives only 101 a job, as there is one recognizer. Offering timestamp
  // 1 again yields nothing. Frame 2 runs 102 before 101, because recognition jobs are queued ahead
  // of tracking jobs, and frame 3 tracks both in slot order.
  const std::vector<Sequence> sequences = {
      {"two targets, one recognizer: the second waits for the job and a newer frame",
       2, 1, {}, {},
       {{1, {101}, {102}, {SLOT_TRACKED, SLOT_FREE}},
        {1, {}, {102}, {SLOT_TRACKED, SLOT_FREE}},
        {2, {102, 101}, {}, {SLOT_TRACKED, SLOT_TRACKED}},
        {3, {101, 102}, {}, {SLOT_TRACKED, SLOT_TRACKED}}}},
      {"no recognizer schedules nothing", 2, 0, {}, {},
       {{1, {}, {101, 102}, {SLOT_FREE, SLOT_FREE}},
        {2, {}, {101, 102}, {SLOT_FREE, SLOT_FREE}}}},
      {"not found goes to the back of the wait queue", 2, 1, {{101, 0}}, {},
       {{1, {101}, {102, 101}, {SLOT_FREE, SLOT_FREE}},
        {2, {102}, {101}, {SLOT_FREE, SLOT_TRACKED}},
        {3, {101, 102}, {101}, {SLOT_FREE, SLOT_TRACKED}}}},
      {"lost by tracking goes to the front of the wait queue", 2, 1, {{102, 0}}, {{101, 0}},
       {{1, {101}, {102}, {SLOT_TRACKED, SLOT_FREE}},
        {2, {102, 101}, {101, 102}, {SLOT_FREE, SLOT_FREE}},
        {3, {101}, {102}, {SLOT_TRACKED, SLOT_FREE}}}},
      {"one slot: a lost target is recognized again before one still waiting", 1, 1, {},
       {{101, 0}},
       {{1, {101}, {102}, {SLOT_TRACKED, SLOT_FREE}},
        {2, {101}, {101, 102}, {SLOT_FREE, SLOT_FREE}},
        {3, {101}, {102}, {SLOT_TRACKED, SLOT_FREE}}}},
      {"a miss keeps tracking", 2, 2, {}, {{101, 1}},
       {{1, {101, 102}, {}, {SLOT_TRACKED, SLOT_TRACKED}},
        {2, {101, 102}, {}, {SLOT_TRACKED, SLOT_TRACKED}}}},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.what);
    Fixture fx(seq.maxTargets, seq.recognizers);
    fx.script.found = seq.found;
    fx.script.trackKinds = seq.trackKinds;
    ASSERT_TRUE(fx.add(0));
    ASSERT_TRUE(fx.add(1));
    for (size_t s = 0; s < seq.steps.size(); ++s) {
      const Step& step = seq.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      if (step.frame) fx.setFrame(step.frame);
      EXPECT_EQ(fx.runAll(), step.jobs);
      // The order in the queue matters, not just its content. In the row with a lost target, frame
      // 2 first sends 102 to the back as not found, then puts 101, lost by tracking, at the front.
      // The queue reads 101, 102, so the one recognizer takes 101 on frame 3.
      EXPECT_EQ(fx.waiting(), step.waiting);
      EXPECT_EQ(fx.slotOf(101), step.states[0]);
      EXPECT_EQ(fx.slotOf(102), step.states[1]);
    }
  }
}

TEST(TrackingEngineScheduling, TargetAttachedDuringAFrameWaitsForTheNextOne) {
  Fixture fx;
  fx.setFrame(5);
  ASSERT_TRUE(fx.add(0));
  EngineJob job;
  // The wait entry carries timestamp 5, the same as the current frame, so nothing can be scheduled
  // until frame 6 is set.
  EXPECT_FALSE(fx.engine.takeJob(&job));
  fx.setFrame(6);
  EXPECT_EQ(fx.runAll(), Ids{101});
}

TEST(TrackingEngineScheduling, FoundTargetIsTrackedOnlyOnANewerFrame) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  EXPECT_EQ(fx.runAll(), Ids{101});
  // hasJob would schedule if it could. Frame 1 has been scheduled already, so the target just
  // found rests in its slot without a job.
  EXPECT_FALSE(fx.engine.hasJob());
  EXPECT_EQ(fx.script.trackings, 0);
  fx.setFrame(2);
  EXPECT_EQ(fx.runAll(), Ids{101});
  EXPECT_EQ(fx.script.trackings, 1);
  // The scripted body never touches the frame, so this one build was asked for by the engine for
  // the tracking job.
  EXPECT_EQ(fx.frame(2)->pyramidBuilds, 1);
}

TEST(TrackingEngineScheduling, NoFrameNoJob) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  EngineJob job;
  EXPECT_FALSE(fx.engine.takeJob(&job));
  fx.setFrame(0);  // the current timestamp already: not taken
  EXPECT_EQ(fx.engine.currentFrame, nullptr);
  // A frame that is not taken must not keep a reference either, or its owner could never reuse it.
  EXPECT_EQ(fx.frame(0)->refCount, 0u);
  EXPECT_FALSE(fx.engine.takeJob(&job));
  // A takeJob that returns false leaves the job as it was, here with its default values.
  EXPECT_EQ(job.engine, nullptr);
  EXPECT_EQ(job.slotIndex, -1);
}

TEST(TrackingEngineScheduling, AddAndRemoveRefuseDuplicatesAndUnknowns) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  EXPECT_FALSE(fx.add(0));
  EXPECT_EQ(fx.engine.knownTargets.size(), 1u);
  EXPECT_EQ(fx.waiting(), Ids{101});
  EXPECT_FALSE(fx.engine.removeTarget(555));
  // Set to 9 beforehand, so that the 0 checked below must have been written by findTarget.
  uint32_t at = 9;
  EXPECT_TRUE(fx.engine.findTarget(101, &at));
  EXPECT_EQ(at, 0u);
  EXPECT_TRUE(fx.engine.removeTarget(101));
  EXPECT_FALSE(fx.engine.findTarget(101, &at));
  // Removal takes the wait entry along with the target; otherwise a later frame could start
  // recognition for a target that is no longer attached.
  EXPECT_TRUE(fx.waiting().empty());
}

TEST(TrackingEngineScheduling, RemovedTargetsJobRunsOnItsCopyAndFreesTheSlot) {
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking ? "tracking job" : "recognition job");
    Fixture fx;
    ASSERT_TRUE(fx.add(0));
    fx.setFrame(1);
    if (tracking) {
      fx.runAll();
      fx.setFrame(2);
    }
    EngineJob job;
    ASSERT_TRUE(fx.engine.takeJob(&job));
    // The count stays at 1 through the removal and drops only at completion. That is how the
    // registry can tell that a job still uses the entry.
    EXPECT_EQ(fx.entries[0].inFlight.load(), 1u);
    EXPECT_TRUE(fx.engine.removeTarget(101));
    TrackingEngine::runJob(&job);
    EXPECT_FALSE(fx.engine.completeJob(&job));
    EXPECT_EQ(fx.engine.slots[job.slotIndex].state, SLOT_FREE);
    EXPECT_EQ(fx.entries[0].inFlight.load(), 0u);
    EXPECT_TRUE(fx.waiting().empty());
    // The job's outcome belongs to a target that is gone, so it is neither recorded nor queued
    // again, while slot and recognizer are still given back.
    EXPECT_TRUE(fx.engine.internalResults.empty());
    EXPECT_EQ(fx.engine.recognizers[0].busy, 0);
  }
}

TEST(TrackingEngineIntegration, SecondCompletionOfAJobGivesNothingBack) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  EngineJob job;
  ASSERT_TRUE(fx.engine.takeJob(&job));
  TrackingEngine::runJob(&job);
  EXPECT_FALSE(fx.engine.completeJob(&job));
  // The first call left the slot without a pending job, so the second has nothing to give back.
  // Were it to count down again, the in-flight count would leave 0 and the frame would lose the
  // reference that belongs to the engine.
  EXPECT_FALSE(fx.engine.completeJob(&job));
  EXPECT_EQ(fx.entries[0].inFlight.load(), 0u);
  EXPECT_EQ(fx.frame(1)->refCount, 1u);  // the engine's current frame only
  EXPECT_EQ(fx.slotOf(101), SLOT_TRACKED);
}

TEST(TrackingEngineScheduling, RemovedTrackedTargetsSlotIsFreedByTheNextSchedule) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  fx.runAll();
  ASSERT_EQ(fx.slotOf(101), SLOT_TRACKED);
  EXPECT_TRUE(fx.engine.removeTarget(101));
  // Removal leaves a tracked slot occupied because no job is there to complete. The next newer
  // frame starts a scheduling pass, which finds the target unknown and frees the slot without
  // queuing a job.
  fx.setFrame(2);
  EXPECT_TRUE(fx.runAll().empty());
  EXPECT_EQ(fx.slotOf(101), SLOT_FREE);
}

TEST(TrackingEngineScheduling, SameEntryAddedAgainGoesOnInItsSlot) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  fx.runAll();
  EXPECT_TRUE(fx.engine.removeTarget(101));
  ASSERT_TRUE(fx.add(0));
  // Entry and sequence still match the slot, so the target is not queued for recognition. It has
  // to return before the next scheduling pass, which would free the slot.
  EXPECT_TRUE(fx.waiting().empty());
  fx.setFrame(2);
  EXPECT_EQ(fx.runAll(), Ids{101});
  EXPECT_EQ(fx.script.trackings, 1);
  EXPECT_EQ(fx.slotOf(101), SLOT_TRACKED);
}

TEST(TrackingEngineScheduling, ReusedIdentifierNeverContinuesAStaleSlot) {
  // Two generators seeded alike draw the same identifier: the second entry
  // stands for a target registered after the first was unregistered. The
  // second row keeps the entry's address and changes only its sequence, as
  // when the registry places the new entry where the old one was.
  for (bool sameAddress : {false, true}) {
    SCOPED_TRACE(sameAddress ? "same address, new sequence" : "new entry");
    Fixture fx(2, 1, 2);
    EntryList none;
    ASSERT_TRUE(none.init());
    IdGenerator first, second;
    // The same seed is set before each generator is seeded, so both draw the same first
    // identifier. The empty list holds no entry that could make the second one draw again.
    platform::crtSrand(4242);
    first.seed();
    first.next(none, &fx.entries[0].id, &fx.entries[0].sequence);
    platform::crtSrand(4242);
    second.seed();
    second.next(none, &fx.entries[1].id, &fx.entries[1].sequence);
    none.destroy();
    ASSERT_EQ(fx.entries[0].id, fx.entries[1].id);
    const uint32_t id = fx.entries[0].id;
    ASSERT_TRUE(fx.add(0));
    fx.setFrame(1);
    fx.runAll();
    ASSERT_EQ(fx.slotOf(id), SLOT_TRACKED);
    EXPECT_TRUE(fx.engine.removeTarget(id));
    if (sameAddress) {
      fx.entries[0].sequence += 1;
      ASSERT_TRUE(fx.add(0));
    } else {
      ASSERT_TRUE(fx.add(1));
    }
    // Slot 0 still holds this id, but entry or sequence differ, so the target must wait for
    // recognition like a new one.
    EXPECT_EQ(fx.waiting(), Ids{id});
    fx.setFrame(2);
    EXPECT_EQ(fx.runAll(), Ids{id});  // recognition of the new target
    EXPECT_EQ(fx.script.trackings, 0);
    EXPECT_EQ(fx.script.recognitions, 2);
    // The stale slot ends free and the new target sits in slot 1, so nothing of the old target was
    // carried over. The two recognitions are one per entry, on frames 1 and 2.
    EXPECT_EQ(fx.engine.slots[0].state, SLOT_FREE);
    EXPECT_EQ(fx.engine.slots[1].target.entry, &fx.entries[sameAddress ? 0 : 1]);
  }
}

TEST(TrackingEngineIntegration, CompletionAndResults) {
  Fixture fx(2, 2);
  fx.script.trackKinds[102] = 1;
  ASSERT_TRUE(fx.add(0));
  ASSERT_TRUE(fx.add(1));
  EngineResult out;
  // A known target without an outcome still gives a usable pose: zero position and the identity
  // rotation, with 1 as the first of four components.
  ASSERT_TRUE(fx.engine.getResult(&out, 101));
  EXPECT_EQ(out.state, 0u);
  EXPECT_EQ(out.frameTimestamp, 0u);
  EXPECT_EQ(out.position[0], 0.0f);
  EXPECT_EQ(out.orientation.size, 4u);
  EXPECT_EQ(out.orientation[0], 1.0f);
  EXPECT_EQ(out.orientation[1], 0.0f);
  EXPECT_FALSE(fx.engine.getResult(&out, 999));

  fx.setFrame(1);
  EngineJob a, b;
  ASSERT_TRUE(fx.engine.takeJob(&a));
  ASSERT_TRUE(fx.engine.takeJob(&b));
  TrackingEngine::runJob(&a);
  TrackingEngine::runJob(&b);
  // Job b has been taken and frame 1 is already scheduled, so the queue is empty and there is
  // nothing newer to schedule.
  EXPECT_TRUE(fx.engine.completeJob(&a) == false);  // nothing left queued
  fx.setFrame(2);  // arrives while job b runs
  EXPECT_TRUE(fx.engine.completeJob(&b));  // schedules frame 2
  fx.engine.publishResults();
  EXPECT_EQ(fx.engine.countPublished(), 2);
  EngineResult results[2];
  ASSERT_EQ(fx.engine.copyResults(results, 2), 2);
  EXPECT_EQ(results[0].targetId, 101u);
  EXPECT_EQ(results[0].state, 2u);
  // Still frame 1: the jobs of frame 2 are only queued at this point, and a queued job changes no
  // result.
  EXPECT_EQ(results[0].frameTimestamp, 1u);
  EXPECT_EQ(results[0].position[0], 101.0f);
  EXPECT_EQ(results[0].orientation[3], 0.5f);
  EXPECT_EQ(fx.engine.copyResults(results, 0), 0);

  // Frame 2: 101 tracked (kind 2), 102 missed (kind 1): still state 2.
  fx.runAll();
  fx.engine.publishResults();
  ASSERT_TRUE(fx.engine.getResult(&out, 101));
  EXPECT_EQ(out.state, 2u);
  EXPECT_EQ(out.position[0], 12.0f);
  ASSERT_TRUE(fx.engine.getResult(&out, 102));
  EXPECT_EQ(out.state, 2u);
  EXPECT_EQ(out.frameTimestamp, 2u);

  // Frame 3: 101 lost: state 1 with the zero pose, not copied nor counted.
  fx.script.trackKinds[101] = 0;
  fx.setFrame(3);
  fx.runAll();
  fx.engine.publishResults();
  // A lost target keeps its entry, and getResult reports it with state 1, but counting and copying
  // take only tracked ones. That leaves 102, whose misses still count as tracked.
  EXPECT_EQ(fx.engine.countPublished(), 1);
  ASSERT_EQ(fx.engine.copyResults(results, 2), 1);
  EXPECT_EQ(results[0].targetId, 102u);
  ASSERT_TRUE(fx.engine.getResult(&out, 101));
  EXPECT_EQ(out.state, 1u);
  EXPECT_EQ(out.position[0], 0.0f);
  EXPECT_EQ(out.orientation[0], 1.0f);
  EXPECT_EQ(fx.waiting(), Ids{101});
}

TEST(TrackingEngineIntegration, PublishedListChangesOnlyAtPublish) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  fx.runAll();
  EXPECT_EQ(fx.engine.countPublished(), 0);
  fx.engine.publishResults();
  EXPECT_EQ(fx.engine.countPublished(), 1);
  ASSERT_TRUE(fx.engine.removeTarget(101));
  // Removal acts on the published list at once, without waiting for a publish. The publish that
  // follows must not bring the target back, so its internal result has to be gone as well.
  EXPECT_EQ(fx.engine.countPublished(), 0);
  fx.engine.publishResults();
  EXPECT_TRUE(fx.engine.publishedResults.empty());
}

TEST(TrackingEngineIntegration, EmptyOrRefusedResultsIntegrateAsNotFound) {
  struct Row {
    const char* what;
    bool refuseAdd, emptyRecognition, emptyTracking, noObject;
  };
  const Row rows[] = {
      {"recognizer could not add the target", true, false, false, false},
      {"empty recognition list", false, true, false, false},
      {"empty tracking list", false, false, true, false},
      {"target without an object", false, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture fx;
    if (row.refuseAdd) fx.script.refuseAdd[101] = 1;
    if (row.emptyRecognition) fx.script.emptyRecognition[101] = 1;
    if (row.emptyTracking) fx.script.trackKinds[101] = 99;
    if (row.noObject) {
      // The script would report this target as found, so the state 1 expected below is the
      // engine's own answer to a target without a model.
      ASSERT_TRUE(fx.engine.addModelTarget(&fx.entries[0], nullptr));
    } else {
      ASSERT_TRUE(fx.add(0));
    }
    fx.setFrame(1);
    fx.runAll();
    // Frame 1 only recognizes the target; the empty tracking list can first appear on frame 2.
    if (row.emptyTracking) {
      fx.setFrame(2);
      fx.runAll();
    }
    fx.engine.publishResults();
    EngineResult out;
    ASSERT_TRUE(fx.engine.getResult(&out, 101));
    EXPECT_EQ(out.state, 1u);
    EXPECT_EQ(out.position[0], 0.0f);
    EXPECT_EQ(out.orientation[0], 1.0f);
    EXPECT_EQ(fx.slotOf(101), SLOT_FREE);
    EXPECT_EQ(fx.waiting(), Ids{101});
  }
}

TEST(TrackingEngineReset, QueuedJobsAreCancelledAndEveryTargetWaits) {
  Fixture fx(3, 1, 3);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(fx.add(i));
  fx.setFrame(1);
  fx.runAll();  // 101 tracked
  fx.setFrame(2);
  fx.runAll();  // 102 tracked, 101 tracked
  fx.setFrame(3);
  ASSERT_TRUE(fx.engine.hasJob());  // 103 recognition, 101 and 102 tracking queued
  EXPECT_EQ(fx.engine.jobQueue.size(), 3u);
  // Three references for the three queued jobs and one for the engine's current frame.
  EXPECT_EQ(fx.frame(3)->refCount, 4u);
  fx.engine.publishResults();
  ASSERT_TRUE(fx.engine.reset());
  for (const RegistryEntry& e : fx.entries) EXPECT_EQ(e.inFlight.load(), 0u);
  // Zero, not one: reset also lets go of the current frame, besides cancelling the jobs.
  for (const auto& f : fx.frames) EXPECT_EQ(f.second->refCount, 0u);
  EXPECT_EQ(fx.engine.recognizers[0].busy, 0);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(fx.engine.slots[i].state, SLOT_FREE);
  // No target was waiting, since 103 had left the queue for its job. All three are queued again in
  // the order in which they were attached.
  EXPECT_EQ(fx.waiting(), (Ids{101, 102, 103}));
  EXPECT_EQ(fx.engine.countPublished(), 0);
  EXPECT_TRUE(fx.engine.reset());

  // A frame with the old timestamp is not taken and schedules nothing.
  fx.setFrame(3);
  EngineJob job;
  EXPECT_FALSE(fx.engine.takeJob(&job));
  fx.setFrame(4);
  // The timestamp outlives the reset, so only a frame other than 3 starts work again. With one
  // recognizer that is 101 alone.
  EXPECT_EQ(fx.runAll(), Ids{101});
}

TEST(TrackingEngineReset, TrackedTargetsQueueBehindWaitingOnes) {
  Fixture fx(2, 1);
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  fx.runAll();
  ASSERT_TRUE(fx.add(1));
  ASSERT_TRUE(fx.engine.reset());
  // 102 was already waiting when reset ran, so it keeps its place and 101, taken out of its slot,
  // goes behind it.
  EXPECT_EQ(fx.waiting(), (Ids{102, 101}));
}

TEST(TrackingEngineReset, RunningJobRefusesAndChangesNothing) {
  Fixture fx(2, 2);
  ASSERT_TRUE(fx.add(0));
  ASSERT_TRUE(fx.add(1));
  fx.setFrame(1);
  EngineJob running;
  ASSERT_TRUE(fx.engine.takeJob(&running));
  fx.engine.publishResults();
  EXPECT_FALSE(fx.engine.reset());
  EXPECT_EQ(fx.engine.jobQueue.size(), 1u);
  EXPECT_EQ(fx.engine.currentFrame, fx.frame(1));
  // One reference each for the running job, the queued job and the current frame. All three must
  // survive the refused reset, because the running job still reads its slot.
  EXPECT_EQ(fx.frame(1)->refCount, 3u);
  EXPECT_EQ(fx.entries[1].inFlight.load(), 1u);
  TrackingEngine::runJob(&running);
  // True because the job of 102 is still queued, which shows that the refused reset cancelled
  // nothing.
  EXPECT_TRUE(fx.engine.completeJob(&running));
  fx.runAll();
}

TEST(TrackingEngineReset, SubmitResetRunDoesNotCrash) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  // The call has an effect: it schedules frame 1, so there is a queued job for reset to cancel.
  ASSERT_TRUE(fx.engine.hasJob());
  ASSERT_TRUE(fx.engine.reset());
  EngineJob job;
  EXPECT_FALSE(fx.engine.takeJob(&job));
  EXPECT_FALSE(fx.engine.hasJob());
  fx.setFrame(2);
  EXPECT_EQ(fx.runAll(), Ids{101});
}

TEST(TrackingEngineReset, FrameSetAfterTheLastScheduleIsNotScheduledOnceReset) {
  Fixture fx;
  ASSERT_TRUE(fx.add(0));
  fx.setFrame(1);
  fx.runAll();
  fx.setFrame(2);  // not yet scheduled
  ASSERT_TRUE(fx.engine.reset());
  // Frame 2 was set but never scheduled. Had it stayed current, the next takeJob would find a
  // newer frame and start a job right after the reset.
  EXPECT_EQ(fx.engine.currentFrame, nullptr);
  EngineJob job;
  EXPECT_FALSE(fx.engine.takeJob(&job));
  EXPECT_FALSE(fx.engine.hasJob());
  fx.setFrame(3);
  EXPECT_EQ(fx.runAll(), Ids{101});
}

TEST(TrackingEngineShutdown, QueuedJobsGiveBackInFlightCountsAndFrames) {
  Fixture fx(2, 2);
  ASSERT_TRUE(fx.add(0));
  ASSERT_TRUE(fx.add(1));
  fx.setFrame(1);
  ASSERT_TRUE(fx.engine.hasJob());
  EXPECT_EQ(fx.entries[0].inFlight.load(), 1u);
  EXPECT_EQ(fx.entries[1].inFlight.load(), 1u);
  // The fixture's destructor calls shutdown a second time, so a repeated call must find nothing
  // left to give back.
  fx.engine.shutdown();
  EXPECT_EQ(fx.entries[0].inFlight.load(), 0u);
  EXPECT_EQ(fx.entries[1].inFlight.load(), 0u);
  EXPECT_EQ(fx.frame(1)->refCount, 0u);
}

TEST(TrackingEngineAllocation, SteadyFramesAllocateNothing) {
  struct Row {
    const char* what;
    std::map<uint32_t, uint32_t> found;
  };
  const Row rows[] = {{"two tracked targets", {}},
                      {"one target recognized and not found every frame", {{101, 0}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Declared before the fixture, so it is in place when the engine allocates and still there
    // when the engine releases.
    CountingAllocator counter;
    Fixture fx(2, 1, row.found.empty() ? 2 : 1);
    fx.script.found = row.found;
    for (uint32_t i = 0; i < fx.entries.size(); ++i) ASSERT_TRUE(fx.add(i));
    // Three frames bring the engine to its steady state: 101 is recognized on frame 1, 102 on
    // frame 2, and both are tracked on frame 3. The lists have grown to their size by then.
    for (uint64_t t = 1; t <= 3; ++t) {
      fx.setFrame(t);
      fx.runAll();
      fx.engine.publishResults();
    }
    const int64_t before = counter.allocations();
    for (uint64_t t = 4; t <= 20; ++t) {
      fx.setFrame(t);
      // Guards the count below: a frame without jobs would allocate nothing and prove nothing.
      EXPECT_FALSE(fx.runAll().empty());
      fx.engine.publishResults();
      EngineResult out[2];
      fx.engine.copyResults(out, 2);
    }
    EXPECT_EQ(counter.allocations(), before);
  }
}

TEST(TrackingEngineAllocation, EachFailedAllocationFailsCleanly) {
  testing_support::runWithEachAllocationFailing([](CountingAllocator& counter) {
    TrackingEngine engine;
    RegistryEntry entries[2];
    TargetModel models[2];
    ScriptedBodies script;
    CountedFrame frame(1), next(2);
    entries[0].id = 5;
    entries[1].id = 6;
    if (!engine.init(2, 1, 640, 480, kCamera)) {
      EXPECT_GT(counter.failures(), 0);
      // A failed init must have released all it had allocated, as this path returns without
      // calling shutdown.
      EXPECT_EQ(engine.slots, nullptr);
      return;
    }
    engine.setJobBodies(&script);
    const bool added0 = engine.addModelTarget(&entries[0], &models[0]);
    const bool added1 = engine.addModelTarget(&entries[1], &models[1]);
    // A target may be refused only because an allocation failed; in a run without a failure both
    // must be added.
    if (!added0 || !added1) {
      EXPECT_GT(counter.failures(), 0);
    }
    engine.setFrame(&frame);
    runJobs(engine);
    engine.setFrame(&next);
    runJobs(engine);
    engine.publishResults();
    // With one recognizer, frame 1 finds the first target and frame 2 the second. Every target
    // that was added must end up tracked, whichever allocation failed, so scheduling and
    // publishing cannot depend on growing a list later.
    EXPECT_EQ(engine.countPublished(), (added0 ? 1 : 0) + (added1 ? 1 : 0));
    engine.shutdown();
    EXPECT_EQ(frame.refCount, 0u);
    EXPECT_EQ(next.refCount, 0u);
    EXPECT_EQ(entries[0].inFlight.load(), 0u);
    EXPECT_EQ(entries[1].inFlight.load(), 0u);
  });
}

TEST(TrackingEngineConcurrency, FourThreadsRunJobsWhileFramesArrive) {
  testing_support::Deadline deadline(std::chrono::seconds(120), "engine threads");
  constexpr uint32_t kTargets = 6;
  // Six targets compete for four slots and two recognizers, so slots and recognizers keep changing
  // hands while the threads run.
  Fixture fx(4, 2, kTargets);
  fx.script.trackKinds[103] = 0;  // lost every time it is tracked
  fx.script.found[104] = 0;
  for (uint32_t i = 0; i < kTargets; ++i) ASSERT_TRUE(fx.add(i));
  std::mutex trackerLock;
  const uint32_t frames = std::max<uint32_t>(50, testing_support::stressCount(2000));
  std::atomic<bool> done{false};
  std::atomic<uint32_t> ran{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (!done.load()) {
        EngineJob job;
        bool taken;
        {
          std::lock_guard<std::mutex> lock(trackerLock);
          taken = fx.engine.takeJob(&job);
        }
        if (!taken) {
          std::this_thread::yield();
          continue;
        }
        // Runs outside the lock, so several bodies can be in progress while the main thread sets
        // and publishes frames. Take and complete are each made under the lock.
        TrackingEngine::runJob(&job);
        ran.fetch_add(1);
        std::lock_guard<std::mutex> lock(trackerLock);
        fx.engine.completeJob(&job);
      }
    });
  }
  for (uint64_t t = 1; t <= frames; ++t) {
    {
      std::lock_guard<std::mutex> lock(trackerLock);
      fx.setFrame(t);
      fx.engine.publishResults();
      for (int32_t i = 0; i < fx.engine.maxTargets; ++i) EXPECT_LE(fx.engine.slots[i].state, 3u);
    }
    std::this_thread::yield();
  }
  // Let the queued work drain, then stop the workers.
  EXPECT_TRUE(testing_support::eventually([&] {
    // The lock is taken for each poll, so the workers can go on in between. hasJob may itself
    // schedule the newest frame; the answer is then true and the poll is repeated until that work
    // is done too.
    std::lock_guard<std::mutex> lock(trackerLock);
    uint32_t pending = 0;
    for (const RegistryEntry& e : fx.entries) pending += e.inFlight.load();
    return pending == 0 && !fx.engine.hasJob();
  }));
  done.store(true);
  for (std::thread& t : workers) t.join();
  EXPECT_GT(ran.load(), 0u);
  for (const RegistryEntry& e : fx.entries) EXPECT_EQ(e.inFlight.load(), 0u);
}

using testing_support::TruthRecognition;

// The rig's current levels as a frame.
class RigFrame final : public FrameSlotBase {
 public:
  // The frame holds no pixels of its own but shows what the rig rendered last. A new picture must
  // therefore be rendered before the frame is set, and not while a job is running.
  explicit RigFrame(testing_support::TrackingRig& rig) : rig_(rig) {}
  void acquire() override { ++refCount; }
  void release() override { --refCount; }
  const uint8_t* image() const override { return rig_.frame.data(); }
  uint64_t timestamp() const override { return stamp; }
  bool buildPyramid(uint32_t) override { return true; }
  Image** pyramid() const override { return rig_.levels(); }

 private:
  testing_support::TrackingRig& rig_;
};

TEST(TrackingEngineRealTracking, FoundTargetIsTrackedThenLostWithoutAllocating) {
  testing_support::TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  float camera[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) camera[3 * r + c] = rig.camera.K.K.at(r, c);
  }
  CountingAllocator counter;
  TrackingEngine engine;
  ASSERT_TRUE(engine.init(2, 1, 640, 480, camera));
  TruthRecognition bodies(rig);
  bodies.pose = testing_support::lookAtPose(2.5, 25.0, 60.0);
  engine.setJobBodies(&bodies);
  RegistryEntry entry;
  entry.id = 77;
  ASSERT_TRUE(engine.addModelTarget(&entry, &rig.model));
  RigFrame frame(rig);
  testing_support::TruePose pose = bodies.pose;
  for (uint64_t t = 1; t <= 6; ++t) {
    SCOPED_TRACE("frame " + std::to_string(t));
    ASSERT_TRUE(rig.show(pose, 1.0, static_cast<uint32_t>(t)));
    frame.stamp = t;
    const int64_t before = counter.allocations();
    engine.setFrame(&frame);
    EXPECT_EQ(runJobs(engine), 1);
    engine.publishResults();
    // Frame 1 recognizes and frame 2 creates the tracker, and both may allocate. From frame 3 on a
    // tracked frame has to do without.
    if (t >= 3) {
      EXPECT_EQ(counter.allocations(), before);
    }
    EngineResult out;
    ASSERT_TRUE(engine.getResult(&out, 77));
    EXPECT_EQ(out.state, 2u);
    EXPECT_EQ(out.frameTimestamp, t);
    if (t >= 2) {
      float physical[3];
      // The engine reports positions in physical units and the pose is in target widths, so the
      // position is divided before the two are compared.
      for (int i = 0; i < 3; ++i) physical[i] = out.position[i] / rig.options.physicalWidth;
      EXPECT_LT(testing_support::centreErrorRelative(physical, pose), 0.02);
      EXPECT_EQ(engine.slots[0].targetSet.trackerCount(), 1u);
    }
    // The camera moves a little after each check, so frame 6 is 0.02 away from the pose that
    // recognition reports. Tracking has to follow the picture to stay within the tolerance.
    pose.C[0] += 0.004;
  }
  // Nothing to track: the five missed frames publish the last pose as
  // tracked, the sixth loses the target, drops its tracker and puts it at
  // the front of the queue for recognition on a later frame.
  EngineResult last;
  ASSERT_TRUE(engine.getResult(&last, 77));
  ASSERT_TRUE(rig.showBlank());
  for (uint64_t t = 7; t <= 11; ++t) {
    SCOPED_TRACE("missed frame " + std::to_string(t));
    frame.stamp = t;
    engine.setFrame(&frame);
    EXPECT_EQ(runJobs(engine), 1);
    engine.publishResults();
    EngineResult out;
    ASSERT_TRUE(engine.getResult(&out, 77));
    EXPECT_EQ(out.state, 2u);
    EXPECT_EQ(out.frameTimestamp, t);
    // Compared for exact equality: a missed frame repeats the last pose with a new timestamp and
    // computes nothing anew.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.position[i], last.position[i]);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out.orientation[i], last.orientation[i]);
    EXPECT_TRUE(engine.waitQueue.empty());
  }
  frame.stamp = 12;
  engine.setFrame(&frame);
  runJobs(engine);
  ASSERT_EQ(engine.waitQueue.size(), 1u);
  // The entry carries the timestamp of the frame that lost the target, so recognition cannot start
  // again on frame 12.
  EXPECT_EQ(engine.waitQueue[0].timestamp, 12u);
  EXPECT_EQ(engine.slots[0].state, SLOT_FREE);
  EXPECT_EQ(engine.slots[0].targetSet.trackerCount(), 0u);
  engine.publishResults();
  EngineResult out;
  ASSERT_TRUE(engine.getResult(&out, 77));
  EXPECT_EQ(out.state, 1u);
  EXPECT_EQ(out.frameTimestamp, 12u);
  engine.shutdown();
  EXPECT_EQ(frame.refCount, 0u);
  EXPECT_EQ(entry.inFlight.load(), 0u);
}

TEST(TrackingEngineRealTracking, EachFailedAllocationOfInitAndTheFirstTrackedFrameIsClean) {
  testing_support::TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  ImageTargetModel image;
  ASSERT_TRUE(testing_support::buildTrackingImageTarget(rig.model, &image));
  const testing_support::TruePose pose = testing_support::lookAtPose(2.5, 25.0, 60.0);
  ASSERT_TRUE(rig.show(pose));
  float camera[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) camera[3 * r + c] = rig.camera.K.K.at(r, c);
  }
  for (bool imageTarget : {false, true}) {
    SCOPED_TRACE(imageTarget ? "image target" : "model target");
    testing_support::runWithEachAllocationFailing([&](CountingAllocator& counter) {
      RegistryEntry entry;
      entry.id = 77;
      // Declared outside the inner block, so the frame outlives the engine. No shutdown is called
      // here: the engine's destructor alone must give the reference back before the count is
      // checked.
      RigFrame frame(rig);
      {
        TrackingEngine engine;
        if (!engine.init(1, 1, 640, 480, camera)) {
          EXPECT_GT(counter.failures(), 0);
          return;
        }
        TruthRecognition bodies(rig);
        bodies.pose = pose;
        engine.setJobBodies(&bodies);
        const bool added = imageTarget ? engine.addImageTarget(&entry, &image)
                                       : engine.addModelTarget(&entry, &rig.model);
        if (!added) {
          EXPECT_GT(counter.failures(), 0);
          return;
        }
        for (uint64_t t = 1; t <= 2; ++t) {
          frame.stamp = t;
          engine.setFrame(&frame);
          EXPECT_EQ(runJobs(engine), 1);
        }
        engine.publishResults();
        EngineResult out;
        ASSERT_TRUE(engine.getResult(&out, 77));
        // Frame 2 must leave an outcome either way, tracked or lost; a failed allocation must not
        // leave the result of frame 1 standing.
        EXPECT_EQ(out.frameTimestamp, 2u);
        // A failed binding or first tracked frame loses the target cleanly.
        if (out.state != 2) {
          EXPECT_GT(counter.failures(), 0);
          EXPECT_EQ(out.state, 1u);
          EXPECT_EQ(engine.waitQueue.size(), 1u);
          EXPECT_EQ(engine.slots[0].targetSet.trackerCount(), 0u);
        }
        EXPECT_EQ(entry.inFlight.load(), 0u);
      }
      EXPECT_EQ(frame.refCount, 0u);
    });
  }
}

// The engine's own bodies end to end: an image target built from the rig's
// picture is recognized in a rendered 1280 x 800 frame by the real
// recognizer, then tracked on the next frame.
TEST(TrackingEngineRealRecognition, RenderedImageTargetIsFoundAndTracked) {
  testing_support::TrackingRig rig({}, testing_support::defaultTrackingCamera());
  ASSERT_TRUE(rig.ok());
  ImageTargetBuilder builder;
  ImageTargetModel image;
  ASSERT_TRUE(builder.build(&image, rig.picture.data(), rig.options.width, rig.options.height, 0,
                            0, rig.options.width, rig.options.height, 1.0f));
  float camera[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) camera[3 * r + c] = rig.camera.K.K.at(r, c);
  }
  TrackingEngine engine;
  // No job bodies are installed, so the engine uses its defaults for both kinds of job.
  ASSERT_TRUE(engine.init(1, 1, 1280, 800, camera));
  RegistryEntry entry;
  entry.id = 5;
  ASSERT_TRUE(engine.addImageTarget(&entry, &image));
  RigFrame frame(rig);
  const testing_support::TruePose pose = testing_support::lookAtPose(3.7, 15.0, 30.0);
  ASSERT_TRUE(rig.show(pose));
  for (uint64_t t = 1; t <= 3; ++t) {
    SCOPED_TRACE(t);
    // Seeded anew for each frame, so that what is drawn from the C library's generator is the same
    // in every run of the test.
    platform::crtSrand(5);
    frame.stamp = t;
    engine.setFrame(&frame);
    EXPECT_EQ(runJobs(engine), 1);
    engine.publishResults();
    EngineResult out;
    ASSERT_TRUE(engine.getResult(&out, 5));
    ASSERT_EQ(out.state, 2u);
    // The position is compared without the division by physicalWidth that the rig's own model
    // needs, so for this target it must come out in target widths.
    EXPECT_LT(testing_support::centreErrorRelative(out.position, pose), 0.05);
    // The first job recognizes; the next ones track with a tracker seeded by
    // its result.
    EXPECT_EQ(engine.slots[0].state, SLOT_TRACKED);
    EXPECT_EQ(engine.slots[0].targetSet.trackerCount(), t == 1 ? 0u : 1u);
    // A recognizer holds a target only for its job.
    EXPECT_TRUE(engine.recognizers[0].recognizer.imageTargets.empty());
  }
  engine.shutdown();
  EXPECT_EQ(frame.refCount, 0u);
  EXPECT_EQ(entry.inFlight.load(), 0u);
}

TEST(TrackingEngineRealRecognition, InitFailsWhenARecognizerCannotBeBuilt) {
  const float camera[9] = {1000, 0, 640, 0, 1000, 400, 0, 0, 1};
  int refused = 0;
  for (int64_t fail = 0;; ++fail) {
    CountingAllocator counter;
    counter.failAt(fail);
    TrackingEngine engine;
    const bool ok = engine.init(1, 2, 1280, 800, camera);
    // No failure means that fail now lies beyond the last allocation init makes, so every position
    // has been tried and the loop can end.
    if (counter.failures() == 0) {
      EXPECT_TRUE(ok);
      break;
    }
    if (!ok) {
      ++refused;
      continue;
    }
    // A failure the recognizer makes good before use (a record it re-makes).
    for (int32_t i = 0; i < engine.recognizerCount; ++i)
      EXPECT_TRUE(engine.recognizers[i].recognizer.valid()) << fail;
  }
  // Keeps the loop from passing idly: at least 16 of the tried positions must make init fail.
  EXPECT_GE(refused, 16);
}

TEST(TrackingEngineRealRecognition, SearchModeReachesEveryRecognizer) {
  const float camera[9] = {1000, 0, 640, 0, 1000, 400, 0, 0, 1};
  TrackingEngine engine;
  ASSERT_TRUE(engine.init(1, 3, 1280, 800, camera));
  // Both values are set in turn on the same engine, so the switch is seen to reach all three
  // recognizers when turned on and not only when it matches a fresh one.
  for (bool half : {false, true}) {
    engine.setSearchMode(half);
    for (int32_t i = 0; i < engine.recognizerCount; ++i)
      EXPECT_EQ(engine.recognizers[i].recognizer.halfResolutionSearch, half ? 1 : 0);
  }
}

}  // namespace
}  // namespace vizar
