/*
 * Drives the scheduler through a hand-wired core and judges it by the pieces run, the kernel
 * semaphore's counters and the worker word. A test starts workers through the rig; the wake-up
 * tests then wait until all of them sleep, read the signal count, schedule a batch and compare the
 * difference. The piece counter is shared between tests, so they zero it before scheduling.
 * Workers run concurrently, so the states they reach are polled for, and in the tests that wait a
 * deadline aborts a run that hangs.
 */
#include "taskloom/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel_services.h"
#include "taskloom/test_manager.h"
#include "testing/deadline.h"

namespace taskloom {
namespace {

using namespace std::chrono_literals;
using testing_support::Deadline;
using testing_support::eventually;

// A manager core wired up by hand: queues, a pool of 64 nodes and workers,
// without sequences (its jobs carry sequence index -1).
struct Rig {
  // The core points into the rig's own members. Both queues and the pool are set up over the same
  // node array, because nodes are linked by their index in it.
  Rig() : nodes(new CommandNode[64]) {
    core.workers = workers;
    core.normalQueue = &normal;
    core.highQueue = &high;
    core.pool = &pool;
    core.nodeBase = nodes.get();
    core.nodeCount = 64;
    pool.init(nodes.get(), 64);
    normal.init(nodes.get());
    high.init(nodes.get());
  }
  ~Rig() {
    // Runs before the members are destroyed, so the workers are joined while the queues and nodes
    // they use still exist. After a failed start there is nothing left to stop.
    if (started) stopWorkers(&core);
  }

  uint32_t start(uint32_t threads, const ThreadConfig* config = nullptr) {
    // The state has to be running before the first thread starts, as startWorkers requires.
    core.state.store(kManagerRunning);
    uint32_t status = startWorkers(&core, threads, config);
    started = status == 0;
    return status;
  }

  // Takes a node from the pool and fills it as a job whose pieces are all still to be handed out.
  // The caller schedules it, and passes the same piece count to scheduleBatch.
  CommandNode* job(JobFunction f, uint64_t arg, uint32_t pieces) {
    CommandNode* n = nullptr;
    EXPECT_TRUE(pool.pop(&n));
    n->type = kCommandJob;
    n->sequenceIndex = -1;
    n->word0 = reinterpret_cast<uint64_t>(f);
    n->word1 = arg;
    n->pieceCount = pieces;
    // A node can come back from the pool after an earlier job, so its finished count has to start
    // again from zero.
    n->finishedRef().store(0);
    refillRemaining(n, pieces);
    return n;
  }

  // Counts the threads blocked inside the kernel semaphore. This is stricter than counting
  // permits, which a worker takes before it goes to sleep.
  int32_t blockedSleepers() {
    int32_t blocked = 0;
    platform::kernelStandInSemaphoreState(core.workerSemaphore.handle(), nullptr, &blocked);
    return blocked;
  }

  platform::KernelSemaphoreStats stats() {
    platform::KernelSemaphoreStats s{};
    platform::kernelStandInSemaphoreStats(core.workerSemaphore.handle(), &s);
    return s;
  }

  ManagerCore core;
  WorkerThread workers[kMaxThreads] = {};
  RunQueue normal, high;
  NodePool pool;
  std::unique_ptr<CommandNode[]> nodes;
  bool started = false;
};

std::atomic<uint32_t> g_ran{0};
void countPiece(uint64_t, uint32_t) { g_ran.fetch_add(1); }

TEST(StartWorkers, ValidatesTheThreadConfig) {
  struct Row {
    uint32_t threads;
    ThreadConfig config;
    bool accepted;
  };
  // Changes one field of a default configuration, so a rejected row can be traced to that field or
  // to its thread count.
  auto with = [](auto change) {
    ThreadConfig c;
    change(c);
    return c;
  };
  // Limits are tested from both sides: priority 256 to 767 passes while 255 and 768 fail, a stack
  // of 16384 passes while 16383 fails, and a spin time of 50 passes while 51 fails.
  const Row rows[] = {
      {6, with([](ThreadConfig& c) { c.coreMask = 0x1007F; }), true},
      {6, with([](ThreadConfig& c) { c.coreMask = 0x1007E; }), false},
      {2, with([](ThreadConfig& c) { c.coreMask = 0x3003F; }), false},
      {2, with([](ThreadConfig& c) { c.coreMask = 0x3F; }), false},
      {2, with([](ThreadConfig& c) { c.coreMask = 0x4003F; }), false},
      {6, with([](ThreadConfig& c) { c.coreMask = 0x2001F; }), false},
      {2, with([](ThreadConfig& c) { c.reserved = 1; }), false},
      {2, with([](ThreadConfig& c) { c.priority = 255; }), false},
      {2, with([](ThreadConfig& c) { c.priority = 768; }), false},
      {2, with([](ThreadConfig& c) { c.priority = 256; }), true},
      {2, with([](ThreadConfig& c) { c.priority = 767; }), true},
      {2, with([](ThreadConfig& c) { c.stackSize = 16383; }), false},
      {2, with([](ThreadConfig& c) { c.stackSize = 16384; }), true},
      {2, with([](ThreadConfig& c) { c.spinMicroseconds = 51; }), false},
      {2, with([](ThreadConfig& c) { c.spinMicroseconds = 50; }), true},
      {0, ThreadConfig{}, false},
      {7, with([](ThreadConfig& c) { c.coreMask = 0x2007F; }), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "threads " << row.threads << " mask " << std::hex
                                    << row.config.coreMask);
    // A new rig for each row, so the workers of an accepted row are stopped before the next row
    // starts.
    Rig rig;
    EXPECT_EQ(rig.start(row.threads, &row.config), row.accepted ? 0u : TASKLOOM_ERROR_INVALID_CONFIG);
  }
}

TEST(StartWorkers, PinsOneWorkerPerCoreAndNamesThem) {
  ThreadConfig config;
  // The low bits 0xD select cores 0, 2 and 3. With 0x10000 set, each worker gets one of them,
  // giving the masks 1, 4 and 8; with 0x20000 set, as below, all three workers get the whole mask
  // 0xD.
  config.coreMask = 0x1000D;
  Rig rig;
  ASSERT_EQ(rig.start(3, &config), 0u);
  const int32_t expected[] = {1, 4, 8};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.workers[i].affinityMask, expected[i]);
    EXPECT_EQ(std::string(rig.workers[i].name), "TaskloomWorker" + std::to_string(i));
    EXPECT_EQ(rig.workers[i].priority, 700);
  }
  Rig shared;
  config.coreMask = 0x2000D;
  config.name = "Mine";
  ASSERT_EQ(shared.start(3, &config), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shared.workers[i].affinityMask, 0xD);
    EXPECT_EQ(std::string(shared.workers[i].name), "Mine");
  }
}

