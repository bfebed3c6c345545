/*
 * Exercises the library's life cycle through its public entry points and checks the global objects
 * behind them. Tests start vizar with default, custom or failing allocation hooks, inspect the
 * registry, tracker manager and detector that init creates, then terminate it. That state is
 * process-wide, so a test that leaves the library initialised would make the next init return the
 * already-initialised code. The failure tests force lock creation or allocation to fail and expect
 * a full rollback. The remaining tests cover the status code values and the depth count of the
 * mutex.
 */
#include "vizar/targets/library_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/kernel_services.h"
#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "vizar/targets/detector_context.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/targets/tracker_manager.h"
#include "vizar/vizar.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

::AllocatorHooks publicHooks(const vizar::AllocatorHooks& h) {
  // Two structs share the name AllocatorHooks, one global and public, one inside vizar. This
  // copies the three members across by position, so it depends on the public order of user data,
  // alloc, free.
  return {h.userData, h.alloc, h.free};
}

// Counts calls made through countingMalloc. Nothing resets it, so the zero expected below holds as
// long as no test initialises the library successfully with that hook.
int g_mallocCalls = 0;
void* countingMalloc(void*, uint64_t size) {
  ++g_mallocCalls;
  return std::malloc(size);
}
void countingFree(void*, void* block) { std::free(block); }

// The user data pointer is compared as well, so a rollback that restored both functions but kept a
// caller's pointer would be noticed.
bool defaultHooksInstalled() {
  const vizar::AllocatorHooks& h = currentAllocatorHooks();
  return h.alloc == defaultAlloc && h.free == defaultFree && h.userData == nullptr;
}

// The codes are public values, so each is pinned as an unsigned bit pattern. With the top bit set,
// 0x808C0000 is negative as an int32_t, which lets callers test for failure with a sign check.
TEST(StatusCodes, TableValuesAreNegative) {
  const struct {
    int32_t code;
    uint32_t value;
  } rows[] = {
      {VIZAR_ERROR_NOT_INITIALIZED, 0x808C0000},    {VIZAR_ERROR_ALREADY_INITIALIZED, 0x808C0001},
      {VIZAR_ERROR_OUT_OF_MEMORY, 0x808C0002},      {VIZAR_ERROR_RUNNING, 0x808C0003},
      {VIZAR_ERROR_NOT_EMPTY, 0x808C0004},          {VIZAR_ERROR_INVALID_ARGUMENT, 0x808C0005},
      {VIZAR_ERROR_NULL_POINTER, 0x808C0006},       {VIZAR_ERROR_ATTACHED, 0x808C0007},
      {VIZAR_ERROR_NOT_ATTACHED, 0x808C0008},       {VIZAR_ERROR_ALREADY_STARTED, 0x808C0009},
      {VIZAR_ERROR_NOT_STARTED, 0x808C000A},        {VIZAR_ERROR_NO_JOB, 0x808C000B},
      {VIZAR_ERROR_INVALID_DATA, 0x808C000C},       {VIZAR_ERROR_BUSY, 0x808C000E},
      {VIZAR_ERROR_NO_ACTIVE_DATABASE, 0x808C000F}, {VIZAR_ERROR_LIMIT_REACHED, 0x808C0010},
      {VIZAR_ERROR_TARGET_BUILD_FAILED, 0x808C0011}};
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<uint32_t>(row.code), row.value);
    EXPECT_LT(row.code, 0);
    // 0x808C000D is a gap in the numbering: the table goes from 0x808C000C to 0x808C000E, and no
    // listed code may take the value between.
    EXPECT_NE(row.value, 0x808C000Du);
  }
  EXPECT_EQ(VIZAR_OK, 0);
}

