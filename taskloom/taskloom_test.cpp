#include "taskloom/taskloom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/kernel_services.h"
#include "platform/object_registry.h"
#include "taskloom/memory_block.h"
#include "taskloom/test_manager.h"
#include "testing/deadline.h"
#include "testing/stand_in_failures.h"

namespace taskloom {
namespace {

using namespace std::chrono_literals;
using testing_support::Deadline;
using testing_support::StandInRun;

TEST(Taskloom, ChecksItsArgumentsInOrder) {
  Taskloom h;
  // Aligned to 256 so that these calls pass the alignment check and reach the later ones.
  alignas(256) static uint8_t small[1024];
  EXPECT_EQ(h.create(nullptr, 4096, 1, 1, nullptr), TASKLOOM_ERROR_NULL_MEMORY);
  // 0x180 is 384, a multiple of 128 but not of 256.
  EXPECT_EQ(h.create(reinterpret_cast<void*>(0x180), 4096, 1, 1, nullptr),
            TASKLOOM_ERROR_MEMORY_ALIGNMENT);
  EXPECT_EQ(h.create(small, 1024, 1, 0, nullptr), TASKLOOM_ERROR_INVALID_CONFIG);
  // Both ends are covered: 0 and 33 sequences here, 0 and 7 workers below.
  EXPECT_EQ(h.create(small, 1024, 1, 33, nullptr), TASKLOOM_ERROR_INVALID_CONFIG);
  EXPECT_EQ(h.create(small, 0, 1, 1, nullptr), TASKLOOM_ERROR_INVALID_CONFIG);
  EXPECT_EQ(h.create(small, 1024, 0, 1, nullptr), TASKLOOM_ERROR_INVALID_CONFIG);
  EXPECT_EQ(h.create(small, 1024, 7, 1, nullptr), TASKLOOM_ERROR_INVALID_CONFIG);
  EXPECT_EQ(h.create(small, 700, 1, 1, nullptr), TASKLOOM_ERROR_MEMORY_TOO_SMALL);
  EXPECT_EQ(h.attachedCore(), nullptr);
  EXPECT_EQ(h.create(small, 1024, 1, 1, nullptr), TASKLOOM_ERROR_MEMORY_TOO_SMALL);  // carving
  EXPECT_EQ(h.attachedCore(), nullptr);
  ThreadConfig flags;
  flags.flags = 2;
  // 1024 bytes are too small as well, so getting the configuration error shows that the flags are
  // checked before the block is carved.
  EXPECT_EQ(h.create(small, 1024, 1, 1, &flags), TASKLOOM_ERROR_INVALID_CONFIG);
  EXPECT_EQ(h.attachedCore(), nullptr);
  EXPECT_EQ(h.destroy(), TASKLOOM_ERROR_NOT_CREATED);
  EXPECT_EQ(h.setActiveWorkerCount(0), TASKLOOM_ERROR_NOT_CREATED);
  EXPECT_EQ(h.getDispatcher(0), nullptr);
  EXPECT_EQ(h.getDispatcherB(1), nullptr);
}

TEST(Taskloom, CreatesRegistersAndDestroys) {
  Deadline deadline(30s, "lifecycle");
  // Thread and registry counts are taken as baselines, because the process may already have
  // threads and objects of its own.
  const int32_t threadsBefore = platform::kernelStandInProcessThreadCount();
  const uint32_t registeredBefore = platform::objdirStandInLiveCount();
  {
    TestManager m(6, 3);
    ASSERT_EQ(m.create(), 0u);
    EXPECT_TRUE(threadCountReaches(threadsBefore + 6));
    // The second create is refused and the first manager stays usable, as the checks that follow
    // show.
    EXPECT_EQ(m.create(), TASKLOOM_ERROR_ALREADY_CREATED);
    ManagerCore* core = m.core();
    const void* address = nullptr;
    uint32_t type = 0;
    ASSERT_TRUE(platform::objdirStandInLookup(core->objectId, &address, &type));
    EXPECT_EQ(address, m.block);
    EXPECT_EQ(type, 33u);
    EXPECT_EQ(core->managerId, managerIdFor(m.block));
    EXPECT_EQ(core->state.load(), kManagerRunning);
    EXPECT_EQ(m.handle.getDispatcher(0), core->dispatchers);
    EXPECT_EQ(m.handle.getDispatcher(1), core->dispatchers + 1);
    EXPECT_EQ(m.handle.getDispatcherB(1), core->dispatchersB + 1);
    EXPECT_EQ(m.handle.getDispatcher(2), nullptr);
    EXPECT_EQ(m.handle.setActiveWorkerCount(7), TASKLOOM_ERROR_INVALID_CONFIG);
    EXPECT_EQ(m.handle.setActiveWorkerCount(6), 0u);
    // No permit is left: permits plus sleepers is 0, so nobody sleeps again.
    const uint64_t word = core->workerWord.load();
    // The upper half holds the permits as a signed number, the lower half one bit per sleeper.
    // With two of the six workers asleep the word holds -2 permits and two bits, and the sum is 0.
    EXPECT_EQ(int32_t(word >> 32) + __builtin_popcount(uint32_t(word)), 0);
    EXPECT_EQ(m.handle.destroy(), 0u);
    EXPECT_EQ(m.handle.destroy(), TASKLOOM_ERROR_NOT_CREATED);
    // core points into the block, which m still owns, so it can be read after destroy.
    EXPECT_EQ(core->state.load(), kManagerStopped);
    EXPECT_EQ(core->cpuFreeMask.load(), 0u);
    EXPECT_TRUE(threadCountReaches(threadsBefore));
    EXPECT_EQ(platform::objdirStandInLiveCount(), registeredBefore);
    // The block can carry a new manager.
    ASSERT_EQ(m.create(), 0u);
  }
  EXPECT_TRUE(threadCountReaches(threadsBefore));
  EXPECT_EQ(platform::objdirStandInLiveCount(), registeredBefore);
}

TEST(Taskloom, DestructorStopsTheManager) {
  Deadline deadline(30s, "destructor");
  const int32_t threadsBefore = platform::kernelStandInProcessThreadCount();
  // m lends only its block here and its own handle stays uncreated, so it is h's destructor that
  // has to stop the three threads.
  TestManager m(3, 1);
  {
    Taskloom h;
    ASSERT_EQ(h.create(m.block, m.size, 3, 1, nullptr), 0u);
  }
  EXPECT_TRUE(threadCountReaches(threadsBefore));
}

TEST(Taskloom, FailuresDuringCreationLeaveNothingRunning) {
  Deadline deadline(30s, "creation failures");
  const int32_t threadsBefore = platform::kernelStandInProcessThreadCount();
  // plan arms one failure and status is what create must then return.
  struct Row {
    const char* what;
    void (*plan)();
    uint32_t status;
  };
  // Call numbers count from 0. With two sequences, semaphores 0 and 1 belong to them and 2 to the
  // workers; thread 3 is the last of four, so three running workers have to be joined.
  const Row rows[] = {
      {"registry", [] { platform::objdirStandInFailNextRegister(platform::kObjdirErrorFull); },
       uint32_t(platform::kObjdirErrorFull)},
      {"sequence semaphore",
       [] { platform::kernelStandInFailCall(platform::KernelCall::SemaphoreCreate, 1); },
       uint32_t(platform::kOsErrorNoMemory)},
      {"worker semaphore",
       [] { platform::kernelStandInFailCall(platform::KernelCall::SemaphoreCreate, 2); },
       uint32_t(platform::kOsErrorNoMemory)},
      {"worker thread",
       [] { platform::kernelStandInFailCall(platform::KernelCall::ThreadCreate, 3,
                                             platform::kOsErrorAgain); },
       uint32_t(platform::kOsErrorAgain)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestManager m(4, 2);
    // Armed after the TestManager is built, so that the failure meets create.
    row.plan();
    EXPECT_EQ(m.create(), row.status);
    platform::kernelStandInClearFailures();
    EXPECT_EQ(m.core(), nullptr);
    EXPECT_TRUE(threadCountReaches(threadsBefore));
    ASSERT_EQ(m.create(), 0u);  // the same block works once the platform does
    EXPECT_EQ(m.handle.destroy(), 0u);
  }
}

void addOne(uint64_t counter, uint32_t) {
  reinterpret_cast<std::atomic<uint32_t>*>(counter)->fetch_add(1);
}

// Records a job and waits for it on a fresh sequence; destroys the sequence.
void runAJob(Taskloom& handle) {
  // The pieces write to this local through its address, so the function has to wait for them
  // before it returns.
  std::atomic<uint32_t> ran{0};
  JobSequenceBase* s = nullptr;
  // Uses dispatcher 1, so the job goes through another priority than the default 0 of the test
  // helpers.
  ASSERT_EQ(handle.getDispatcher(1)->createSequence(&s, 100, 4, 1, 1, 0), 0u);
  ASSERT_EQ(s->addJob(addOne, reinterpret_cast<uint64_t>(&ran), 5, 0), 0u);
  ASSERT_EQ(s->wait(), 0u);
  EXPECT_EQ(ran.load(), 5u);
  EXPECT_EQ(handle.getDispatcher(1)->destroySequence(s), 0u);
}

TEST(Taskloom, EachFailedAllocationOrThreadStartOfCreateIsReportedAndUndone) {
  Deadline deadline(120s, "create with each stand-in failure");
  TestManager m(4, 2);
  // The body runs once per failure and also without one. The manager is destroyed at the end of
  // each run, so the next create finds the block free.
  const uint64_t failed = testing_support::runWithEachStandInFailure([&](const StandInRun& run) {
    SCOPED_TRACE(run.describe());
    const uint32_t status = m.create();
    if (run.failing) {
      EXPECT_EQ(status, uint32_t(platform::kOsErrorNoMemory));
      EXPECT_EQ(m.core(), nullptr);
      EXPECT_TRUE(run.restored());
      platform::kernelStandInClearFailures();
      ASSERT_EQ(m.create(), 0u);  // the same block, once the platform works
    } else {
      ASSERT_EQ(status, 0u);
    }
    // Reached by both branches: a manager created after a failure has to work like one created at
    // the first attempt.
    runAJob(m.handle);
    EXPECT_EQ(m.handle.destroy(), 0u);
  });
  // Two sequence semaphores, the worker semaphore and four worker threads,
  // each an allocation, and the four thread starts.
  EXPECT_EQ(failed, 11u);
}

TEST(Taskloom, CreatingAndDestroyingSequencesAsksThePlatformForNothing) {
  TestManager m(2, 2);
  ASSERT_EQ(m.create(), 0u);
  // Counted after create, so that its own semaphores and threads are not included.
  const uint64_t allocations = platform::kernelStandInCallCount(platform::KernelCall::Allocation);
  const uint64_t starts = platform::kernelStandInCallCount(platform::KernelCall::ThreadCreate);
  // Three rounds with room for two sequences, so a slot has to be reused after its sequence is
  // destroyed.
  for (int i = 0; i < 3; ++i) runAJob(m.handle);
  EXPECT_EQ(platform::kernelStandInCallCount(platform::KernelCall::Allocation), allocations);
  EXPECT_EQ(platform::kernelStandInCallCount(platform::KernelCall::ThreadCreate), starts);
}

}  // namespace
}  // namespace taskloom
