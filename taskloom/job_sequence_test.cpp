#include "taskloom/job_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/cpu_profiler.h"
#include "platform/crt_random.h"
#include "platform/kernel_services.h"
#include "testing/stress_scale.h"
#include "taskloom/test_manager.h"
#include "testing/deadline.h"

namespace taskloom {
namespace {

using testing_support::stressCount;

using namespace std::chrono_literals;
using testing_support::Deadline;
using testing_support::eventually;

// Logical clock behind every stamp. The first tick is 1 and no two calls get the same value, so
// strict comparisons between stamps are meaningful and 0 can stand for "nothing ended yet".
std::atomic<uint64_t> g_clock{0};
uint64_t tick() { return g_clock.fetch_add(1) + 1; }

// Per-job record of when its pieces started and ended.
struct Stamps {
  std::atomic<uint32_t> runs{0};
  // Starts at the largest value, as lastEnd starts at 0, so the first piece to arrive replaces
  // both without a special case.
  std::atomic<uint64_t> firstStart{~uint64_t{0}};
  std::atomic<uint64_t> lastEnd{0};
  // Only pieces 0 to 7 have a slot here; higher piece numbers show up in runs alone.
  std::atomic<uint32_t> pieceHits[8] = {};
};

// Takes the start tick before touching any counter and the end tick after them, so the two enclose
// the piece's counted work.
void stamp(uint64_t arg, uint32_t piece) {
  auto* s = reinterpret_cast<Stamps*>(arg);
  uint64_t start = tick();
  uint64_t seen = s->firstStart.load();
  // Atomic minimum. A failed exchange reloads seen, so the loop ends as soon as another piece has
  // stored an earlier start: with start 5 and seen 9, a rival's 3 makes seen 3 and the loop stops.
  while (start < seen && !s->firstStart.compare_exchange_weak(seen, start)) {
  }
  s->runs.fetch_add(1);
  if (piece < 8) s->pieceHits[piece].fetch_add(1);
  uint64_t end = tick();
  seen = s->lastEnd.load();
  // The same loop as an atomic maximum, so the latest end survives whatever order the pieces
  // finish in.
  while (end > seen && !s->lastEnd.compare_exchange_weak(seen, end)) {
  }
}

uint64_t arg(Stamps& s) { return reinterpret_cast<uint64_t>(&s); }

void nothing(uint64_t, uint32_t) {}

// Checks that a refused call leaves no trace: the counters stay at zero, no error latches, and a
// valid job is still accepted at the end.
TEST(JobSequence, RejectsBadArgumentsWithoutCountingThem) {
  Deadline deadline(30s, "RejectsBadArgumentsWithoutCountingThem");
  TestManager m(2);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addJob(nullptr, 0, 1, 0), TASKLOOM_ERROR_NULL_POINTER);
  EXPECT_EQ(s->addJob(nothing, 0, 0, 0), TASKLOOM_ERROR_INVALID_ARGUMENT);
  // One above the largest accepted piece count; 32767 succeeds at the end of this test.
  EXPECT_EQ(s->addJob(nothing, 0, 32768, 0), TASKLOOM_ERROR_INVALID_ARGUMENT);
  int shader = 0;
  EXPECT_EQ(s->addDispatch(nullptr, 0, 1, 1, 1, 0), TASKLOOM_ERROR_NULL_POINTER);
  EXPECT_EQ(s->addDispatch(&shader, 0, 1, 1, -1, 0), TASKLOOM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(s->addDispatch(&shader, 0, 0, 1, 1, 0), TASKLOOM_ERROR_INVALID_ARGUMENT);
  // 0x1010 is a multiple of 16 but not of 32 and gets the same code as a null address, while
  // 0x1020 below passes this check.
  EXPECT_EQ(s->addDispatchIndirect(&shader, 0, 0x1010, 0), TASKLOOM_ERROR_NULL_POINTER);
  EXPECT_EQ(s->addDispatchIndirect(&shader, 0, 0, 0), TASKLOOM_ERROR_NULL_POINTER);
  EXPECT_EQ(s->recordedCounters(), 0u);
  EXPECT_EQ(s->error(), 0u);
  // A CPU sequence has no compute queue: well-formed dispatches are refused
  // without putting the sequence in error state.
  EXPECT_EQ(s->addDispatchIndirect(&shader, 0, 0x1020, 0), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(s->addDispatch(&shader, 0, 1, 1, 1, 0), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(s->error(), 0u);
  EXPECT_EQ(s->addJob(nothing, 0, 32767, 0), 0u);
  EXPECT_EQ(s->wait(), 0u);
}

// Exhausts each limit in a sequence of its own. The first failure reports SEQUENCE_FULL and is
// remembered; later calls report INVALID_SEQUENCE without replacing it, and wait still lets
// accepted jobs finish.
TEST(JobSequence, LimitsLatchTheFirstErrorAndWaitsStillWait) {
  Deadline deadline(30s, "limits");
  TestManager m(2);
  ASSERT_EQ(m.create(), 0u);
  {  // command limit 2
    // The arguments are the piece, command, barrier and wait limits in that order, as the four
    // blocks show by running into each one.
    JobSequence* s = m.sequence(100, 2, 1, 4);
    Stamps a, b;
    EXPECT_EQ(s->addJob(stamp, arg(a), 3, 7), 0u);
    EXPECT_EQ(s->addJob(stamp, arg(b), 2, 8), 0u);
    // The refused jobs carry a null argument, which stamp would dereference, so running one of
    // them by mistake would not go unnoticed.
    EXPECT_EQ(s->addJob(stamp, 0, 1, 9), TASKLOOM_ERROR_SEQUENCE_FULL);
    EXPECT_EQ(s->failedCall().type, kCommandJob);
    EXPECT_EQ(s->failedCall().tag, 9u);
    EXPECT_EQ(s->addJob(stamp, 0, 1, 10), TASKLOOM_ERROR_INVALID_SEQUENCE);
    EXPECT_EQ(s->addBarrier(), TASKLOOM_ERROR_INVALID_SEQUENCE);
    EXPECT_EQ(s->failedCall().tag, 9u);  // the first error's call stays
    EXPECT_EQ(s->wait(), TASKLOOM_ERROR_INVALID_SEQUENCE);
    EXPECT_EQ(a.runs.load(), 3u);
    EXPECT_EQ(b.runs.load(), 2u);
    EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
  }
  {  // piece limit 100, renewed by a wait
    JobSequence* s = m.sequence(100, 10, 1, 4);
    // 60 + 40 uses the limit of 100 exactly. The second round fits only because the wait gave the
    // first round's pieces back; after the loop, the same two jobs and one more piece make 101.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(s->addJob(nothing, 0, 60, 0), 0u);
      EXPECT_EQ(s->addJob(nothing, 0, 40, 0), 0u);
      EXPECT_EQ(s->wait(), 0u);
    }
    EXPECT_EQ(s->addJob(nothing, 0, 60, 0), 0u);
    EXPECT_EQ(s->addJob(nothing, 0, 40, 0), 0u);
    EXPECT_EQ(s->addJob(nothing, 0, 1, 0), TASKLOOM_ERROR_SEQUENCE_FULL);
    EXPECT_EQ(s->wait(), TASKLOOM_ERROR_INVALID_SEQUENCE);
    EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
  }
  {  // barrier limit 1
    JobSequence* s = m.sequence(100, 10, 1, 4);
    // With no job recorded this barrier has nothing to hold back, yet it still uses up the limit
    // until a wait.
    EXPECT_EQ(s->addBarrier(), 0u);
    EXPECT_EQ(s->addBarrier(), TASKLOOM_ERROR_SEQUENCE_FULL);
    EXPECT_EQ(s->failedCall().type, kCommandBarrier);
    EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
  }
  {  // wait limit 0: the wait latches, and still waits
    JobSequence* s = m.sequence(100, 10, 1, 0);
    Stamps a;
    EXPECT_EQ(s->addJob(stamp, arg(a), 4, 0), 0u);
    EXPECT_EQ(s->wait(), TASKLOOM_ERROR_SEQUENCE_FULL);
    EXPECT_EQ(a.runs.load(), 4u);
    EXPECT_EQ(s->failedCall().type, kCommandWait);
    // For a failed wait the recorded call holds the id of the thread that made it.
    EXPECT_EQ(s->failedCall().first, platform::osGetCurrentThreadId());
    EXPECT_EQ(s->wait(), TASKLOOM_ERROR_INVALID_SEQUENCE);
    EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
  }
}

// Proves both halves of the ordering: jobs with no barrier between them may overlap, and a job
// behind a barrier starts only after every piece of both earlier jobs has ended.
TEST(JobSequence, BarrierHoldsLaterJobsUntilEarlierOnesFinish) {
  Deadline deadline(30s, "barrier order");
  // A's three pieces can each occupy a worker, so a fourth is needed to start B; with three, A
  // could hold them all and B would never begin.
  TestManager m(4);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  // The flag and the stamps share one struct because the job functions are captureless lambdas,
  // and a single integer argument has to lead to everything they touch.
  struct Overlap {
    std::atomic<bool> bStarted{false};
    std::atomic<bool> aWaitedForB{false};
    Stamps a, b, c;
  } o;
  // A's pieces hold on until B has started: they can only finish if A and B
  // run at the same time.
  auto pieceA = [](uint64_t p, uint32_t piece) {
    auto* ov = reinterpret_cast<Overlap*>(p);
    EXPECT_TRUE(eventually([&] { return ov->bStarted.load(); }));
    ov->aWaitedForB.store(true);
    stamp(reinterpret_cast<uint64_t>(&ov->a), piece);
  };
  auto pieceB = [](uint64_t p, uint32_t piece) {
    auto* ov = reinterpret_cast<Overlap*>(p);
    ov->bStarted.store(true);
    stamp(reinterpret_cast<uint64_t>(&ov->b), piece);
  };
  ASSERT_EQ(s->addJob(pieceA, reinterpret_cast<uint64_t>(&o), 3, 0), 0u);
  ASSERT_EQ(s->addJob(pieceB, reinterpret_cast<uint64_t>(&o), 2, 0), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addJob(stamp, arg(o.c), 1, 0), 0u);
  ASSERT_EQ(s->wait(), 0u);
  EXPECT_TRUE(o.aWaitedForB.load());
  EXPECT_EQ(o.a.runs.load(), 3u);
  EXPECT_EQ(o.b.runs.load(), 2u);
  EXPECT_EQ(o.c.runs.load(), 1u);
  // Ticks are unique, so a strict comparison is right; both jobs are checked because the barrier
  // must wait for the slower one, whichever that is.
  EXPECT_GT(o.c.firstStart.load(), o.a.lastEnd.load());
  EXPECT_GT(o.c.firstStart.load(), o.b.lastEnd.load());
}

struct Gate {
  std::atomic<bool> open{false};
};
// Occupies its worker until the test opens the gate, which keeps the barrier behind it blocked
// while more jobs are recorded.
void gated(uint64_t p, uint32_t) {
  EXPECT_TRUE(eventually([&] { return reinterpret_cast<Gate*>(p)->open.load(); }));
}

// Counts semaphore wake-ups to show that the two jobs behind a barrier are released together and
// not one by one.
TEST(JobSequence, JobsBehindABlockedBarrierStartAsOneBatch) {
  Deadline deadline(30s, "batch behind barrier");
  TestManager m(6);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  Gate gate;
  Stamps x, y;
  const uint64_t semaphore = m.core()->workerSemaphore.handle();
  auto blocked = [&] {
    int32_t n = 0;
    platform::kernelStandInSemaphoreState(semaphore, nullptr, &n);
    return n;
  };
  ASSERT_EQ(s->addJob(gated, reinterpret_cast<uint64_t>(&gate), 1, 0), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addJob(stamp, arg(x), 2, 0), 0u);
  ASSERT_EQ(s->addJob(stamp, arg(y), 3, 0), 0u);
  // Sampling has to wait until the other five workers sleep; one still on its way to sleep might
  // pick up work without a wake-up and change the count.
  ASSERT_TRUE(eventually([&] { return blocked() == 5; }));  // all but the gated worker
  platform::KernelSemaphoreStats before{}, after{};
  platform::kernelStandInSemaphoreStats(semaphore, &before);
  // Opening the gate lets the first job finish, which completes the barrier and releases x and y.
  // The first sample must be taken before this.
  gate.open.store(true);
  ASSERT_EQ(s->wait(), 0u);
  platform::kernelStandInSemaphoreStats(semaphore, &after);
  // One batch of five pieces, scheduled on the worker that ran the gated
  // job: four sleepers woken in one go (two batches would wake 1 + 2).
  EXPECT_EQ(after.signalled - before.signalled, 4u);
  EXPECT_EQ(x.runs.load(), 2u);
  EXPECT_EQ(y.runs.load(), 3u);
}

TEST(JobSequence, BarriersWithNothingInFlightRunAtOnce) {
  Deadline deadline(30s, "BarriersWithNothingInFlightRunAtOnce");
  TestManager m(1);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);
  // Read before wait is called, so the barriers must have completed inside addBarrier itself.
  EXPECT_EQ(counterBarriers(s->finishedCounters()), 2u);
  EXPECT_EQ(s->inFlight(), 0u);
  ASSERT_EQ(s->wait(), 0u);
}

// Tracks the pool's free count to show that commands keep their nodes until a wait, and that a
// wait with nothing outstanding neither blocks nor changes the count.
TEST(JobSequence, WaitReturnsTheNodesAndASecondWaitDoesNotBlock) {
  Deadline deadline(30s, "wait recycling");
  TestManager m(3);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  const uint32_t before = m.freeNodes();
  Stamps a, b;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s->addJob(stamp, arg(a), 3, 0), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addJob(stamp, arg(b), 2, 0), 0u);
  // Five jobs, a barrier and one more job take seven nodes. Even those that have already finished
  // must not be back yet.
  EXPECT_LE(m.freeNodes(), before - 7);
  ASSERT_EQ(s->wait(), 0u);
  EXPECT_EQ(a.runs.load(), 15u);
  EXPECT_EQ(b.runs.load(), 2u);
  // The old head and the seven commands are back; the wait node is the head.
  EXPECT_EQ(m.freeNodes(), before);
  EXPECT_EQ(s->recordedCounters(), 0u);
  EXPECT_EQ(s->finishedCounters(), 0u);