TEST(LibraryInit, DefaultsTwiceAndTerm) {
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(vizarInit(nullptr), VIZAR_OK);
  EXPECT_TRUE(defaultHooksInstalled());
  LibraryContext* library = libraryContext();
  ASSERT_NE(library, nullptr);
  // The default tracker instance and the detector are the first entries.
  ASSERT_EQ(library->registry.count, 2u);
  // The registry is walked from its sentinel, whose next node is the first real entry. Sequence
  // numbers 0 and 1 follow the order of registration, tracker instance before detector.
  const EntryList::Node* first = library->registry.sentinel->next;
  EXPECT_EQ(first->entry->kind, EntryKind::TrackerInstance);
  EXPECT_EQ(first->entry->sequence, 0u);
  EXPECT_EQ(first->next->entry->kind, EntryKind::Detector);
  EXPECT_EQ(first->next->entry->sequence, 1u);
  ASSERT_NE(trackerManager(), nullptr);
  // The manager's slot and the registry must agree on the id, since both refer to the same default
  // tracker.
  EXPECT_EQ(trackerManager()->slots[0].handle, first->entry->id);
  EXPECT_EQ(trackerManager()->slots[0].instance->width, 1280u);
  ASSERT_NE(detectorContext(), nullptr);
  EXPECT_EQ(detectorContext()->module->width, 1280u);
  EXPECT_EQ(detectorContext()->module->height, 800u);

  // Working hooks that differ from the installed ones, so a second init that wrongly adopted them
  // would show in the hook check or in the call count.
  const ::AllocatorHooks other{nullptr, countingMalloc, countingFree};
  EXPECT_EQ(vizarInit(&other), VIZAR_ERROR_ALREADY_INITIALIZED);
  // The refused init must leave the same context object in place, not replace it with an equal
  // one.
  EXPECT_EQ(libraryContext(), library);
  EXPECT_TRUE(defaultHooksInstalled());
  EXPECT_EQ(g_mallocCalls, 0);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
  EXPECT_EQ(libraryContext(), nullptr);
  EXPECT_EQ(trackerManager(), nullptr);
  EXPECT_EQ(detectorContext(), nullptr);
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_INITIALIZED);
  // Again after a completed term.
  ASSERT_EQ(vizarInit(nullptr), VIZAR_OK);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

