// The exported interface through libvizar.so: its own copies of the hooks
// and the kernel stand-in live inside the library, so these tests see only
// what a caller sees.
#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "testing/recognition_scene.h"
#include "testing/test_database.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/vizar.h"

// Runs the library through its C calls in complete sessions: hook up a counting allocator,
// initialize, register data, use it, undo every step and terminate. No context handle is passed to
// the calls, so the library holds the state between them, and a session has to end in a successful
// vizarTerm before the next test initializes again. Along the way the tests call teardown
// functions too early and expect a specific error, then repeat them in the order that works. The
// live block count at the end of a session shows that nothing stays allocated.
extern "C" int vizarHeaderCheckFromC(void);

namespace {

TEST(VizarApi, RegistersAndMeasuresATargetWithTheCallersHooks) {
  const std::vector<uint8_t> file = [] {
    testing_support::TestModelOptions o;
    o.physicalWidth = 0.2f;
    o.detWidth = 400;
    o.detHeight = 300;
    return testing_support::writeTestModel(o);
  }();
  ASSERT_EQ(file.size(), 639u);
  testing_support::CountingAllocator counter;
  const vizar::AllocatorHooks own = counter.hooks();
  // The exported AllocatorHooks is a separate type from vizar::AllocatorHooks, so the members are
  // handed over one by one, in the order user data, alloc, free.
  const AllocatorHooks hooks{own.userData, own.alloc, own.free};
  // Resetting directly before vizarInit leaves the later allocation check to count what the
  // library itself requests.
  counter.reset();
  ASSERT_EQ(vizarInit(&hooks), VIZAR_OK);
  EXPECT_GT(counter.allocations(), 0);  // the library allocates through them
  testing_support::MemorySource bytes(file);
  const vizar::ReadSource inner = bytes.source();
  const ReadSource source{inner.userData, inner.read};
  uint32_t id = 0;
  ASSERT_EQ(vizarTargetRegisterFromModel(&id, &source), VIZAR_OK);
  EXPECT_GT(id, 0u);
  float size[2] = {0, 0};
  ASSERT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(id), size), VIZAR_OK);
  EXPECT_FLOAT_EQ(size[0], 0.2f);
  // The height follows from the width and the pixel aspect: 0.2 * 300 / 400 = 0.15.
  EXPECT_FLOAT_EQ(size[1], 0.15f);
  // A refused vizarTerm leaves the session intact: the target can still be unregistered
  // afterwards.
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_EMPTY);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
  EXPECT_EQ(counter.liveBlocks(), 0);  // every block went back through the hooks
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_INITIALIZED);
}