  platform::KernelSemaphoreStats stats{};
  const uint64_t handle = m.core()->sequenceSemaphores[s->index()].handle();
  platform::kernelStandInSemaphoreStats(handle, &stats);
  // Sampled after the first wait, which may or may not have blocked depending on how fast the
  // workers were.
  const uint64_t blocking = stats.blockingWaits;
  ASSERT_EQ(s->wait(), 0u);
  platform::kernelStandInSemaphoreStats(handle, &stats);
  EXPECT_EQ(stats.blockingWaits, blocking);
  EXPECT_EQ(m.freeNodes(), before);
}

// Empties the pool through a second sequence and checks that a wait still succeeds by using the
// node its own sequence keeps in reserve.
TEST(JobSequence, WaitFindsANodeWhenThePoolIsEmpty) {
  Deadline deadline(30s, "wait on empty pool");
  TestManager m(2, 2, 16, 2, 2);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* hog = m.sequence();
  JobSequence* s = m.sequence();
  Stamps a;
  // Recorded before the pool is drained, so that s has work to wait for.
  ASSERT_EQ(s->addJob(stamp, arg(a), 2, 0), 0u);
  uint32_t status = 0;
  // Ends even though workers finish these jobs meanwhile, because their nodes stay with hog until
  // it waits.
  while ((status = hog->addJob(nothing, 0, 1, 0)) == 0) {
  }
  EXPECT_EQ(status, TASKLOOM_ERROR_OUT_OF_NODES);
  EXPECT_EQ(m.freeNodes(), 0u);
  EXPECT_EQ(s->wait(), 0u);  // the sequence's spare node
  EXPECT_EQ(a.runs.load(), 2u);
  // Running out of nodes latches like a full sequence, so this wait reports the sequence's state
  // and not its own outcome.
  EXPECT_EQ(hog->wait(), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(m.dispatcher()->destroySequence(hog), 0u);
  EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
  // Everything but the reserves is free again.
  EXPECT_EQ(m.freeNodes(), m.core()->nodeCount - 1 - 2);
}

// Returns once the sequence semaphore named by the argument has a blocked
// thread (the caller of a wait).
void untilWaiterBlocks(uint64_t handle, uint32_t) {
  EXPECT_TRUE(eventually([&] {
    int32_t blocked = 0;
    platform::kernelStandInSemaphoreState(handle, nullptr, &blocked);
    return blocked == 1;
  }));
}

// Takes every node of the pool while a wait's caller is about to be released.
struct PoolThief {
  uint64_t handle = 0;
  NodePool* pool = nullptr;
  // Kept so that the test can push the nodes back; otherwise the final free count would come up
  // short.
  std::vector<CommandNode*> taken;
};

// Acts only on the call made before tokens are added, and only for the sequence under test;
// signals on other semaphores leave the pool alone.
void drainPoolBeforeRelease(uint64_t handle, bool tokensAdded, void* user) {
  auto* thief = static_cast<PoolThief*>(user);
  if (tokensAdded || handle != thief->handle) return;
  CommandNode* n = nullptr;
  while (thief->pool->pop(&n)) thief->taken.push_back(n);
}

// Shows that a wait refills the spare node it used before the pool can be emptied again, so that
// repeated waits keep working with no free node.
TEST(JobSequence, WaitsFindANodeWhileOthersKeepThePoolEmpty) {
  Deadline deadline(30s, "waits on a drained pool");
  TestManager m(2, 2, 16, 2, 2);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  NodePool* pool = m.core()->pool;
  std::vector<CommandNode*> held;
  CommandNode* n = nullptr;
  while (pool->pop(&n)) held.push_back(n);
  // Exactly one node goes back, enough for the job and nothing more.
  pool->push(held.back());
  held.pop_back();

  PoolThief thief;
  thief.handle = m.core()->sequenceSemaphores[s->index()].handle();
  thief.pool = pool;
  platform::kernelStandInSetSignalHook(drainPoolBeforeRelease, &thief);
  // The job takes the pool's last node; the wait takes the spare and blocks
  // until a worker runs it, and the nodes that run hands back are gone
  // before the caller is released.
  ASSERT_EQ(s->addJob(untilWaiterBlocks, thief.handle, 1, 0), 0u);
  EXPECT_EQ(s->wait(), 0u);
  // The hook holds a pointer to the local thief, so it is removed before thief.taken is read and
  // before thief goes out of scope.
  platform::kernelStandInSetSignalHook(nullptr, nullptr);
  EXPECT_FALSE(thief.taken.empty());
  EXPECT_EQ(m.freeNodes(), 0u);
  // The pool is still empty: each further wait needs the refilled spare.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->wait(), 0u);

  // Both sets go back before the sequence is destroyed, so that the closing count can be compared
  // with a full pool.
  for (CommandNode* node : held) pool->push(node);
  for (CommandNode* node : thief.taken) pool->push(node);
  EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
  EXPECT_EQ(m.freeNodes(), m.core()->nodeCount - 1 - 2);
}

TEST(JobSequence, EveryPieceOfManyRandomSequencesRunsOnce) {
  Deadline deadline(120s, "random sequences");
  TestManager m(4, 2);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  // A fixed seed draws the same series of sequence shapes on each run.
  platform::crtSrand(17);
  const uint32_t rounds = stressCount(10000);
  std::vector<Stamps> jobs(8);
  for (uint32_t r = 0; r < rounds; ++r) {
    // Gives 1 to 8 commands, matching the size of jobs: a draw of 15 leaves 7 and becomes 8.
    const uint32_t commands = 1 + uint32_t(platform::crtRand()) % 8;
    uint32_t pieces[8] = {};
    for (uint32_t c = 0; c < commands; ++c) {
      // Resetting is sound because the previous round's wait ended every piece. The time stamps
      // are left as they are, since this test does not read them.
      jobs[c].runs.store(0);
      for (auto& h : jobs[c].pieceHits) h.store(0);
      if (platform::crtRand() % 4 == 0) {
        ASSERT_EQ(s->addBarrier(), 0u);
      }
      pieces[c] = 1 + uint32_t(platform::crtRand()) % 8;
      ASSERT_EQ(s->addJob(stamp, arg(jobs[c]), pieces[c], r), 0u);
    }
    ASSERT_EQ(s->wait(), 0u);
    for (uint32_t c = 0; c < commands; ++c) {
      for (uint32_t p = 0; p < 8; ++p) {
        // With pieces[c] equal to 3, pieces 0 to 2 must each have run once and 3 to 7 not at all,
        // which catches repeated, lost and surplus piece numbers.
        ASSERT_EQ(jobs[c].pieceHits[p].load(), p < pieces[c] ? 1u : 0u)
            << "round " << r << " job " << c << " piece " << p;
      }
    }
  }
}

// Four threads record into one sequence at once. Their commands interleave freely, but each
// thread's own barrier still separates its consecutive phases.
TEST(JobSequence, ConcurrentRecordersKeepTheirBarrierOrder) {
  Deadline deadline(60s, "concurrent recorders");
  TestManager m(4, 1, 1023, 255, 4);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  constexpr int kThreads = 4;
  constexpr int kPhases = 40;
  std::vector<std::vector<Stamps>> stamps(kThreads);
  // Stamps holds atomics and cannot be copied or moved, so each inner vector is built at full size
  // and its buffer is moved in.
  for (auto& v : stamps) v = std::vector<Stamps>(kPhases);
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&, t] {
      for (int p = 0; p < kPhases; ++p) {
        EXPECT_EQ(s->addJob(stamp, arg(stamps[t][p]), 2, 0), 0u);
        EXPECT_EQ(s->addBarrier(), 0u);
      }
    });
  }
  for (auto& r : recorders) r.join();
  ASSERT_EQ(s->wait(), 0u);
  for (int t = 0; t < kThreads; ++t) {
    for (int p = 1; p < kPhases; ++p) {
      ASSERT_EQ(stamps[t][p].runs.load(), 2u);
      // Only neighbours from the same thread are compared; nothing fixes the order between jobs of
      // different threads.
      EXPECT_GT(stamps[t][p].firstStart.load(), stamps[t][p - 1].lastEnd.load())
          << "thread " << t << " phase " << p;
    }
  }
}

