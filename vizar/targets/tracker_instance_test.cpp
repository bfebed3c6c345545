/*
 * Drives the tracker through its exported functions and looks into its instance, engine and
 * registry to confirm what each call left behind. A fixture starts the library on a counting
 * allocator and takes everything down again, so each test built on it also checks for leaked
 * blocks. Handle, argument and lifetime rules come first, then frames and results with scripted
 * job bodies that finish at once or wait on request, then rendered frames and a run with many
 * threads. Tests that set `busy` or `copying` by hand stand in for another thread and must clear
 * them before teardown, which has to stop the tracker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/deadline.h"
#include "testing/memory_stream.h"
#include "testing/stress_scale.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/detector_context.h"
#include "vizar/targets/frame_pool.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/tracker_manager.h"
#include "vizar/targets/tracking_engine.h"
#include "vizar/vizar.h"
#include "vizar/targets/testing/truth_recognition.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

// Job bodies whose outcomes a test plans: recognition finds every target,
// tracking keeps it; a target listed in `held` waits in its job until
// released.
class ScriptedBodies final : public EngineJobBodies {
 public:
  // Runs as a job body, outside the tracker's lock, so it may block here without stopping other
  // exports. One found result for model 0 is enough for the engine to go on to tracking.
  bool recognize(const TrackingEngine&, TargetSlot& slot) override {
    waitWhileHeld(slot.targetId);
    slot.modelIndices.push_back(0);
    slot.recognitionResults.emplace_back();
    RecognizedTarget& r = slot.recognitionResults.back();
    r.modelIndex = 0;
    r.kind = 1;  // found
    r.position[0] = 1.0f;
    r.position[1] = 2.0f;
    r.position[2] = 3.0f;
    // Four halves make a unit quaternion (4 x 0.25 = 1), which the stress reader relies on when it
    // checks the norm.
    r.orientation = SmallFloatVector(0.5f, 0.5f, 0.5f, 0.5f);
    return true;
  }
  void track(const TrackingEngine&, TargetSlot& slot) override {
    waitWhileHeld(slot.targetId);
    // The slot keeps its results between jobs; clearing first leaves exactly one however many
    // frames have been tracked.
    slot.trackingResults.clear();
    slot.trackingResults.emplace_back();
    TrackedTarget& t = slot.trackingResults.back();
    t.modelIndex = 0;
    t.kind = 2;
    t.position[0] = 1.0f;
    t.position[1] = 2.0f;
    t.position[2] = 3.0f;
    t.orientation = SmallFloatVector(0.5f, 0.5f, 0.5f, 0.5f);
  }

  // Takes effect on the next job of this target to arrive; it does not wait for one.
  void hold(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(id);
  }
  void release(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(id);
    // Jobs of several targets can wait on the one condition variable, so all wake and each checks
    // its own id again.
    cv_.notify_all();
  }
  // True once the job has really reached its wait, which lets a test tell a held job from one not
  // yet begun.
  bool waiting(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.count(id) != 0;
  }

 private:
  void waitWhileHeld(uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The id is entered even when nothing holds it, but the mutex is not given up before the wait,
    // so other threads only ever see ids that are truly blocked.
    waiting_.insert(id);
    cv_.wait(lock, [&] { return held_.count(id) == 0; });
    waiting_.erase(id);
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<uint32_t> held_;
  std::set<uint32_t> waiting_;
};

// An initialised library with the counting hooks and registered test models;
// teardown stops, detaches and unregisters what the test left and checks
// that every block came back.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's public hook struct and the internal one are separate types with the same three
    // members, hence the copy. The hooks go in with vizarInit so that library blocks are counted
    // from the start.
    const AllocatorHooks own = counter_.hooks();
    const ::AllocatorHooks hooks{own.userData, own.alloc, own.free};
    ASSERT_EQ(vizarInit(&hooks), VIZAR_OK);
    ASSERT_EQ(vizarTrackerInstanceGetDefault(&defaultHandle_), VIZAR_OK);
  }
  // Order matters: stop, detach, destroy, unregister, then vizarTerm. Unregistering is refused
  // while a tracker still has the target attached, and vizarTerm while a started or created
  // tracker remains.
  void TearDown() override {
    TrackerManager* manager = trackerManager();
    if (manager) {
      for (int32_t s = kTrackerSlots - 1; s >= 0; --s) {
        // A copy, because destroying the instance clears the slot it came from.
        const TrackerSlot slot = manager->slots[s];
        if (!slot.instance) continue;
        // The status is ignored here and for the detach below: a test may have stopped the tracker
        // or never attached the target.
        vizarTrackerInstanceStop(slot.handle);
        for (uint32_t id : targets_) vizarTrackerInstanceDetachTarget(slot.handle, static_cast<int32_t>(id));
        // Slot 0 holds the default instance, which cannot be destroyed by handle.
        if (s > 0) {
          EXPECT_EQ(vizarTrackerInstanceDestroy(slot.handle), VIZAR_OK);
        }
      }
    }
    for (uint32_t id : targets_) vizarTargetUnregister(static_cast<int32_t>(id));
    EXPECT_EQ(vizarTerm(), VIZAR_OK);
    EXPECT_EQ(counter_.liveBlocks(), 0);
  }

  // Registers a small test model and notes its id for teardown. A test that unregisters the id
  // itself has to take it out of targets_ as well.
  uint32_t registerTarget() {
    const std::vector<uint8_t> file = testing_support::writeTestModel({});
    testing_support::MemorySource bytes(file);
    const vizar::ReadSource inner = bytes.source();
    const ::ReadSource source{inner.userData, inner.read};
    uint32_t id = 0;
    EXPECT_EQ(vizarTargetRegisterFromModel(&id, &source), VIZAR_OK);
    targets_.push_back(id);
    return id;
  }
  // Looks through the manager's slots for the handle; an unknown handle gives null.
  static TrackerInstance* instance(uint32_t handle) {
    for (TrackerSlot& s : trackerManager()->slots)
      if (s.instance && s.handle == handle) return s.instance;
    return nullptr;
  }
  TrackerInstance* defaultInstance() { return trackerManager()->slots[0].instance; }
  uint32_t idOfKind(EntryKind kind) {
    const EntryList& list = libraryContext()->registry;
    // The list is a ring closed by its sentinel, so the walk ends on coming back to it. The first
    // entry of the kind wins, and 0 means there is none.
    for (EntryList::Node* n = list.sentinel->next; n != list.sentinel; n = n->next)
      if (n->entry->kind == kind) return n->entry->id;
    return 0;
  }
  uint32_t refCount(uint32_t id) {
    // The id must be registered: the lookup result is used without a check.
    return libraryContext()->registry.find(id)->entry->refCount;
  }

  CountingAllocator counter_;
  uint32_t defaultHandle_ = 0;
  std::vector<uint32_t> targets_;
  // Mid-grey at the default camera's 1280 x 800, large enough for tests that never set a camera.
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(1280 * 800, 128);
};

TEST_F(TrackerTest, DefaultInstanceHandleWorksByHandleButIsNotDestroyed) {
  EXPECT_NE(defaultHandle_, 0u);
  EXPECT_EQ(vizarTrackerInstanceGetDefault(nullptr), VIZAR_ERROR_NULL_POINTER);
  // The default instance belongs to the library, so its handle serves every call but this one.
  EXPECT_EQ(vizarTrackerInstanceDestroy(defaultHandle_), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTrackerInstanceStart(defaultHandle_, 4), VIZAR_OK);
  EXPECT_TRUE(defaultInstance()->started);
  // The call by handle and the plain call reach the same instance, so a start through one is seen
  // by the other, and the stop below likewise.
  EXPECT_EQ(vizarTrackerStart(4), VIZAR_ERROR_ALREADY_STARTED);
  EXPECT_EQ(vizarTrackerStop(), VIZAR_OK);
  EXPECT_EQ(vizarTrackerInstanceStop(defaultHandle_), VIZAR_ERROR_NOT_STARTED);
}

TEST_F(TrackerTest, SixteenInstancesAtMostAndDestroyFreesASlot) {
  std::vector<uint32_t> handles;
  // Fifteen created instances and the default one fill the sixteen slots.
  for (int i = 0; i < 15; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(vizarTrackerInstanceCreate(&h), VIZAR_OK) << i;
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, defaultHandle_);
    handles.push_back(h);
  }
  // Starts nonzero to show that a refused create writes 0 to the output.
  uint32_t h = 7;
  EXPECT_EQ(vizarTrackerInstanceCreate(&h), VIZAR_ERROR_LIMIT_REACHED);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(vizarTrackerInstanceCreate(nullptr), VIZAR_ERROR_NULL_POINTER);
  // handles[4] is the fifth created instance and sits in slot 5, because the default one has slot
  // 0.
  ASSERT_EQ(vizarTrackerInstanceDestroy(handles[4]), VIZAR_OK);
  EXPECT_EQ(vizarTrackerInstanceDestroy(handles[4]), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trackerManager()->slots[5].handle, kNoIdentifier);
  // A handle dies with its instance: it stays refused although the slot can be used again.
  EXPECT_EQ(vizarTrackerInstanceStart(handles[4], 1), VIZAR_ERROR_INVALID_ARGUMENT);
  // The freed slot is the only one open, so the new instance must land there.
  ASSERT_EQ(vizarTrackerInstanceCreate(&h), VIZAR_OK);
  EXPECT_EQ(trackerManager()->slots[5].handle, h);
  // vizarTerm refuses while a created instance exists.
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_EMPTY);
}

// Meets each reason for refusal alone, undoing one before setting up the next, so every status has
// one possible cause.
TEST_F(TrackerTest, DestroyRefusesAStartedBusyOrAttachedInstance) {
  uint32_t h = 0;
  ASSERT_EQ(vizarTrackerInstanceCreate(&h), VIZAR_OK);
  const uint32_t target = registerTarget();
  ASSERT_EQ(vizarTrackerInstanceStart(h, 2), VIZAR_OK);
  EXPECT_EQ(vizarTrackerInstanceDestroy(h), VIZAR_ERROR_RUNNING);
  ASSERT_EQ(vizarTrackerInstanceStop(h), VIZAR_OK);
  ASSERT_EQ(vizarTrackerInstanceAttachTarget(h, static_cast<int32_t>(target)), VIZAR_OK);
  EXPECT_EQ(vizarTrackerInstanceDestroy(h), VIZAR_ERROR_NOT_EMPTY);
  ASSERT_EQ(vizarTrackerInstanceDetachTarget(h, static_cast<int32_t>(target)), VIZAR_OK);
  instance(h)->busy = 1;  // as while a job runs with the lock released
  EXPECT_EQ(vizarTrackerInstanceDestroy(h), VIZAR_ERROR_BUSY);
  instance(h)->busy = 0;
  EXPECT_EQ(vizarTrackerInstanceDestroy(h), VIZAR_OK);
}

TEST_F(TrackerTest, UnknownHandleIsRefusedByEveryByHandleExport) {
  // One flipped bit gives a handle that no slot has. It must be refused by comparison, not by
  // being zero or out of range.
  const uint32_t bad = defaultHandle_ ^ 1u;
  const ::CameraParams camera = *getDefaultCameraParams();
  TrackerResult result;
  uint64_t stamp = 0;
  const TrackerFrame frame{0, 0, 1, frame_.data()};
  // The other arguments are partly null on purpose: the handle is judged first, so each call gives
  // the same status instead of a null pointer error.
  const int32_t results[] = {
      vizarTrackerInstanceStart(bad, 1),
      vizarTrackerInstanceStop(bad),
      vizarTrackerInstanceAttachTarget(bad, 1),
      vizarTrackerInstanceDetachTarget(bad, 1),
      vizarTrackerInstanceReset(bad),
      vizarTrackerInstanceSetSearchMode(bad, 0),
      vizarTrackerInstanceSetCameraParams(bad, &camera),
      vizarTrackerInstanceProcessFrame(bad, nullptr),  // the handle comes first
      vizarTrackerInstanceProcessFrameEx(bad, nullptr),
      vizarTrackerInstanceSubmitFrame(bad, &frame),
      vizarTrackerInstanceRunJob(bad),
      vizarTrackerInstanceGetResults(bad, nullptr, 1),
      vizarTrackerInstanceGetResult(bad, &result, 1),
      vizarTrackerInstanceGetResultEx(bad, nullptr, &stamp, 1),
      vizarTrackerInstanceDestroy(bad),
      vizarTrackerInstanceDestroy(kNoIdentifier),  // the mark of a free slot
  };
  for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i)
    EXPECT_EQ(results[i], VIZAR_ERROR_INVALID_ARGUMENT) << "call " << i;
}

// Uses no fixture, so vizarInit has not been called and the exports have no manager to work with.
TEST(TrackerWithoutLibrary, EveryExportIsNotInitialized) {
  uint32_t h = 0;
  // Arguments that would otherwise be refused, such as the null image, show that the missing
  // library is reported before them.
  const int32_t results[] = {
      vizarTrackerStart(1),          vizarTrackerStop(),
      vizarTrackerProcessFrame(nullptr), vizarTrackerRunJob(),
      vizarTrackerInstanceGetDefault(&h), vizarTrackerInstanceCreate(&h),
      vizarTrackerInstanceDestroy(1), vizarTrackerInstanceReset(1),
      vizarTrackerSetRecognizerCount(0),
  };
  for (int32_t r : results) EXPECT_EQ(r, VIZAR_ERROR_NOT_INITIALIZED);
}

TEST_F(TrackerTest, StartTakesOneToAHundredTargets) {
  // The rows run in order on one tracker. The first 100 starts it, so the same value and a valid 1
  // after it are both refused as already started.
  const struct {
    int32_t maxTargets;
    int32_t status;
  } rows[] = {{0, VIZAR_ERROR_INVALID_ARGUMENT},
              {101, VIZAR_ERROR_INVALID_ARGUMENT},
              {-1, VIZAR_ERROR_INVALID_ARGUMENT},
              {100, VIZAR_OK},
              {100, VIZAR_ERROR_ALREADY_STARTED},
              {1, VIZAR_ERROR_ALREADY_STARTED}};
  for (const auto& row : rows) EXPECT_EQ(vizarTrackerStart(row.maxTargets), row.status) << row.maxTargets;
  EXPECT_EQ(defaultInstance()->maxTargets, 100u);
  EXPECT_EQ(vizarTrackerStop(), VIZAR_OK);
  EXPECT_EQ(vizarTrackerStop(), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(defaultInstance()->maxTargets, 100u);  // kept across stop
  // The pool goes with the stop, while the target limit above stays until the next start sets it.
  EXPECT_EQ(defaultInstance()->framePool, nullptr);
}

// Each row is one camera with the status both setters must give. Accepted and refused rows are
// mixed, so a refusal also has to work after a good camera has been stored.
TEST_F(TrackerTest, CameraParametersTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The rows sit around the limits: 160 x 128 passes while 160 x 120 fails on the multiple of 16,
  // 1288 and 808 fail it too, 4096 is the largest size and 4112 the next multiple of 16 above it.
  const struct {
    ::CameraParams params;
    int32_t status;
  } rows[] = {
      {{1280, 800, 0.9042110f, 0, nullptr}, VIZAR_OK},
      {{160, 128, 0.01745f, 0, nullptr}, VIZAR_OK},
      {{160, 120, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{4096, 4096, 3.12414f, 0, nullptr}, VIZAR_OK},
      {{1288, 800, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{144, 800, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 112, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{0, 800, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 0, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 808, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      // Bounded, so the frame pool's size cannot run away.
      {{4112, 800, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 4112, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{0xFFFFFFF0u, 0xFFFFFFF0u, 0.9f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 800, 0.01f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 800, 3.13f, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 800, nan, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 800, inf, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 800, -inf, 0, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 800, 0.9f, 1, nullptr}, VIZAR_ERROR_INVALID_ARGUMENT},
      {{1280, 800, 0.9f, 0, matrix}, VIZAR_ERROR_INVALID_ARGUMENT},
  };
  for (const auto& row : rows) {
    // Names the row in failure messages, since the checks below are the same for each.
    SCOPED_TRACE(::testing::Message() << row.params.width << " x " << row.params.height
                                      << " fovY " << row.params.fovY);
    EXPECT_EQ(vizarTrackerSetCameraParams(&row.params), row.status);
    EXPECT_EQ(vizarTrackerInstanceSetCameraParams(defaultHandle_, &row.params), row.status);
    if (row.status == VIZAR_OK) {
      EXPECT_EQ(defaultInstance()->width, row.params.width);
      // Near the ends of the angle range the tangent becomes very small or very large; the focal
      // length must still be finite.
      EXPECT_TRUE(std::isfinite(defaultInstance()->cameraMatrix[0]));
    }
  }
  ASSERT_EQ(vizarTrackerSetCameraParams(getDefaultCameraParams()), VIZAR_OK);
  const float* k = defaultInstance()->cameraMatrix;
  // Half of 800 over the tangent of half the default angle; pixels are square, so both focal
  // lengths agree.
  EXPECT_NEAR(k[0], 823.63f, 0.01f);
  EXPECT_NEAR(k[4], 823.63f, 0.01f);
  // The principal point is the middle of the image: 1280 / 2 and 800 / 2.
  EXPECT_EQ(k[2], 640.0f);
  EXPECT_EQ(k[5], 400.0f);
  EXPECT_EQ(k[8], 1.0f);
  EXPECT_EQ(k[1], 0.0f);

  // Null comes before the handle; while started the camera stays.
  EXPECT_EQ(vizarTrackerSetCameraParams(nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarTrackerInstanceSetCameraParams(defaultHandle_ ^ 1u, nullptr),
            VIZAR_ERROR_NULL_POINTER);
  ASSERT_EQ(vizarTrackerStart(1), VIZAR_OK);
  const ::CameraParams small{640, 480, 0.9f, 0, nullptr};
  EXPECT_EQ(vizarTrackerSetCameraParams(&small), VIZAR_ERROR_RUNNING);
  // The refused call wrote nothing: 1280 is still there, not 640.
  EXPECT_EQ(defaultInstance()->width, 1280u);
}

// Starts once to count the allocations, then once per allocation with that one refused. Every
// failed start must leave the tracker stopped and the attachment untouched.
TEST_F(TrackerTest, StartWithFailingAllocationsLeavesTheInstanceStopped) {
  const ::CameraParams camera{320, 240, 0.9f, 0, nullptr};
  ASSERT_EQ(vizarTrackerSetCameraParams(&camera), VIZAR_OK);
  const uint32_t target = registerTarget();
  ASSERT_EQ(vizarTrackerAttachTarget(static_cast<int32_t>(target)), VIZAR_OK);
  // Taken after the attach, so a failed start has to come back to exactly this number of live
  // blocks.
  const int64_t live = counter_.liveBlocks();
  counter_.reset();
  ASSERT_EQ(vizarTrackerStart(2), VIZAR_OK);
  const int64_t allocations = counter_.allocations();
  // Guards the loop below against running over next to nothing should the engine not have been
  // built.
  ASSERT_GT(allocations, 4);
  ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
  int recovered = 0;
  for (int64_t k = 0; k < allocations; ++k) {
    // The counter is reset each round so that k counts from the first allocation of this start.
    // Live blocks are not affected by it.
    counter_.reset();
    counter_.failAt(k);
    const int32_t status = vizarTrackerStart(2);
    // Switched off at once, so that later calls in the round are not hit by the planned failure.
    counter_.failAt(-1);
    if (status == VIZAR_OK) {
      // The target list's doubling growth falls back to room for one more
      // when the doubled block cannot be had: a complete start.
      ++recovered;
      EXPECT_NE(defaultInstance()->engine, nullptr);
      ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
      continue;
    }
    EXPECT_EQ(status, VIZAR_ERROR_OUT_OF_MEMORY) << "allocation " << k;
    EXPECT_FALSE(defaultInstance()->started);
    EXPECT_EQ(defaultInstance()->engine, nullptr);
    // Whatever part of the pool and engine had been built is freed again, wherever the failure
    // struck.
    EXPECT_EQ(counter_.liveBlocks(), live) << "allocation " << k;
  }
  // Only that growth may recover; every other failure fails the start.
  EXPECT_LE(recovered, 1);
  // Failed starts neither drop nor repeat the attachment's reference, so the start below finds the
  // target and succeeds.
  EXPECT_EQ(refCount(target), 1u);
  ASSERT_EQ(vizarTrackerStart(2), VIZAR_OK);
  EXPECT_NE(defaultInstance()->engine, nullptr);
}

TEST_F(TrackerTest, SearchModeAndRecognizerCountReachTheNextEngine) {
  EXPECT_EQ(vizarTrackerSetSearchMode(2), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTrackerSetSearchMode(-1), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTrackerSetSearchMode(VIZAR_SEARCH_MODE_FULL_RESOLUTION), VIZAR_OK);
  // Stored in the instance although no engine exists yet; the start further down passes it on.
  EXPECT_EQ(defaultInstance()->halfResolutionSearch, 0);
  EXPECT_EQ(vizarTrackerSetRecognizerCount(2), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTrackerSetRecognizerCount(-1), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTrackerSetRecognizerCount(0), VIZAR_OK);
  EXPECT_EQ(vizarTrackerSetRecognizerCount(1), VIZAR_OK);
  const uint32_t target = registerTarget();
  ASSERT_EQ(vizarTrackerAttachTarget(static_cast<int32_t>(target)), VIZAR_OK);
  ASSERT_EQ(vizarTrackerStart(3), VIZAR_OK);
  TrackingEngine* engine = defaultInstance()->engine;
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->halfResolutionSearch);
  // The count set last, 1, is what the engine was built with. It is fixed at creation, which is
  // why changing it later is refused as running.
  EXPECT_EQ(engine->recognizerCount, 1);
  EXPECT_EQ(engine->maxTargets, 3);
  EXPECT_EQ(vizarTrackerSetRecognizerCount(0), VIZAR_ERROR_RUNNING);
  // Forwarded at once while started.
  EXPECT_EQ(vizarTrackerSetSearchMode(VIZAR_SEARCH_MODE_HALF_RESOLUTION), VIZAR_OK);
  EXPECT_TRUE(engine->halfResolutionSearch);
  // Stands in for a job running on another thread with the lock released.
  defaultInstance()->busy = 1;
  EXPECT_EQ(vizarTrackerSetSearchMode(0), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarTrackerReset(), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarTrackerStop(), VIZAR_ERROR_BUSY);
  defaultInstance()->busy = 0;
  EXPECT_EQ(vizarTrackerReset(), VIZAR_OK);
  ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
  // Reset needs a started tracker, unlike the search mode, which can be set at any time when
  // nothing is busy.
  EXPECT_EQ(vizarTrackerReset(), VIZAR_ERROR_NOT_STARTED);
}

TEST_F(TrackerTest, AttachAndDetachRefuseWhatIsNoTarget) {
  const uint32_t target = registerTarget();
  uint32_t database = 0;
  // Any address will do as the object, since the entry's kind is checked before the object is
  // cast.
  int dummy = 0;
  ASSERT_EQ(libraryContext()->addEntry(&database, &dummy, EntryKind::Database), VIZAR_OK);
  // The library registers a detector entry of its own, which gives a real id of the wrong kind.
  const uint32_t detector = idOfKind(EntryKind::Detector);
  ASSERT_NE(detector, 0u);
  const int32_t t = static_cast<int32_t>(target);
  EXPECT_EQ(vizarTrackerAttachTarget(t), VIZAR_OK);
  EXPECT_EQ(vizarTrackerAttachTarget(t), VIZAR_ERROR_ATTACHED);
  // The refused second attach must not count the target twice, or one detach would not free it.
  EXPECT_EQ(refCount(target), 1u);
  // Real entries of other kinds, the tracker's own handle, zero, a negative id and an id nobody
  // has all look the same to the caller.
  for (int32_t id : {static_cast<int32_t>(database), static_cast<int32_t>(detector),
                     static_cast<int32_t>(defaultHandle_), 0, -5, t ^ 0x10}) {
    EXPECT_EQ(vizarTrackerAttachTarget(id), VIZAR_ERROR_INVALID_ARGUMENT) << id;
    EXPECT_EQ(vizarTrackerDetachTarget(id), VIZAR_ERROR_INVALID_ARGUMENT) << id;
  }
  EXPECT_EQ(vizarTrackerDetachTarget(t), VIZAR_OK);
  // A registered target that is merely not attached gets its own status, apart from the wrong ids
  // above.
  EXPECT_EQ(vizarTrackerDetachTarget(t), VIZAR_ERROR_NOT_ATTACHED);
  EXPECT_EQ(refCount(target), 0u);
  // Teardown knows only the ids in targets_, so this entry is removed by hand.
  EXPECT_EQ(libraryContext()->removeEntry(static_cast<int32_t>(database), EntryKind::Database),
            VIZAR_OK);
}

// Each instance holds one reference of its own, so the target can go only when the count is back
// from 2 to 0.
TEST_F(TrackerTest, OneTargetOnTwoInstancesIsUnregisteredAfterBothDetach) {
  const int32_t t = static_cast<int32_t>(registerTarget());
  uint32_t h = 0;
  ASSERT_EQ(vizarTrackerInstanceCreate(&h), VIZAR_OK);
  ASSERT_EQ(vizarTrackerAttachTarget(t), VIZAR_OK);
  ASSERT_EQ(vizarTrackerInstanceAttachTarget(h, t), VIZAR_OK);
  EXPECT_EQ(refCount(static_cast<uint32_t>(t)), 2u);
  EXPECT_EQ(vizarTargetUnregister(t), VIZAR_ERROR_ATTACHED);
  ASSERT_EQ(vizarTrackerDetachTarget(t), VIZAR_OK);
  // One detach leaves the other instance's reference, so the answer does not change yet.
  EXPECT_EQ(vizarTargetUnregister(t), VIZAR_ERROR_ATTACHED);
  ASSERT_EQ(vizarTrackerInstanceDetachTarget(h, t), VIZAR_OK);
  EXPECT_EQ(vizarTargetUnregister(t), VIZAR_OK);
  // The id no longer exists, so teardown has nothing left to detach or unregister.
  targets_.clear();
}

TEST_F(TrackerTest, TheFirstAttachAfterStartCreatesTheEngine) {
  const int32_t t = static_cast<int32_t>(registerTarget());
  ASSERT_EQ(vizarTrackerStart(2), VIZAR_OK);
  // A start without targets makes the pool, so frames can be copied, but leaves the engine for the
  // first attach.
  EXPECT_NE(defaultInstance()->framePool, nullptr);
  EXPECT_EQ(defaultInstance()->engine, nullptr);
  ASSERT_EQ(vizarTrackerAttachTarget(t), VIZAR_OK);
  TrackingEngine* engine = defaultInstance()->engine;
  ASSERT_NE(engine, nullptr);
  uint32_t position = 0;
  EXPECT_TRUE(engine->findTarget(static_cast<uint32_t>(t), &position));
  ASSERT_EQ(vizarTrackerDetachTarget(t), VIZAR_OK);
  // The same engine is asked again: losing its last target empties it but does not remove it.
  EXPECT_FALSE(engine->findTarget(static_cast<uint32_t>(t), &position));
  // Attachments survive stop and start; the new engine gets them all.
  ASSERT_EQ(vizarTrackerAttachTarget(t), VIZAR_OK);
  ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
  // Stop deletes the engine but not the list of attachments, from which the next start fills a new
  // one.
  EXPECT_EQ(defaultInstance()->engine, nullptr);
  ASSERT_EQ(vizarTrackerStart(2), VIZAR_OK);
  ASSERT_NE(defaultInstance()->engine, nullptr);
  EXPECT_TRUE(defaultInstance()->engine->findTarget(static_cast<uint32_t>(t), &position));
}

// Covers two places where an attach can fail after the target is already on the list: while the
// engine is being built, and when a running engine has to grow.
TEST_F(TrackerTest, AFailedEngineAddIsOutOfMemoryAndTheTargetStaysAttached) {
  const int32_t first = static_cast<int32_t>(registerTarget());
  const int32_t second = static_cast<int32_t>(registerTarget());
  ASSERT_EQ(vizarTrackerStart(2), VIZAR_OK);
  // The engine's creation or its first add fails: no engine stays behind.
  for (int64_t k = 0; k < 64; ++k) {
    counter_.reset();
    counter_.failAt(k);
    // The allocation that fails moves one further each round. Once k lies past the last one
    // needed, the attach succeeds and the loop ends; 64 is only an upper bound.
    const int32_t status = vizarTrackerAttachTarget(first);
    counter_.failAt(-1);
    if (status == VIZAR_OK) break;
    ASSERT_EQ(status, VIZAR_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(defaultInstance()->engine, nullptr);
    if (!defaultInstance()->attached.find(static_cast<uint32_t>(first))) {
      // The list node is the first allocation, so only round 0 may leave the target unattached.
      EXPECT_EQ(k, 0);  // the attachment's own node: nothing attached
      EXPECT_EQ(refCount(static_cast<uint32_t>(first)), 0u);
      continue;
    }
    EXPECT_EQ(refCount(static_cast<uint32_t>(first)), 1u);
    // The failed attach still counts as an attachment, so trying again is refused until the target
    // has been detached.
    EXPECT_EQ(vizarTrackerAttachTarget(first), VIZAR_ERROR_ATTACHED);
    // Detaching puts everything back, so the next round again starts without an engine or an
    // attachment.
    ASSERT_EQ(vizarTrackerDetachTarget(first), VIZAR_OK);
    EXPECT_EQ(refCount(static_cast<uint32_t>(first)), 0u);
  }
  // Rules out a loop that ran to its bound without a single success.
  ASSERT_NE(defaultInstance()->engine, nullptr);
  // An add to the running engine fails when its target list cannot grow.
  counter_.reset();
  // The attachment's node comes first: let it through, fail the engine's.
  counter_.failFrom(1);
  // Every allocation from the second on is refused, not just one, so that a fallback to a smaller
  // block cannot rescue the list's growth.
  const int32_t status = vizarTrackerAttachTarget(second);
  counter_.failAt(-1);
  counter_.reset();
  EXPECT_NE(status, VIZAR_OK);
  if (status != VIZAR_OK) {
    EXPECT_EQ(status, VIZAR_ERROR_OUT_OF_MEMORY);
    // The reference was taken before the engine was asked, and stays although the engine refused
    // the target.
    EXPECT_EQ(refCount(static_cast<uint32_t>(second)), 1u);
    // Detaching works for a target the engine never knew, and gives the reference back.
    EXPECT_EQ(vizarTrackerDetachTarget(second), VIZAR_OK);
    EXPECT_EQ(refCount(static_cast<uint32_t>(second)), 0u);
  }
}

// A refused vizarTerm still takes the detector down but must leave the trackers usable, so a frame
// is processed and a result read afterwards.
TEST_F(TrackerTest, TermWhileStartedIsRunningAndTheTrackerGoesOn) {
  const int32_t t = static_cast<int32_t>(registerTarget());
  ASSERT_EQ(vizarTrackerAttachTarget(t), VIZAR_OK);
  ASSERT_EQ(vizarTrackerStart(1), VIZAR_OK);
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_RUNNING);
  EXPECT_EQ(detectorContext(), nullptr);  // gone before the trackers were asked
  EXPECT_GE(vizarTrackerProcessFrame(frame_.data()), 0);
  TrackerResult r;
  // OK means the engine still knows the target, whatever its state; the plain grey frame need not
  // give a pose.
  EXPECT_EQ(vizarTrackerGetResult(&r, static_cast<uint32_t>(t)), VIZAR_OK);
}

// Checks which error wins when several apply: a null pointer, then a frame without an image, then
// a stopped tracker, and no job last.
TEST_F(TrackerTest, FrameExportsBeforeAndAfterStart) {
  const TrackerFrame frame{0, 0, 5, frame_.data()};
  const TrackerFrame noImage{0, 0, 5, nullptr};
  EXPECT_EQ(vizarTrackerProcessFrame(frame_.data()), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarTrackerProcessFrameEx(&frame), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarTrackerSubmitFrame(&frame), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarTrackerRunJob(), VIZAR_ERROR_NOT_STARTED);
  // The plain form takes the image itself, so null is a null pointer here, while a frame struct
  // with a null image is an invalid argument.
  EXPECT_EQ(vizarTrackerProcessFrame(nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarTrackerProcessFrameEx(nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarTrackerSubmitFrame(&noImage), VIZAR_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(vizarTrackerStart(2), VIZAR_OK);
  // Started, but with no target there is no engine, hence no job rather than an error about the
  // start.
  EXPECT_EQ(vizarTrackerRunJob(), VIZAR_ERROR_NO_JOB);
  EXPECT_EQ(vizarTrackerProcessFrameEx(nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarTrackerProcessFrameEx(&noImage), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTrackerSubmitFrame(nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarTrackerProcessFrame(nullptr), VIZAR_ERROR_NULL_POINTER);
  // No target: the frame is copied and nothing has a pose.
  frame_[0] = 77;
  EXPECT_EQ(vizarTrackerProcessFrame(frame_.data()), 0);
  // The changed first pixel shows that this very image was copied into the pool.
  EXPECT_EQ(defaultInstance()->framePool->current->pixels[0], 77);
  EXPECT_EQ(vizarTrackerProcessFrameEx(&frame), 0);
  // With the extended form the caller's stamp is kept as given; the plain form makes its own.
  EXPECT_EQ(defaultInstance()->framePool->current->stamp, 5u);
  EXPECT_EQ(vizarTrackerSubmitFrame(&frame), 0);
  // Submitting queued nothing, because no engine was there to adopt the frame.
  EXPECT_EQ(vizarTrackerRunJob(), VIZAR_ERROR_NO_JOB);
}

TEST_F(TrackerTest, ProcessFrameStampsIncreaseStrictly) {
  ASSERT_EQ(vizarTrackerStart(1), VIZAR_OK);
  FramePool* pool = defaultInstance()->framePool;
  ASSERT_EQ(vizarTrackerProcessFrame(frame_.data()), 0);
  // Kept by value, since `current` can point to another slot after the next frame.
  const uint64_t first = pool->current->stamp;
  ASSERT_EQ(vizarTrackerProcessFrame(frame_.data()), 0);
  EXPECT_GT(pool->current->stamp, first);
  // A counter that stands still or repeats still gives distinct stamps.
  const uint64_t ahead = first + (uint64_t{1} << 62);
  // Puts the last stamp far beyond the time counter, so the counter loses the comparison and each
  // new stamp is the last one plus 1.
  defaultInstance()->lastFrameStamp = ahead;
  ASSERT_EQ(vizarTrackerProcessFrame(frame_.data()), 0);
  EXPECT_EQ(pool->current->stamp, ahead + 1);
  ASSERT_EQ(vizarTrackerProcessFrame(frame_.data()), 0);
  EXPECT_EQ(pool->current->stamp, ahead + 2);
}

TEST_F(TrackerTest, ASecondConcurrentCopierIsBusy) {
  ASSERT_EQ(vizarTrackerStart(1), VIZAR_OK);
  const TrackerFrame frame{0, 0, 9, frame_.data()};
  // What a first producer leaves while its copy runs with the lock released.
  TrackerInstance* t = defaultInstance();
  // `busy` alone would mean a running job; together with `copying` it means a frame copy is under
  // way.
  t->busy = 1;
  t->copying = 1;
  // Submitting is refused because of `copying`, while the process calls below are already refused
  // by `busy`.
  EXPECT_EQ(vizarTrackerSubmitFrame(&frame), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarTrackerInstanceSubmitFrame(defaultHandle_, &frame), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarTrackerProcessFrameEx(&frame), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarTrackerProcessFrame(frame_.data()), VIZAR_ERROR_BUSY);
  // A job (busy, no copy) does not stop a submitted frame.
  t->copying = 0;
  // The result is 0 because no target is attached; what matters is that it is not a refusal.
  EXPECT_EQ(vizarTrackerSubmitFrame(&frame), 0);
  EXPECT_EQ(t->framePool->current->stamp, 9u);
  // Processing runs jobs itself and must have the tracker alone, so a running job is enough to
  // refuse it.
  EXPECT_EQ(vizarTrackerProcessFrame(frame_.data()), VIZAR_ERROR_BUSY);
  // Left set, this would make the stop in teardown fail as busy.
  t->busy = 0;
}

TEST_F(TrackerTest, ResultQueries) {
  const uint32_t target = registerTarget();
  // Registered but not attached, to tell "not attached" from "no such target".
  const uint32_t loose = registerTarget();
  uint32_t database = 0;
  int dummy = 0;
  ASSERT_EQ(libraryContext()->addEntry(&database, &dummy, EntryKind::Database), VIZAR_OK);
  ASSERT_EQ(vizarTrackerAttachTarget(static_cast<int32_t>(target)), VIZAR_OK);
  // More room than the 100 records one query can return, so asking for 500 cannot write past the
  // end.
  TrackerResult out[120];
  uint64_t stamp = 3;
  // Stopped: every query.
  EXPECT_EQ(vizarTrackerGetResults(out, 1), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarTrackerGetResult(out, target), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarTrackerGetResultEx(nullptr, &stamp, target), VIZAR_ERROR_NOT_STARTED);
  // The time is cleared even though the query failed; it held 3 before.
  EXPECT_EQ(stamp, 0u);
  EXPECT_EQ(vizarTrackerGetResults(nullptr, 1), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarTrackerGetResult(nullptr, target), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarTrackerGetResultEx(nullptr, nullptr, target), VIZAR_ERROR_NULL_POINTER);
  ASSERT_EQ(vizarTrackerStart(4), VIZAR_OK);
  // Zero is a valid limit and gives no results; only a negative one is an error.
  EXPECT_EQ(vizarTrackerGetResults(out, 0), 0);
  EXPECT_EQ(vizarTrackerGetResults(out, -1), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTrackerGetResults(out, 500), 0);

  // Before its first frame: state 0, its id, zero pose, (1, -0, 0, 0).
  std::memset(out, 0xAB, sizeof(out));
  // An attached target is known to the engine before any frame, so the query succeeds. The pattern
  // written beforehand shows up any field left unset.
  ASSERT_EQ(vizarTrackerGetResult(out, target), VIZAR_OK);
  EXPECT_EQ(out[0].state, VIZAR_TRACK_STATE_NONE);
  EXPECT_EQ(out[0].targetId, target);
  EXPECT_EQ(out[0].reserved0 | out[0].reserved1 | out[0].reserved2, 0u);
  for (float p : out[0].position) EXPECT_EQ(p, 0.0f);
  EXPECT_EQ(out[0].orientation[0], 1.0f);
  EXPECT_EQ(out[0].orientation[1], 0.0f);
  // The second component is negated on the way out, so zero becomes -0. It compares equal to 0,
  // and only the sign bit shows that the map was applied.
  EXPECT_TRUE(std::signbit(out[0].orientation[1]));
  EXPECT_FALSE(std::signbit(out[0].orientation[2]));
  EXPECT_EQ(out[0].orientation[3], 0.0f);

  // One row for each way an id can be unknown to the engine: not attached, wrong kind, zero, too
  // large for a signed id, and not registered.
  const struct {
    uint32_t id;
    int32_t status;
  } rows[] = {{loose, VIZAR_ERROR_NOT_ATTACHED},
              {database, VIZAR_ERROR_INVALID_ARGUMENT},
              {defaultHandle_, VIZAR_ERROR_INVALID_ARGUMENT},
              {0, VIZAR_ERROR_INVALID_ARGUMENT},
              {0xFFFFFFFFu, VIZAR_ERROR_INVALID_ARGUMENT},
              {target ^ 0x100u, VIZAR_ERROR_INVALID_ARGUMENT}};
  for (const auto& row : rows) {
    // Both outputs are spoiled before each row, so values cleared by an earlier row cannot pass
    // for this one's.
    stamp = 3;
    out[0].targetId = 5;
    EXPECT_EQ(vizarTrackerGetResultEx(out, &stamp, row.id), row.status) << row.id;
    EXPECT_EQ(out[0].targetId, kNoIdentifier);
    EXPECT_EQ(stamp, 0u);
  }
  EXPECT_EQ(libraryContext()->removeEntry(static_cast<int32_t>(database), EntryKind::Database),
            VIZAR_OK);
}

// Registered targets attached to the default tracker with scripted jobs.
class ScriptedTrackerTest : public TrackerTest {
 protected:
  // The camera comes before the start, which fixes it, and the scripted bodies after it, because
  // only then is there an engine to take them. No job may run in between. A failed ASSERT here
  // ends only this helper, not the test that called it.
  void startWith(int32_t targets, int32_t maxTargets) {
    const ::CameraParams camera{320, 240, 0.9f, 0, nullptr};
    ASSERT_EQ(vizarTrackerSetCameraParams(&camera), VIZAR_OK);
    for (int32_t i = 0; i < targets; ++i) {
      ids_.push_back(registerTarget());
      ASSERT_EQ(vizarTrackerAttachTarget(static_cast<int32_t>(ids_.back())), VIZAR_OK);
    }
    ASSERT_EQ(vizarTrackerStart(maxTargets), VIZAR_OK);
    ASSERT_NE(defaultInstance()->engine, nullptr);
    // The engine gets the address of a fixture member. That holds because teardown stops the
    // tracker before the fixture's members are destroyed.
    defaultInstance()->engine->setJobBodies(&script_);
    small_.assign(320 * 240, 90);
  }
  // Copies the frame and returns how many results are published, leaving the jobs to whoever calls
  // vizarTrackerRunJob.
  int32_t submit(uint64_t stamp) {
    const TrackerFrame frame{0, 0, stamp, small_.data()};
    return vizarTrackerSubmitFrame(&frame);
  }
  // Also runs the jobs, on the calling thread, so a held target would block this call.
  int32_t process(uint64_t stamp) {
    const TrackerFrame frame{0, 0, stamp, small_.data()};
    return vizarTrackerProcessFrameEx(&frame);
  }

  ScriptedBodies script_;
  std::vector<uint32_t> ids_;
  std::vector<uint8_t> small_;
};

TEST_F(ScriptedTrackerTest, PublishedResultsAreRemapped) {
  startWith(2, 4);
  int32_t count = 0;
  // A target is first recognized and then tracked, so it may take a few frames until both have a
  // pose; eight is the limit.
  for (uint64_t t = 1; t <= 8 && count < 2; ++t) count = process(t);
  ASSERT_EQ(count, 2);
  TrackerResult out[4];
  // 500 exceeds the array, but no more records come back than there are published targets, here 2.
  ASSERT_EQ(vizarTrackerGetResults(out, 500), 2);
  EXPECT_EQ(vizarTrackerGetResults(out, 1), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].state, VIZAR_TRACK_STATE_TRACKED);
    EXPECT_EQ(out[i].position[0], 1.0f);
    EXPECT_EQ(out[i].position[1], 2.0f);
    EXPECT_EQ(out[i].position[2], 3.0f);
    // (w, x, y, z) comes out as (w, -z, y, x).
    EXPECT_EQ(out[i].orientation[0], 0.5f);
    // All components have the same size, so the sign is what shows here: only this one is negated.
    EXPECT_EQ(out[i].orientation[1], -0.5f);
    EXPECT_EQ(out[i].orientation[2], 0.5f);
    EXPECT_EQ(out[i].orientation[3], 0.5f);
  }
  uint64_t stamp = 0;
  // The time alone may be asked for; a null result is allowed as long as one of the two outputs is
  // given.
  ASSERT_EQ(vizarTrackerGetResultEx(nullptr, &stamp, ids_[0]), VIZAR_OK);
  EXPECT_GT(stamp, 0u);
  TrackerResult one;
  ASSERT_EQ(vizarTrackerInstanceGetResult(defaultHandle_, &one, ids_[1]), VIZAR_OK);
  EXPECT_EQ(one.targetId, ids_[1]);
  EXPECT_EQ(one.state, VIZAR_TRACK_STATE_TRACKED);
  EXPECT_EQ(vizarTrackerReset(), VIZAR_OK);
}

TEST_F(ScriptedTrackerTest, FramesAreDroppedWhileHeldJobsOwnEveryOtherSlot) {
  // Fails the test instead of hanging it if a held job is never let go.
  testing_support::Deadline deadline(std::chrono::seconds(60), "held jobs");
  startWith(3, 3);
  // Recognize all three, then let each track on a frame of its own.
  int32_t count = 0;
  uint64_t t = 1;
  for (; t <= 12 && count < 3; ++t) count = process(t);
  ASSERT_EQ(count, 3);
  TrackingEngine* engine = defaultInstance()->engine;
  // Set before the frame is submitted, so no tracking job can slip through before its worker is
  // watched.
  for (uint32_t id : ids_) script_.hold(id);
  std::vector<std::thread> workers;
  std::atomic<int> finished{0};
  // Each worker runs one job and ends, so `finished` tells exactly how many jobs are over.
  auto worker = [&finished] {
    vizarTrackerRunJob();
    ++finished;
  };
  // Frame t: three tracking jobs, one per worker, all held.
  ASSERT_EQ(submit(t++), 3);
  for (int k = 0; k < 3; ++k) workers.emplace_back(worker);
  // All three jobs must be inside their bodies, each keeping frame t in use, before newer frames
  // arrive.
  ASSERT_TRUE(testing_support::eventually([&] {
    return script_.waiting(ids_[0]) && script_.waiting(ids_[1]) && script_.waiting(ids_[2]);
  }));
  // Release one at a time after a newer frame, so that its next job takes
  // that frame: three jobs then hold three different frames.
  for (int k = 0; k < 2; ++k) {
    // The newer frame becomes the engine's current one while the held jobs keep theirs.
    ASSERT_GE(submit(t++), 0);
    script_.release(ids_[k]);
    // The old job has to be over before the id is held again, or the new hold could catch the old
    // job and no second one would start.
    ASSERT_TRUE(testing_support::eventually([&] { return finished.load() == k + 1; }));
    script_.hold(ids_[k]);
    workers.emplace_back(worker);
    // With this job waiting, its target now holds the newer frame. After both rounds the three
    // targets hold frames t, t + 1 and t + 2, counted from the first held frame.
    ASSERT_TRUE(testing_support::eventually([&] { return script_.waiting(ids_[k]); }));
  }
  // The newest frame is current; every other slot is referenced now.
  ASSERT_GE(submit(t++), 0);
  // The pool has four slots: three are held by jobs and the fourth has the frame just adopted, so
  // the next one finds no slot.
  const uint64_t adopted = engine->currentTimestamp;
  ASSERT_EQ(adopted, t - 1);
  ASSERT_GE(submit(t++), 0);
  // The submit itself succeeds; only the unchanged time tells that its frame was not taken.
  EXPECT_EQ(engine->currentTimestamp, adopted);  // dropped
  for (uint32_t id : ids_) script_.release(id);
  for (std::thread& w : workers) w.join();
  // Finishes what the released jobs left queued, so their frames are given back and the next
  // submit finds a free slot.
  while (vizarTrackerRunJob() >= 0) {
  }
  ASSERT_GE(submit(t), 0);
  EXPECT_EQ(engine->currentTimestamp, t);
  // Leaves no queued job behind for teardown.
  while (vizarTrackerRunJob() >= 0) {
  }
}

TEST_F(ScriptedTrackerTest, SteadyProcessFrameAllocatesNothing) {
  // Repeated with ten targets, because buffers kept per target could hide growth that a single
  // target never causes.
  for (int32_t targets : {1, 10}) {
    SCOPED_TRACE(targets);
    if (targets == 10) {
      // startWith sets the camera, which a started tracker refuses, so the first round is stopped
      // before the second. Its target is detached too, or there would be eleven.
      ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
      for (uint32_t id : ids_) ASSERT_EQ(vizarTrackerDetachTarget(static_cast<int32_t>(id)), VIZAR_OK);
      ids_.clear();
    }
    startWith(targets, targets);
    uint64_t t = 1;
    // Thirty frames let every target be found and every reused buffer reach its full size before
    // counting begins.
    for (; t <= 30; ++t) ASSERT_GE(process(t), 0);
    // All targets must already be tracked here, or the quiet frames below would prove little.
    ASSERT_EQ(process(t++), targets);
    counter_.reset();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(process(t++), targets);
    TrackerResult out[10];
    // Reading the results falls inside the counted span too, so it may not allocate either.
    EXPECT_EQ(vizarTrackerGetResults(out, 10), targets);
    EXPECT_EQ(counter_.allocations(), 0);
  }
}

using testing_support::TruthRecognition;

// Uses the engine's own tracking on rendered views, with only recognition answered from the known
// pose, and compares what the exports return with the pose that was drawn.
TEST_F(TrackerTest, RenderedFramesAreTrackedThroughTheExports) {
  testing_support::TrackingTargetOptions options;
  // Half a unit wide, not 1, so that a scale left out or applied twice shows up in the position.
  options.physicalWidth = 0.5f;
  testing_support::TrackingRig rig(options, testing_support::defaultTrackingCamera());
  ASSERT_TRUE(rig.ok());
  // The rig owns its model: an entry of our own, removed before the rig goes.
  uint32_t id = 0;
  ASSERT_EQ(libraryContext()->addEntry(&id, &rig.model, EntryKind::ModelTarget), VIZAR_OK);
  ASSERT_EQ(vizarTrackerAttachTarget(static_cast<int32_t>(id)), VIZAR_OK);
  ASSERT_EQ(vizarTrackerStart(2), VIZAR_OK);
  TruthRecognition truth(rig);
  // Recognition is told the first pose only. The view moves on below, so later frames have to be
  // followed by tracking.
  truth.pose = testing_support::lookAtPose(2.5, 25.0, 60.0);
  defaultInstance()->engine->setJobBodies(&truth);
  testing_support::TruePose pose = truth.pose;
  for (uint64_t t = 1; t <= 8; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(rig.show(pose, 1.0, static_cast<uint32_t>(t)));
    const TrackerFrame frame{0, 0, t, rig.frame.data()};
    // The first three frames may still size buffers; from the fourth on nothing may be allocated.
    if (t == 4) counter_.reset();
    ASSERT_EQ(vizarTrackerProcessFrameEx(&frame), 1);
    TrackerResult out;
    uint64_t stamp = 0;
    ASSERT_EQ(vizarTrackerGetResultEx(&out, &stamp, id), VIZAR_OK);
    EXPECT_EQ(out.state, VIZAR_TRACK_STATE_TRACKED);
    // The published pose belongs to this very frame, not to the one before.
    EXPECT_EQ(stamp, t);
    float modelWidths[3];
    // Positions come out in physical units; dividing by the width of 0.5 turns 1.25 into 2.5 model
    // widths, the unit of the true pose.
    for (int i = 0; i < 3; ++i) modelWidths[i] = out.position[i] / options.physicalWidth;
    EXPECT_LT(testing_support::centreErrorRelative(modelWidths, pose), 0.02);
    // Published as (w, -z, y, x).
    const float q[4] = {out.orientation[0], out.orientation[3], out.orientation[2],
                        -out.orientation[1]};
    EXPECT_LT(testing_support::quaternionAngleDegrees(q, pose.q), 1.0);
    // Small steps keep the motion within reach of tracking; by frame 8 the camera has moved 7 x
    // 0.004 = 0.028.
    pose.C[0] += 0.004;
  }
  EXPECT_EQ(counter_.allocations(), 0);  // frames 4 to 8
  // The rig and its model are locals, gone before teardown runs, so the entry that points to the
  // model is removed here, after stop and detach have let go of it.
  ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
  ASSERT_EQ(vizarTrackerDetachTarget(static_cast<int32_t>(id)), VIZAR_OK);
  ASSERT_EQ(libraryContext()->removeEntry(static_cast<int32_t>(id), EntryKind::ModelTarget),
            VIZAR_OK);
}

// One producer, several job workers, a thread that attaches, detaches,
// unregisters and registers again, and a results reader, all at once.
TEST_F(ScriptedTrackerTest, StressProducerWorkersChurnAndReader) {
  testing_support::Deadline deadline(std::chrono::seconds(120), "tracker stress");
  startWith(4, 4);
  const uint32_t frames = testing_support::stressCount(300);
  // Lives outside the loop so that stamps keep rising from one worker count to the next on the
  // same tracker.
  uint64_t stamp = 0;
  // Counts over all three rounds; once a tracked target has been seen, later rounds are not
  // prolonged.
  std::atomic<int> tracked{0};
  for (int workerCount : {1, 2, 6}) {
    SCOPED_TRACE(workerCount);
    // Cleared by the producer when it is done, which ends every other thread's loop.
    std::atomic<bool> producing{true};
    std::atomic<int> badStates{0};
    std::atomic<int> badQuaternions{0};
    std::atomic<int> badStatus{0};
    std::thread producer([&] {
      // The sanitizers' scaled count can end before the reader has seen a
      // tracked target; go on, up to the full count, until it has.
      for (uint32_t i = 0; i < frames || (tracked.load() == 0 && i < 300); ++i) {
        if (submit(++stamp) < 0) ++badStatus;
        // A short pause leaves the workers time to take jobs between frames.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      producing = false;
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < workerCount; ++w) {
      workers.emplace_back([&] {
        while (producing) {
          const int32_t r = vizarTrackerRunJob();
          // Finding no job is normal when workers outnumber the work; any other negative status is
          // a fault.
          if (r < 0 && r != VIZAR_ERROR_NO_JOB) ++badStatus;
          if (r < 0) std::this_thread::yield();
        }
      });
    }
    std::mutex idsMutex;
    std::thread churn([&] {
      uint32_t round = 0;
      while (producing) {
        std::unique_lock<std::mutex> lock(idsMutex);
        // Takes the targets in turn, so each one is detached and attached again many times.
        const size_t j = round++ % ids_.size();
        const int32_t id = static_cast<int32_t>(ids_[j]);
        if (vizarTrackerDetachTarget(id) != VIZAR_OK) ++badStatus;
        // Detaching drops the reference, but a job that has already started may still be using the
        // target, in which case unregistering is refused as busy.
        const int32_t gone = vizarTargetUnregister(id);
        if (gone == VIZAR_OK) {
          // The old id is taken out of targets_ and its place in ids_ gets a new one, so both
          // lists name only registered targets.
          targets_.erase(std::find(targets_.begin(), targets_.end(), ids_[j]));
          ids_[j] = registerTarget();
        } else if (gone != VIZAR_ERROR_BUSY) {
          ++badStatus;  // only a job still running on it may hold it
        }
        // Attaches the new target, or the old one again when it was still busy, so four are
        // attached after every round.
        if (vizarTrackerAttachTarget(static_cast<int32_t>(ids_[j])) != VIZAR_OK) ++badStatus;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    std::thread reader([&] {
      TrackerResult out[8];
      while (producing) {
        const int32_t n = vizarTrackerGetResults(out, 8);
        if (n < 0) ++badStatus;
        for (int32_t i = 0; i < n; ++i) {
          if (out[i].state == VIZAR_TRACK_STATE_TRACKED)
            ++tracked;
          else if (out[i].state != VIZAR_TRACK_STATE_NOT_FOUND)
            ++badStates;
          const float* q = out[i].orientation;
          // The squared length must stay near 1; a record read while half written would most
          // likely miss it.
          const float norm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
          if (std::fabs(norm - 1.0f) > 1e-4f) ++badQuaternions;
        }
        std::this_thread::yield();
      }
    });
    // Joined first, because the others run until the producer has cleared the flag.
    producer.join();
    for (std::thread& w : workers) w.join();
    churn.join();
    reader.join();
    EXPECT_EQ(badStatus.load(), 0);
    EXPECT_EQ(badStates.load(), 0);
    EXPECT_EQ(badQuaternions.load(), 0);
    // Jobs left queued when the workers ended are run here, so the next worker count starts from
    // an empty queue.
    while (vizarTrackerRunJob() >= 0) {
    }
  }
  EXPECT_GT(tracked.load(), 0);
  ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
  for (uint32_t id : ids_) {
    // After the stop no job may still count as in flight, or the unregistering below would be
    // refused as busy.
    EXPECT_EQ(libraryContext()->registry.find(id)->entry->inFlight.load(), 0u);
    ASSERT_EQ(vizarTrackerDetachTarget(static_cast<int32_t>(id)), VIZAR_OK);
    EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  }
  targets_.clear();
}

}  // namespace
}  // namespace vizar