TEST(StartWorkers, ReportsKernelFailuresAndLeavesNoThreadBehind) {
  Deadline deadline(30s, "start failures");
  const int32_t threadsBefore = platform::kernelStandInProcessThreadCount();
  {
    platform::kernelStandInFailCall(platform::KernelCall::SemaphoreCreate, 0);
    Rig rig;
    EXPECT_EQ(rig.start(4), uint32_t(platform::kOsErrorNoMemory));
    EXPECT_FALSE(rig.core.workerSemaphore.created());
  }
  {
    // Lets thread creation fail partway, so that startWorkers has to stop and join the threads
    // already running, clear their handles and delete the semaphore.
    platform::kernelStandInFailCall(platform::KernelCall::ThreadCreate, 2, platform::kOsErrorAgain);
    Rig rig;
    EXPECT_EQ(rig.start(4), uint32_t(platform::kOsErrorAgain));
    EXPECT_FALSE(rig.core.workerSemaphore.created());
    for (const WorkerThread& w : rig.workers) EXPECT_EQ(w.handle, 0u);
  }
  platform::kernelStandInClearFailures();
  // Polled, because the process's thread count may take a moment to drop back.
  EXPECT_TRUE(threadCountReaches(threadsBefore));
}

TEST(Workers, RunEveryPieceOnBothPriorities) {
  Deadline deadline(30s, "run pieces");
  Rig rig;
  ASSERT_EQ(rig.start(4), 0u);
  g_ran.store(0);
  // A batch of a single node passes null as its last node.
  scheduleBatch(&rig.core, rig.job(countPiece, 0, 100), nullptr, 100, 0);
  CommandNode* a = rig.job(countPiece, 0, 7);
  CommandNode* b = rig.job(countPiece, 0, 3);
  // Links a to b by b's pool index, so one call schedules both jobs: 7 + 3 = 10 pieces, and with
  // the 100 above the counter must reach 110.
  chainQueueLink(a, rig.pool.indexOf(b));
  scheduleBatch(&rig.core, a, b, 10, 1);
  ASSERT_TRUE(eventually([] { return g_ran.load() == 110; }));
}

// 6 workers asleep in the kernel, all holding permits.
void sleepAll(Rig& rig) {
  ASSERT_EQ(rig.start(6), 0u);
  ASSERT_TRUE(eventually([&] { return rig.blockedSleepers() == 6; }));
  // The low half of the worker word has one bit per permit holder, so six sleepers give 0x3F.
  ASSERT_EQ(static_cast<uint32_t>(rig.core.workerWord.load()), 0x3Fu);
}

TEST(ScheduleBatch, WakesOneSleeperPerPieceFromACallerThread) {
  Deadline deadline(30s, "wake from caller");
  Rig rig;
  sleepAll(rig);
  g_ran.store(0);
  const uint64_t before = rig.stats().signalled;
  scheduleBatch(&rig.core, rig.job(countPiece, 0, 4), nullptr, 4, 0);
  // Six workers sleep, so the 4 comes from the number of pieces and not from a lack of sleepers.
  EXPECT_EQ(rig.stats().signalled - before, 4u);
  ASSERT_TRUE(eventually([] { return g_ran.load() == 4; }));
}