TEST(LibraryInit, RefusesHooksWithoutAFunction) {
  CountingAllocator counter;
  const vizar::AllocatorHooks own = counter.hooks();
  // The first row has no alloc function and the second no free function. Init has to refuse both
  // before it builds a context.
  const ::AllocatorHooks rows[] = {{nullptr, nullptr, own.free},
                                   {own.userData, own.alloc, nullptr}};
  for (const auto& hooks : rows) {
    EXPECT_EQ(vizarInit(&hooks), VIZAR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(libraryContext(), nullptr);
  }
  // Null user data is fine.
  const ::AllocatorHooks plain{nullptr, defaultAlloc, defaultFree};
  ASSERT_EQ(vizarInit(&plain), VIZAR_OK);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

TEST(LibraryInit, HookFailingAtOnceLeavesItUninitialised) {
  // The alloc hook returns null from its first call, so init fails before it owns anything. The
  // hooks must still go back to the defaults, or later allocations would use the failing ones.
  const ::AllocatorHooks failing{nullptr, [](void*, uint64_t) -> void* { return nullptr; },
                                 [](void*, void*) {}};
  EXPECT_EQ(vizarInit(&failing), VIZAR_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(libraryContext(), nullptr);
  EXPECT_TRUE(defaultHooksInstalled());
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_INITIALIZED);
}

// Each of the three locks failing in turn, and each allocation of init:
// out of memory, nothing alive and the default hooks back.
TEST(LibraryInit, EveryFailureUndoesItAll) {
  // The value of skip is the number of mutex creations that succeed before one fails: 0 fails the
  // first, 2 fails the third after two locks already exist and have to be undone.
  for (int32_t skip = 0; skip < 3; ++skip) {
    CountingAllocator counter;
    const ::AllocatorHooks hooks = publicHooks(counter.hooks());
    platform::kernelStandInFailCall(platform::KernelCall::MutexCreate, skip);
    EXPECT_EQ(vizarInit(&hooks), VIZAR_ERROR_OUT_OF_MEMORY) << skip;
    // Cleared before the checks and the next round, so that a failure still pending cannot hit an
    // unrelated mutex creation.
    platform::kernelStandInClearFailures();
    EXPECT_EQ(libraryContext(), nullptr);
    EXPECT_EQ(trackerManager(), nullptr);
    EXPECT_EQ(detectorContext(), nullptr);
    EXPECT_TRUE(defaultHooksInstalled());
    EXPECT_EQ(counter.liveBlocks(), 0) << skip;
  }
  // The callback runs repeatedly with a different allocation failing. It has to accept both
  // outcomes, because a run in which no allocation failed is a normal init.
  const int64_t total = testing_support::runWithEachAllocationFailing([](CountingAllocator& c) {
    const ::AllocatorHooks hooks = publicHooks(c.hooks());
    const int32_t status = vizarInit(&hooks);
    if (c.failures() == 0) {
      // A successful run must terminate the library itself, otherwise the following init would be
      // refused as already initialised.
      ASSERT_EQ(status, VIZAR_OK);
      EXPECT_EQ(vizarTerm(), VIZAR_OK);
    } else {
      EXPECT_EQ(status, VIZAR_ERROR_OUT_OF_MEMORY);
      EXPECT_EQ(libraryContext(), nullptr);
    }
    EXPECT_TRUE(defaultHooksInstalled());
  });
  // A lower bound rather than an exact count, so init may gain allocations without breaking the
  // test, while a sweep that hardly reached init would fail.
  EXPECT_GE(total, 10);
}

TEST(LibraryTerm, RefusesWhileSomethingIsRegisteredOrRunning) {
  ASSERT_EQ(vizarInit(nullptr), VIZAR_OK);
  const std::vector<uint8_t> file = testing_support::writeTestModel({});
  testing_support::MemorySource bytes(file);
  const vizar::ReadSource inner = bytes.source();
  const ::ReadSource source{inner.userData, inner.read};
  uint32_t id = 0;
  ASSERT_EQ(vizarTargetRegisterFromModel(&id, &source), VIZAR_OK);
  // Term is not all or nothing: it removes the tracker and detector first, then stops at the
  // registered target. One entry is left in the registry, and a second term finishes once that
  // target is unregistered.
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_EMPTY);
  // Degraded: the registry works, the detector and the trackers are gone.
  ASSERT_NE(libraryContext(), nullptr);
  EXPECT_EQ(trackerManager(), nullptr);
  EXPECT_EQ(detectorContext(), nullptr);
  EXPECT_EQ(libraryContext()->registry.count, 1u);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);

  // A started default tracker: the detector goes, the tracker stays.
  ASSERT_EQ(vizarInit(nullptr), VIZAR_OK);
  // The flags are set directly on the instance, which puts it in the running state without
  // starting a tracker.
  trackerManager()->slots[0].instance->started = 1;
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_RUNNING);
  EXPECT_EQ(detectorContext(), nullptr);
  ASSERT_NE(trackerManager(), nullptr);
  // With started still 1 the result changes from running to busy, so the busy flag takes
  // precedence. Clearing both lets the same library terminate, which shows that a refused term can
  // be repeated.
  trackerManager()->slots[0].instance->busy = 1;
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_BUSY);
  trackerManager()->slots[0].instance->busy = 0;
  trackerManager()->slots[0].instance->started = 0;
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

TEST(CountedMutex, KeepsItsDepth) {
  CountedMutex m;
  ASSERT_TRUE(m.create());
  EXPECT_EQ(m.created, 1);
  {
    m.lock();
    // The mutex is already locked here, yet the depth stays 1 and a single unlock brings it to 0:
    // the guard takes over the held lock instead of adding a second one.
    ScopedLock scoped(&m);
    EXPECT_EQ(m.depth, 1u);
    scoped.unlock();
    EXPECT_EQ(m.depth, 0u);
    EXPECT_FALSE(scoped.owned());
    // Locked again so that the end of the block has something to release; the depth of 0 checked
    // after it comes from the guard's destructor.
    scoped.lock();
    EXPECT_TRUE(scoped.owned());
  }
  EXPECT_EQ(m.depth, 0u);
  m.destroy();
  EXPECT_EQ(m.created, 0);
  m.destroy();  // not created: nothing
  platform::kernelStandInFailCall(platform::KernelCall::MutexCreate, 0);
  EXPECT_FALSE(m.create());
  platform::kernelStandInClearFailures();
}

}  // namespace
}  // namespace vizar