TEST(VizarApi, DetectsADatabaseModelWithTheCallersHooks) {
  const testing_support::TestDatabaseOptions o = testing_support::sceneDatabaseOptions(3, 320, 240, 3);
  const std::vector<uint8_t> file = testing_support::writeTestDatabase(o);
  ASSERT_FALSE(file.empty());
  // The seed, 3 * 7919 + 1 = 23758, has to stay in step with the database options above, because
  // the detector is expected to report this picture as model 1.
  const testing_support::Pixels model = testing_support::makeTexturedPicture(320, 240, 3 * 7919u + 1);
  // The point (640, 400) is the middle of the 1280 x 800 frame.
  const testing_support::Pixels frame = testing_support::makeFrame(
      model, 320, 240, testing_support::makeWarp(1.2, 10.0, 640.0, 400.0, 320, 240), 1280, 800);

  testing_support::CountingAllocator counter;
  const vizar::AllocatorHooks own = counter.hooks();
  const AllocatorHooks hooks{own.userData, own.alloc, own.free};
  counter.reset();
  ASSERT_EQ(vizarInit(&hooks), VIZAR_OK);
  testing_support::MemorySource bytes(file);
  const vizar::ReadSource inner = bytes.source();
  const ReadSource source{inner.userData, inner.read};
  uint32_t id = 0;
  ASSERT_EQ(vizarDatabaseRegister(&id, &source), VIZAR_OK);
  // The starting values differ from the expected 3 and 0, so a call that wrote nothing would fail
  // both checks.
  uint32_t info[2] = {0, 7};
  ASSERT_EQ(vizarDatabaseGetInfo(static_cast<int32_t>(id), info), VIZAR_OK);
  EXPECT_EQ(info[0], 3u);
  EXPECT_EQ(info[1], 0u);
  const int32_t db = static_cast<int32_t>(id);
  ASSERT_EQ(vizarDetectorActivateDatabase(db), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  EXPECT_GE(vizarDetectorProcessImage(frame.data(), nullptr), 1);
  DetectionResult results[10];
  ASSERT_GE(vizarDetectorGetResults(results, 10), 1);
  EXPECT_EQ(results[0].databaseId, id);
  EXPECT_EQ(results[0].modelIndex, 1);
  EXPECT_EQ(results[0].found, 1u);
  DetectionResult one;
  EXPECT_EQ(vizarDetectorGetResult(&one, id, 1), VIZAR_OK);
  // No frame is processed between the two queries, so the scores must match exactly.
  EXPECT_EQ(one.score, results[0].score);
  EXPECT_EQ(vizarDetectorResetResults(), VIZAR_OK);
  // Resetting drops the results but not the activation: the next line still finds the database
  // attached.
  EXPECT_EQ(vizarDetectorGetResult(&one, id, 1), VIZAR_ERROR_NOT_ATTACHED);
  EXPECT_EQ(vizarDatabaseUnregister(db), VIZAR_ERROR_ATTACHED);
  EXPECT_EQ(vizarDetectorStop(), VIZAR_OK);
  EXPECT_EQ(vizarDetectorDeactivateDatabase(db), VIZAR_OK);
  EXPECT_EQ(vizarDatabaseUnregister(db), VIZAR_OK);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
  EXPECT_EQ(counter.liveBlocks(), 0);
}

TEST(VizarApi, TrackerRunsThroughTheExports) {
  testing_support::CountingAllocator counter;
  const vizar::AllocatorHooks own = counter.hooks();
  const AllocatorHooks hooks{own.userData, own.alloc, own.free};
  ASSERT_EQ(vizarInit(&hooks), VIZAR_OK);
  const std::vector<uint8_t> file = testing_support::writeTestModel({});
  testing_support::MemorySource bytes(file);
  const vizar::ReadSource inner = bytes.source();
  const ReadSource source{inner.userData, inner.read};
  uint32_t id = 0;
  ASSERT_EQ(vizarTargetRegisterFromModel(&id, &source), VIZAR_OK);
  const int32_t target = static_cast<int32_t>(id);

  uint32_t defaultHandle = 0;
  uint32_t handle = 0;
  ASSERT_EQ(vizarTrackerInstanceGetDefault(&defaultHandle), VIZAR_OK);
  ASSERT_EQ(vizarTrackerInstanceCreate(&handle), VIZAR_OK);
  // Calls without Instance in their name act on the default tracker, so the two handles must
  // differ for the rest of the test to exercise two trackers.
  EXPECT_NE(handle, defaultHandle);
  const CameraParams camera{640, 480, 0.9f, 0, nullptr};
  ASSERT_EQ(vizarTrackerInstanceSetCameraParams(handle, &camera), VIZAR_OK);
  ASSERT_EQ(vizarTrackerInstanceAttachTarget(handle, target), VIZAR_OK);
  ASSERT_EQ(vizarTrackerAttachTarget(target), VIZAR_OK);
  ASSERT_EQ(vizarTrackerInstanceStart(handle, 4), VIZAR_OK);
  ASSERT_EQ(vizarTrackerStart(1), VIZAR_OK);

  // A uniform grey frame has no texture to recognize, which keeps the target at NOT_FOUND.
  std::vector<uint8_t> frame(640 * 480, 100);
  const TrackerFrame record{0, 0, 1, frame.data()};
  EXPECT_EQ(vizarTrackerInstanceProcessFrameEx(handle, &record), 0);
  const TrackerFrame next{0, 0, 2, frame.data()};
  EXPECT_EQ(vizarTrackerInstanceSubmitFrame(handle, &next), 0);
  // The caller's thread works off the submitted frame's jobs; a negative return ends the loop
  // before results are read.
  while (vizarTrackerInstanceRunJob(handle) >= 0) {
  }
  std::vector<uint8_t> big(1280 * 800, 100);
  EXPECT_EQ(vizarTrackerProcessFrame(big.data()), 0);
  TrackerResult result;
  uint64_t stamp = 9;
  ASSERT_EQ(vizarTrackerInstanceGetResultEx(handle, &result, &stamp, id), VIZAR_OK);
  EXPECT_EQ(result.targetId, id);
  EXPECT_EQ(result.state, VIZAR_TRACK_STATE_NOT_FOUND);  // no recognizer finds it yet
  ASSERT_EQ(vizarTrackerGetResult(&result, id), VIZAR_OK);
  TrackerResult all[4];
  // The lists leave out a target that is not found, although the query by id above succeeds for
  // it.
  EXPECT_EQ(vizarTrackerInstanceGetResults(handle, all, 4), 0);
  EXPECT_EQ(vizarTrackerGetResults(all, 4), 0);

  EXPECT_EQ(vizarTrackerInstanceDestroy(handle), VIZAR_ERROR_RUNNING);
  // The target is attached to both trackers, so both must detach it before it can be unregistered.
  EXPECT_EQ(vizarTargetUnregister(target), VIZAR_ERROR_ATTACHED);
  ASSERT_EQ(vizarTrackerInstanceStop(handle), VIZAR_OK);
  ASSERT_EQ(vizarTrackerStop(), VIZAR_OK);
  ASSERT_EQ(vizarTrackerInstanceDetachTarget(handle, target), VIZAR_OK);
  ASSERT_EQ(vizarTrackerDetachTarget(target), VIZAR_OK);
  // The default tracker is not destroyed here, and vizarTerm succeeds all the same.
  ASSERT_EQ(vizarTrackerInstanceDestroy(handle), VIZAR_OK);
  ASSERT_EQ(vizarTargetUnregister(target), VIZAR_OK);
  ASSERT_EQ(vizarTerm(), VIZAR_OK);
  EXPECT_EQ(counter.liveBlocks(), 0);
}

TEST(VizarApi, HeaderCompilesAsC) { EXPECT_EQ(vizarHeaderCheckFromC(), 0); }

}  // namespace