struct Nested {
  Rig* rig;
  std::atomic<uint64_t> woken{0};
  std::atomic<bool> done{false};
};

// Runs as a piece on a worker, with the Nested object's address passed as the integer argument.
// The done flag is stored last, so whoever sees it set can also read the signal count.
void scheduleFourFrom(uint64_t arg, uint32_t) {
  auto* nested = reinterpret_cast<Nested*>(arg);
  Rig& rig = *nested->rig;
  const uint64_t before = rig.stats().signalled;
  scheduleBatch(&rig.core, rig.job(countPiece, 0, 4), nullptr, 4, 0);
  nested->woken.store(rig.stats().signalled - before);
  nested->done.store(true);
}

TEST(ScheduleBatch, WakesOneFewerFromAWorker) {
  Deadline deadline(30s, "wake from worker");
  Rig rig;
  sleepAll(rig);
  g_ran.store(0);
  Nested nested;
  nested.rig = &rig;
  scheduleBatch(&rig.core, rig.job(scheduleFourFrom, reinterpret_cast<uint64_t>(&nested), 1),
                nullptr, 1, 0);
  // Both conditions are needed: other workers may finish the four pieces before the scheduling
  // piece has stored its signal count.
  ASSERT_TRUE(eventually([&] { return nested.done.load() && g_ran.load() == 4; }));
  // The scheduling worker is awake and can take a piece itself, so 4 pieces need only 3 signals,
  // though five other workers are asleep.
  EXPECT_EQ(nested.woken.load(), 3u);
}

struct Outsider {
  Rig* rig;
  uint64_t woken = 0;
};

void* scheduleFromOutsider(void* arg) {
  auto* o = static_cast<Outsider*>(arg);
  const uint64_t before = o->rig->stats().signalled;
  scheduleBatch(&o->rig->core, o->rig->job(countPiece, 0, 4), nullptr, 4, 0);
  o->woken = o->rig->stats().signalled - before;
  return nullptr;
}

TEST(ScheduleBatch, ALibraryThreadOfAnotherManagerIsNoWorkerHere) {
  Deadline deadline(30s, "outsider");
  Rig rig;
  sleepAll(rig);
  g_ran.store(0);
  Outsider outsider{&rig};
  WorkerThread other{};  // published in thread-local storage, not in this manager
  ASSERT_EQ(other.start(scheduleFromOutsider, &outsider, 700, 0x10000, 1, "Other"), 0);
  // The join also makes the plain, non-atomic signal count readable here.
  other.join();
  // A thread that belongs to no worker slot of this core gets the full 4 signals, not the 3 a
  // worker would.
  EXPECT_EQ(outsider.woken, 4u);
  ASSERT_TRUE(eventually([] { return g_ran.load() == 4; }));
}

TEST(SetActiveWorkerCount, ActiveWorkersPollInsteadOfSleeping) {
  Deadline deadline(30s, "active workers");
  Rig rig;
  sleepAll(rig);
  EXPECT_EQ(setActiveWorkerCount(&rig.core, 7), TASKLOOM_ERROR_INVALID_CONFIG);
  ASSERT_EQ(setActiveWorkerCount(&rig.core, 6), 0u);
  // Permits plus sleepers equal threads minus active.
  EXPECT_EQ(static_cast<int32_t>(rig.core.workerWord.load() >> 32), -6);
  g_ran.store(0);
  // Raising the active count leaves the sleepers asleep. Six pieces wake all six, which brings the
  // upper half back to 0 and clears the permit bits.
  scheduleBatch(&rig.core, rig.job(countPiece, 0, 6), nullptr, 6, 0);
  ASSERT_TRUE(eventually([&] { return rig.core.workerWord.load() == 0; }));
  const uint64_t waits = rig.stats().waits;
  for (uint32_t round = 1; round <= 200; ++round) {
    CommandNode* n = rig.job(countPiece, 0, 1);
    scheduleBatch(&rig.core, n, nullptr, 1, round & 1);
    // Waits on the job's finished count and not on the piece counter, which rises while the piece
    // is still running; the node may be reused only after its piece has been counted.
    ASSERT_TRUE(eventually([&] { return n->finishedRef().load() == 1; }));
    // Returned by hand, because 200 rounds would use up the pool of 64 nodes.
    rig.pool.push(n);
  }
  EXPECT_EQ(rig.stats().waits, waits);
  EXPECT_EQ(rig.core.workerWord.load(), 0u);
  ASSERT_EQ(setActiveWorkerCount(&rig.core, 0), 0u);
  const uint64_t word = rig.core.workerWord.load();  // workers may take permits at once
  // Free permits and held permits are read from one load, so a permit taken in between cannot
  // upset the sum of 6.
  EXPECT_EQ(static_cast<int32_t>(word >> 32) + __builtin_popcount(uint32_t(word)), 6);
}

}  // namespace
}  // namespace taskloom