TEST(JobSequence, ConcurrentWaitersEachSeeTheirOwnWorkDone) {
  Deadline deadline(60s, "concurrent waiters");
  TestManager m(3, 1, 64, 4, 16);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence(32767, 1023, 255, 63);
  const int rounds = int(stressCount(1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        // Lives on the stack for one round only, so a wait that returned early would let a worker
        // write into a dead record.
        Stamps mine;
        EXPECT_EQ(s->addJob(stamp, arg(mine), 3, 0), 0u);
        EXPECT_EQ(s->wait(), 0u);
        // Everything recorded before this wait, this thread's job included,
        // has finished.
        EXPECT_EQ(mine.runs.load(), 3u);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Returns 0 only if none of the racing calls left the sequence in error state.
  EXPECT_EQ(s->wait(), 0u);
  EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
  EXPECT_EQ(m.freeNodes(), m.core()->nodeCount - 1 - 1);  // all but sentinel and reserve
}

TEST(JobSequence, MarksSequenceAndJobEvents) {
  Deadline deadline(30s, "profiler markers");
  TestManager m(2);
  ASSERT_EQ(m.create(), 0u);
  // Recording starts before the sequence exists, so that its creation marker is captured first.
  platform::cpumarkStandInRecord(256);
  JobSequence* s = m.sequence(100, 10, 4, 4, 0, 0xABC);
  Stamps a, b;
  ASSERT_EQ(s->addJob(stamp, arg(a), 2, 0x11), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addJob(stamp, arg(b), 1, 0x22), 0u);
  ASSERT_EQ(s->wait(), 0u);
  ASSERT_EQ(m.dispatcher()->destroySequence(s), 0u);
  const uint32_t n = platform::cpumarkStandInCount();
  const platform::CpumarkRecord* r = platform::cpumarkStandInRecords();
  std::vector<uint32_t> sequenceKinds;
  // A job scope with value 16 counts as a begin and any other value as an end. One pair is
  // expected per piece: 2 + 1 = 3.
  uint32_t begins = 0, ends = 0;
  std::vector<uint64_t> finishedTags;
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(r[i].managerId, m.core()->managerId);
    if (r[i].kind == platform::CpumarkKind::Sequence) {
      EXPECT_EQ(r[i].tag, 0xABCu);
      sequenceKinds.push_back(r[i].value);
    } else if (r[i].kind == platform::CpumarkKind::JobScope) {
      (r[i].value == 16 ? begins : ends) += 1;
    } else {
      finishedTags.push_back(r[i].tag);
      EXPECT_EQ(r[i].sequence, s->index());
    }
  }
  platform::cpumarkStandInRecord(0);
  EXPECT_EQ(begins, 3u);
  EXPECT_EQ(ends, 3u);
  // Sorted so that the comparison does not depend on the order in which the markers were recorded.
  std::sort(finishedTags.begin(), finishedTags.end());
  EXPECT_EQ(finishedTags, (std::vector<uint64_t>{0x11, 0x22}));
  ASSERT_GE(sequenceKinds.size(), 3u);
  EXPECT_EQ(sequenceKinds.front(), 1u);  // created
  EXPECT_EQ(sequenceKinds.back(), 2u);   // destroyed
  // The barrier ran when the first job finished (4), then started C (3).
  EXPECT_NE(std::find(sequenceKinds.begin(), sequenceKinds.end(), 4u), sequenceKinds.end());
  EXPECT_NE(std::find(sequenceKinds.begin(), sequenceKinds.end(), 3u), sequenceKinds.end());
}

}  // namespace
}  // namespace taskloom
