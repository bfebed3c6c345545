/*
 * Exercises the creation and destruction of job sequences, first one rule at a time and then under
 * load from many threads. The small tests read the core's free mask and node counts to see that
 * slots and nodes come back. Two ordering tests hold a worker at a known point with a gate or a
 * signal hook, so that the interleaving they need is certain to occur. The stress tests keep their
 * own tally of accepted pieces and compare it with what ran, while another thread keeps changing
 * the number of active workers.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "platform/kernel_services.h"
#include "taskloom/job_sequence.h"
#include "testing/stress_scale.h"
#include "taskloom/test_manager.h"
#include "taskloom/workers.h"
#include "testing/deadline.h"

namespace taskloom {
namespace {

using testing_support::stressCount;

using namespace std::chrono_literals;
using testing_support::Deadline;
using testing_support::eventually;

void nothing(uint64_t, uint32_t) {}

// Works back from the address to the slot number. The result has a meaning just for CPU sequences,
// since the distance is taken from the start of their array.
int slotOf(TestManager& m, JobSequenceBase* s) {
  return int((reinterpret_cast<uint8_t*>(s) - reinterpret_cast<uint8_t*>(m.core()->cpuSequences)) /
             kSequenceBytes);
}

TEST(SequenceDispatcher, HandsOutTheLowestFreeSlot) {
  Deadline deadline(30s, "HandsOutTheLowestFreeSlot");
  TestManager m(1, 3);
  ASSERT_EQ(m.create(), 0u);
  SequenceDispatcher* d = m.dispatcher();
  JobSequenceBase* s[4] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(d->createSequence(&s[i], 1, 1, 1, 1, 0), 0u);
    EXPECT_EQ(slotOf(m, s[i]), i);
  }
  EXPECT_EQ(d->createSequence(&s[3], 1, 1, 1, 1, 0), TASKLOOM_ERROR_NO_FREE_SEQUENCE);
  // All four dispatchers share the slots.
  EXPECT_EQ(m.handle.getDispatcherB(1)->createSequence(&s[3], 1, 1, 1, 1, 0),
            TASKLOOM_ERROR_NO_FREE_SEQUENCE);
  // The GPU mask has no bit set in this manager, so the request passes the limit checks and then
  // fails for want of a slot.
  EXPECT_EQ(d->createGpuSequence(&s[3], 1, 1, 1, 1, 0), TASKLOOM_ERROR_NO_FREE_SEQUENCE);
  ASSERT_EQ(d->destroySequence(s[1]), 0u);
  // Destroying slot 1 leaves the mask at 0b010, so the next creation has to land there, even
  // through another dispatcher.
  ASSERT_EQ(m.handle.getDispatcherB(0)->createSequence(&s[3], 1, 1, 1, 1, 0), 0u);
  EXPECT_EQ(slotOf(m, s[3]), 1);
}

// Fills the whole 32-bit mask, including slot 31, whose bit is the top one and would be lost in a
// narrower or signed calculation.
TEST(SequenceDispatcher, AllThirtyTwoSlotsAreUsable) {
  Deadline deadline(30s, "AllThirtyTwoSlotsAreUsable");
  TestManager m(1, 32);
  ASSERT_EQ(m.create(), 0u);
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 0xFFFFFFFFu);
  std::vector<JobSequenceBase*> all;
  JobSequenceBase* s = nullptr;
  while (m.dispatcher()->createSequence(&s, 1, 1, 0, 1, 0) == 0) all.push_back(s);
  // The loop above ends at the first refusal, so this also shows that a 33rd sequence is turned
  // down.
  ASSERT_EQ(all.size(), 32u);
  for (JobSequenceBase* q : all) {
    EXPECT_EQ(q->addJob(nothing, 0, 1, 0), 0u);
    EXPECT_EQ(q->wait(), 0u);
    EXPECT_EQ(m.dispatcher()->destroySequence(q), 0u);
  }
}

TEST(SequenceDispatcher, ChecksTheLimits) {
  Deadline deadline(30s, "ChecksTheLimits");
  TestManager m(1, 2);
  ASSERT_EQ(m.create(), 0u);
  struct Row {
    uint32_t pieces, commands, barriers, waits;
    uint32_t status;
  };
  // The second and third rows are the smallest and largest accepted requests. The later rows each
  // exceed one limit by one while the other counts stay valid, so a refusal can be put down to
  // that one count.
  const Row rows[] = {
      {0, 0, 0, 0, TASKLOOM_ERROR_INVALID_ARGUMENT}, {0, 0, 0, 1, 0},
      {32767, 1023, 255, 63, 0},                     {32768, 1, 1, 1, TASKLOOM_ERROR_INVALID_ARGUMENT},
      {1, 1024, 1, 1, TASKLOOM_ERROR_INVALID_ARGUMENT}, {1, 1, 256, 1, TASKLOOM_ERROR_INVALID_ARGUMENT},
      {1, 1, 1, 64, TASKLOOM_ERROR_INVALID_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.pieces << "," << row.commands << "," << row.barriers
                                    << "," << row.waits);
    JobSequenceBase* s = nullptr;
    EXPECT_EQ(m.dispatcher()->createSequence(&s, row.pieces, row.commands, row.barriers,
                                             row.waits, 0),
              row.status);
    // Gives the slot back, so that two slots are enough for the whole table.
    if (row.status == 0) {
      EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
    }
  }
  EXPECT_EQ(m.dispatcher()->createSequence(nullptr, 1, 1, 1, 1, 0), TASKLOOM_ERROR_NULL_POINTER);
  // Both bits of 0b11 are set again: the refused requests claimed no slot, and the accepted ones
  // returned theirs.
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 3u);
}

// Lets init fail after the slot has been claimed, which is the path where create has to undo its
// own claim.
TEST(SequenceDispatcher, FailedCreationLeavesTheSlotFree) {
  Deadline deadline(30s, "FailedCreationLeavesTheSlotFree");
  TestManager m(1, 2, 8, 1, 1);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* hog = m.sequence();
  // Ends once a job is refused. A finished job keeps its node until a wait retires it, so the loop
  // runs the pool dry however fast the worker is.
  while (hog->addJob(nothing, 0, 1, 0) == 0) {
  }
  JobSequenceBase* s = nullptr;
  EXPECT_EQ(m.dispatcher()->createSequence(&s, 1, 1, 1, 1, 0), TASKLOOM_ERROR_OUT_OF_NODES);
  // Slot 0 belongs to the hog. Slot 1 was claimed and handed back, which leaves 0b10.
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 2u);
  // Reports an error because of the refused job, yet still retires the finished commands. The
  // creation below depends on the nodes this returns to the pool.
  EXPECT_EQ(hog->wait(), TASKLOOM_ERROR_INVALID_SEQUENCE);
  ASSERT_EQ(m.dispatcher()->createSequence(&s, 1, 1, 1, 1, 0), 0u);
  EXPECT_EQ(slotOf(m, s), 1);
}

TEST(SequenceDispatcher, DestroyRefusesWhatIsNotALiveSequence) {
  Deadline deadline(30s, "destroy checks");
  TestManager m(2, 3);
  ASSERT_EQ(m.create(), 0u);
  SequenceDispatcher* d = m.dispatcher();
  JobSequence* s = m.sequence();
  // Taken while the sequence holds its head node, hence the one extra node expected at the end.
  const uint32_t freeBefore = m.freeNodes();
  // Lies inside the array but not at the start of a slot, so the range check passes and the
  // remainder check has to catch it.
  auto* inside = reinterpret_cast<JobSequenceBase*>(reinterpret_cast<uint8_t*>(s) + 64);
  EXPECT_EQ(d->destroySequence(inside), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(d->destroySequence(nullptr), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(d->destroyGpuSequence(s), TASKLOOM_ERROR_INVALID_SEQUENCE);
  // A well-placed address whose free bit is still set: the mask is what refuses it.
  EXPECT_EQ(d->destroySequence(sequenceAt(m.core()->cpuSequences, 2)),
            TASKLOOM_ERROR_INVALID_SEQUENCE);  // never created
  ASSERT_EQ(d->destroySequence(s), 0u);
  // The address is as good as before, but the first destroy has set the free bit.
  EXPECT_EQ(d->destroySequence(s), TASKLOOM_ERROR_INVALID_SEQUENCE);
  // Using a destroyed sequence changes nothing.
  EXPECT_EQ(s->addJob(nothing, 0, 1, 0), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(s->addBarrier(), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(s->wait(), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(m.freeNodes(), freeBefore + 1);  // only its head node came back
}

// Sequences and dispatchers live inside the manager's block, so a delete on them may run
// destructors but must not return memory to the heap.
TEST(SequenceDispatcher, DeletingDestructorsFreeNothingInTheBlock) {
  Deadline deadline(30s, "deleting destructors");
  TestManager m(2, 1);
  ASSERT_EQ(m.create(), 0u);
  SequenceDispatcher* d = m.dispatcher();
  JobSequenceBase* s = nullptr;
  ASSERT_EQ(d->createSequence(&s, 10, 10, 1, 1, 0), 0u);
  ASSERT_EQ(d->destroySequence(s), 0u);
  delete s;  // a free inside the block would be caught by the sanitizers
  delete m.handle.getDispatcherB(0);
  // The manager has a single slot, so this has to reuse the storage of the deleted object. It
  // works because create builds a new object there instead of relying on what the destructor left.
  ASSERT_EQ(d->createSequence(&s, 10, 10, 1, 1, 0), 0u);
  EXPECT_EQ(s->addJob(nothing, 0, 3, 0), 0u);
  EXPECT_EQ(s->wait(), 0u);
  EXPECT_EQ(d->destroySequence(s), 0u);
}

// Two threads destroy the same sequence through different dispatchers, which share one mask. One
// of them must win and the other must get an error.
TEST(SequenceDispatcher, ConcurrentDestroysOfOneSequenceSucceedOnce) {
  Deadline deadline(60s, "double destroy");
  TestManager m(2, 2);
  ASSERT_EQ(m.create(), 0u);
  const uint32_t rounds = stressCount(2000);
  const uint32_t freeAtStart = m.freeNodes();
  for (uint32_t r = 0; r < rounds; ++r) {
    JobSequence* s = m.sequence();
    ASSERT_NE(s, nullptr);
    // Three pieces may still be running when the destroys start, so the winner may have to wait
    // while the loser is being refused.
    ASSERT_EQ(s->addJob(nothing, 0, 3, 0), 0u);
    std::atomic<int> succeeded{0};
    std::thread a([&] { succeeded += m.dispatcher()->destroySequence(s) == 0; });
    std::thread b([&] { succeeded += m.handle.getDispatcherB(1)->destroySequence(s) == 0; });
    a.join();
    b.join();
    // A sum of 2 would mean that the sequence was released twice, and 0 that nobody released it.
    ASSERT_EQ(succeeded.load(), 1);
  }
  // Catches nodes that were lost over the rounds as well as nodes that were returned twice, which
  // would raise the count.
  EXPECT_EQ(m.freeNodes(), freeAtStart);
}

// Shared record of the order in which jobs run. Each job adds one to the clock and takes the new
// value as its place, so places start at 1 and highAt at 0 means that the high job has not run.
struct Order {
  std::atomic<bool> gate{false};
  std::atomic<uint32_t> clock{0};
  std::atomic<uint32_t> highAt{0};
  // Starts at the largest value, so that the first normal job to report replaces it.
  std::atomic<uint32_t> firstNormalAt{~0u};
};

// Keeps the worker busy until the gate opens and then takes place 1, which gives the test time to
// fill the queues behind it.
void blocker(uint64_t p, uint32_t) {
  auto* o = reinterpret_cast<Order*>(p);
  EXPECT_TRUE(eventually([&] { return o->gate.load(); }));
  o->clock.fetch_add(1);
}
void normalJob(uint64_t p, uint32_t) {
  auto* o = reinterpret_cast<Order*>(p);
  uint32_t at = o->clock.fetch_add(1) + 1;
  uint32_t seen = o->firstNormalAt.load();
  // An atomic minimum. A failed exchange reloads seen, and the loop stops once at is no longer
  // smaller: with places 5 and 3, the result is 3 in whichever order they are stored.
  while (at < seen && !o->firstNormalAt.compare_exchange_weak(seen, at)) {
  }
}
void highJob(uint64_t p, uint32_t) {
  auto* o = reinterpret_cast<Order*>(p);
  o->highAt.store(o->clock.fetch_add(1) + 1);
}

TEST(SequenceDispatcher, HighPriorityJobsOvertakeQueuedNormalWork) {
  Deadline deadline(30s, "priorities");
  TestManager m(1, 2);
  ASSERT_EQ(m.create(), 0u);
  Order o;
  JobSequence* normal = m.sequence(32767, 1023, 255, 63, 0);
  JobSequence* high = m.sequence(32767, 1023, 255, 63, 1);
  const auto p = reinterpret_cast<uint64_t>(&o);
  ASSERT_EQ(normal->addJob(blocker, p, 1, 0), 0u);
  // The blocker must have left the queue before more work is added. Otherwise the high job could
  // be taken ahead of it and get place 1.
  ASSERT_TRUE(eventually([&] { return m.core()->normalQueue->looksEmpty(); }));  // running
  for (int i = 0; i < 20; ++i) ASSERT_EQ(normal->addJob(normalJob, p, 1, 0), 0u);
  // Queued after the 20 normal jobs, so it can come second just by its priority.
  ASSERT_EQ(high->addJob(highJob, p, 1, 0), 0u);
  o.gate.store(true);
  ASSERT_EQ(high->wait(), 0u);
  ASSERT_EQ(normal->wait(), 0u);
  // The blocker took place 1, so the high job has 2 and the earliest normal job 3.
  EXPECT_EQ(o.highAt.load(), 2u);
  EXPECT_EQ(o.firstNormalAt.load(), 3u);
}

// Holds the first signal of one semaphore on the signalling thread (after
// the woken thread may run) until it is released.
struct SignalStall {
  uint64_t handle = 0;
  // Cleared by the signal that gets stalled, so later signals of the same semaphore go straight
  // through.
  std::atomic<bool> armed{true};
  std::atomic<bool> stalled{false};
  std::atomic<bool> release{false};
};

void stallFirstSignal(uint64_t handle, bool tokensAdded, void* user) {
  auto* stall = static_cast<SignalStall*>(user);
  bool armed = true;
  // The exchange stands last in the condition, so that signals of other semaphores, or calls that
  // added no tokens, don't use up the one stall.
  if (!tokensAdded || handle != stall->handle ||
      !stall->armed.compare_exchange_strong(armed, false)) {
    return;
  }
  // Set before the spin, so the test can tell that the worker is now held.
  stall->stalled.store(true);
  while (!stall->release.load()) std::this_thread::yield();
}

// Has no timeout: a wait on the job's sequence returns only after the gate has been opened.
void spinUntilOpen(uint64_t gate, uint32_t) {
  auto* open = reinterpret_cast<std::atomic<bool>*>(gate);
  while (!open->load()) std::this_thread::yield();
}

void countRun(uint64_t counter, uint32_t) {
  reinterpret_cast<std::atomic<uint32_t>*>(counter)->fetch_add(1);
}

// Pops every node of the pool and pushes them back with `moved` third.
void moveToThirdPlace(NodePool* pool, CommandNode* moved) {
  std::vector<CommandNode*> nodes;
  CommandNode* n = nullptr;
  // Empties the pool completely, which gives the wanted order only while no other thread takes or
  // returns nodes.
  while (pool->pop(&n)) {
    if (n != moved) nodes.push_back(n);
  }
  // Index 2 is third place. With fewer than two other nodes the position is cut to the end of the
  // list, which keeps the insertion inside the vector.
  nodes.insert(nodes.begin() + std::min<size_t>(2, nodes.size()), moved);
  for (CommandNode* node : nodes) pool->push(node);
}

// Checks that runWaitNode leaves its node alone after releasing the caller. The worker is frozen
// right after its signal, the node is recycled as a barrier in a new sequence, and the worker is
// then let go. Any late write would disturb that barrier.
TEST(SequenceDispatcher, WorkerTouchesNoWaitNodeOnceTheDestroyCanReturn) {
  Deadline deadline(30s, "destroy right after the last wait");
  TestManager m(2, 2);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* s = m.sequence();
  std::atomic<bool> first{false};
  // Keeps the destroy waiting, so that its wait node is run later by a worker and not at once by
  // the destroying thread.
  ASSERT_EQ(s->addJob(spinUntilOpen, reinterpret_cast<uint64_t>(&first), 1, 0), 0u);

  // The worker that runs the destroy's wait node is held right after it has
  // released the destroying thread.
  SignalStall stall;
  stall.handle = m.core()->sequenceSemaphores[s->index()].handle();
  // Installed before the destroyer starts, so that its wake-up is the first signal the hook sees.
  platform::kernelStandInSetSignalHook(stallFirstSignal, &stall);
  std::thread destroyer([&] { EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u); });
  // Joined before any assertion, so a failure is reported rather than
  // ending the process through a joinable thread.
  const bool destroyerBlocked = eventually([&] {
    int32_t blocked = 0;
    platform::kernelStandInSemaphoreState(stall.handle, nullptr, &blocked);
    // The destroyer has to be asleep on the semaphore. If it had not blocked yet, runWaitNode
    // would release it through the rendezvous word alone and the hook would not be called.
    return blocked == 1;
  });
  first.store(true);
  // Without a blocked destroyer the test has failed already. Lifting the stall beforehand keeps
  // the hook from holding a worker during the join.
  if (!destroyerBlocked) stall.release.store(true);
  destroyer.join();
  ASSERT_TRUE(destroyerBlocked);
  // The signal wakes the destroyer before its hook runs, so the destroy can
  // return a moment before the worker reaches the stall.
  const bool workerStalled = eventually([&] { return stall.stalled.load(); });
  // Frees the worker before the assertion can leave the test, since a worker held in the hook
  // could not be stopped.
  if (!workerStalled) stall.release.store(true);
  ASSERT_TRUE(workerStalled);

  // The destroy handed its wait node back last; make it the barrier of a new
  // sequence, held behind a job that has not finished, with a job after it.
  NodePool* pool = m.core()->pool;
  std::vector<CommandNode*> drained;
  CommandNode* n = nullptr;
  while (pool->pop(&n)) drained.push_back(n);
  // Nodes come out in the order they went in, so the last one popped is the last one returned.
  CommandNode* waitNode = drained.back();
  // They go back first because moveToThirdPlace does its own draining.
  for (CommandNode* node : drained) pool->push(node);
  // The new sequence takes one node for its head and one for its first job, so the third becomes
  // the barrier.
  moveToThirdPlace(pool, waitNode);
  JobSequence* t = m.sequence();
  ASSERT_NE(t, nullptr);
  std::atomic<bool> second{false};
  std::atomic<uint32_t> behind{0};
  ASSERT_EQ(t->addJob(spinUntilOpen, reinterpret_cast<uint64_t>(&second), 1, 0), 0u);
  ASSERT_EQ(t->addBarrier(), 0u);
  // Confirms that the recycled node really is the barrier; otherwise the rest would prove nothing.
  ASSERT_EQ(waitNode->type, kCommandBarrier);
  ASSERT_EQ(t->addJob(countRun, reinterpret_cast<uint64_t>(&behind), 1, 0), 0u);

  // The worker now returns from its signal. Had it still to call markStarted on the node, it would
  // clear the barrier's flag, find the job linked behind it and start that job early.
  stall.release.store(true);
  platform::kernelStandInSetSignalHook(nullptr, nullptr);
  // Nothing may start the job behind the barrier while the job in front runs.
  EXPECT_FALSE(eventually([&] { return behind.load() != 0; }, 200ms));
  // The flag marks a command as not started, so it has to be set while the first job is still
  // spinning.
  EXPECT_NE(waitNode->commandLink.load() & kLinkFlag, 0u);
  second.store(true);
  EXPECT_EQ(t->wait(), 0u);
  EXPECT_EQ(behind.load(), 1u);
  EXPECT_EQ(m.dispatcher()->destroySequence(t), 0u);
}

// Four threads record random jobs, barriers and waits on short-lived sequences while the worker
// count changes. The sum of accepted pieces must equal the number that ran.
TEST(ManagerStress, RandomWorkWithChurnAndWorkerToggling) {
  Deadline deadline(120s, "manager stress");
  TestManager m(4, 8, 2000, 400, 200);
  ASSERT_EQ(m.create(), 0u);
  std::atomic<uint64_t> expected{0};
  std::atomic<uint64_t> ran{0};
  std::atomic<bool> stop{false};
  auto count = [](uint64_t p, uint32_t) {
    reinterpret_cast<std::atomic<uint64_t>*>(p)->fetch_add(1);
  };
  const uint32_t rounds = stressCount(300);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same choices in each run; the interleaving still
      // varies.
      uint32_t seed = 1234u + uint32_t(t);
      auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // Drops the low bits, which repeat after short periods in a generator that wraps at a
        // power of two.
        return seed >> 8;
      };
      for (uint32_t r = 0; r < rounds; ++r) {
        // Churn: every round takes a sequence from one of the four
        // dispatchers and gives it back.
        SequenceDispatcher* d = (next() & 1) ? m.handle.getDispatcher(next() & 1)
                                             : m.handle.getDispatcherB(next() & 1);
        JobSequenceBase* s = nullptr;
        // Four threads hold at most one of the eight slots each, so slots can't run out. A round
        // skipped for another reason adds nothing to the expected total.
        if (d->createSequence(&s, 32767, 64, 32, 8, r) != 0) continue;
        const uint32_t commands = 1 + next() % 12;
        for (uint32_t c = 0; c < commands; ++c) {
          if (next() % 3 == 0) {
            EXPECT_EQ(s->addBarrier(), 0u);
          } else {
            const uint32_t pieces = 1 + next() % 40;
            EXPECT_EQ(s->addJob(count, reinterpret_cast<uint64_t>(&ran), pieces, 0), 0u);
            // May be added after some of the pieces have run; that is harmless because the totals
            // are compared after the joins.
            expected += pieces;
          }
          if (next() % 8 == 0) {
            EXPECT_EQ(s->wait(), 0u);
          }
        }
        // Waits for what was recorded, so once this thread ends its pieces have been counted.
        EXPECT_EQ(d->destroySequence(s), 0u);
      }
    });
  }
  std::thread toggler([&] {
    uint32_t n = 0;
    while (!stop.load()) {
      EXPECT_EQ(m.handle.setActiveWorkerCount(n % 5), 0u);
      ++n;
      std::this_thread::yield();
    }
    EXPECT_EQ(m.handle.setActiveWorkerCount(0), 0u);
  });
  for (auto& t : threads) t.join();
  // Set after the submitters have ended, so the worker count keeps changing for as long as there
  // is work.
  stop.store(true);
  toggler.join();
  EXPECT_EQ(ran.load(), expected.load());
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 0xFFu);
}

// One create-record-destroy round of the destroy stress test: stages of
// jobs, each stage held behind a barrier or a wait.
struct StressRound;
// Its address travels as the job's 64-bit argument and leads a piece back to its own counters. It
// must therefore stay in place for as long as a piece could run.
struct StressJob {
  StressRound* round;
  uint32_t stage;
  uint32_t job;
};
struct StressRound {
  static constexpr uint32_t kStages = 8;
  static constexpr uint32_t kJobs = 10;
  static constexpr uint32_t kPieces = 24;
  StressJob jobs[kStages][kJobs];
  uint32_t pieces[kStages][kJobs] = {};  // accepted jobs' piece counts
  // Counted in pieces, not jobs, as is finished, so that the two can be compared directly.
  std::atomic<uint32_t> accepted[kStages] = {};
  std::atomic<uint32_t> finished[kStages] = {};
  // One counter per possible piece, because totals alone would miss a piece that ran twice while
  // another did not run.
  std::atomic<uint8_t> hits[kStages][kJobs][kPieces] = {};
  std::atomic<uint32_t> early{0};  // pieces started before the stage in front had finished

  // Stores this in each job, so a round must not be moved; the stress test keeps rounds behind
  // unique_ptr for that reason.
  StressRound() {
    for (uint32_t st = 0; st < kStages; ++st) {
      for (uint32_t j = 0; j < kJobs; ++j) jobs[st][j] = StressJob{this, st, j};
    }
  }
  // Every accepted piece ran exactly once, nothing else ran, and no stage
  // started early.
  bool exact() const {
    if (early.load() != 0) return false;
    for (uint32_t st = 0; st < kStages; ++st) {
      if (finished[st].load() != accepted[st].load()) return false;
      for (uint32_t j = 0; j < kJobs; ++j) {
        for (uint32_t p = 0; p < kPieces; ++p) {
          // A job accepted with 3 pieces needs hits of 1 for pieces 0 to 2 and 0 from there on. A
          // refused job has a count of 0, so none of its pieces may have run.
          if (hits[st][j][p].load() != (p < pieces[st][j] ? 1 : 0)) return false;
        }
      }
    }
    return true;
  }
  bool stagesDone(uint32_t stages) const {
    for (uint32_t st = 0; st < stages; ++st) {
      if (finished[st].load() != accepted[st].load()) return false;
    }
    return true;
  }
};

void stressPiece(uint64_t argument, uint32_t piece) {
  auto* job = reinterpret_cast<StressJob*>(argument);
  StressRound* r = job->round;
  // Stage 0 has nothing in front of it. For later stages the accepted count in front is final by
  // now, since it was complete before the barrier or wait was recorded.
  if (job->stage > 0 &&
      r->finished[job->stage - 1].load() != r->accepted[job->stage - 1].load()) {
    r->early.fetch_add(1);
  }
  // Pieces of some length keep nodes in use, so that the pool runs low: the
  // first stage's long enough for the round to be recorded behind it.
  const uint32_t pauses = job->stage == 0 && piece == 0 ? 2000 : 20 + piece % 7 * 30;
  for (uint32_t i = 0; i < pauses; ++i) _mm_pause();
  // A piece number past the array is not recorded here but still counts as finished, so exact()
  // fails on it.
  if (piece < StressRound::kPieces) r->hits[job->stage][job->job][piece].fetch_add(1);
  // Comes after the hit, so a stage doesn't look finished while one of its hits is still missing.
  r->finished[job->stage].fetch_add(1);
}

uint32_t stressRandom(uint32_t below) { return uint32_t(platform::crtRand()) % below; }

// Many threads create, fill, wait on and destroy sequences on a block with
// few nodes, so that nodes change owners while workers still finish the
// commands of the sequence they came from.
TEST(ManagerStress, DestroyRightAfterWaitsOnASmallBlock) {
  Deadline deadline(240s, "destroy stress");
  constexpr uint32_t kSubmitters = 12;
  const ManagerParams params{0, 6, 32, 0, 256, 32, 32, 0, 0};
  const uint64_t size = Taskloom::getRequiredMemorySize(&params);
  ASSERT_NE(size, 0u);
  // aligned_alloc wants a size that is a multiple of the alignment, so a size of 1000 would be
  // rounded up to 1024.
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(256, (size + 255) & ~uint64_t{255}));
  Taskloom handle;
  ThreadConfig config;
  config.coreMask = 0x2007F;
  ASSERT_EQ(handle.create(block, size, 6, 32, &config), 0u);
  // Read now for the printout, because the core is gone once the manager has been destroyed.
  const uint32_t nodeCount = handle.attachedCore()->nodeCount;

  const uint32_t rounds = stressCount(600);
  std::atomic<uint32_t> outOfNodes{0};
  std::atomic<uint32_t> failures{0};
  // Rounds are kept to the end, so that a piece running too late writes to live memory and is
  // found by the final check.
  std::vector<std::vector<std::unique_ptr<StressRound>>> kept(kSubmitters);
  std::vector<std::thread> submitters;
  for (uint32_t t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (uint32_t r = 0; r < rounds; ++r) {
        const uint16_t priority = uint16_t(stressRandom(2));
        SequenceDispatcher* d =
            stressRandom(2) ? handle.getDispatcher(priority) : handle.getDispatcherB(priority);
        JobSequenceBase* s = nullptr;
        const uint32_t created = d->createSequence(&s, 32767, 100, 16, 8, r);
        if (created != 0) {
          // Twelve threads hold at most one of the 32 slots each, so a lack of nodes is the one
          // refusal to expect.
          if (created != TASKLOOM_ERROR_OUT_OF_NODES) failures.fetch_add(1);
          std::this_thread::yield();
          continue;
        }
        kept[t].push_back(std::make_unique<StressRound>());
        StressRound& round = *kept[t].back();
        const uint32_t stages = 1 + stressRandom(StressRound::kStages);
        bool recording = true;
        for (uint32_t st = 0; st < stages && recording; ++st) {
          if (st > 0) {
            if (stressRandom(3) == 0) {
              s->wait();
              // The wait has returned, so the stages before st must be complete.
              if (!round.stagesDone(st)) failures.fetch_add(1);
            } else if (s->addBarrier() != 0) {
              // Without its barrier the next stage would run alongside this one and count as
              // early, so recording stops here.
              recording = false;
              break;
            }
          }
          const uint32_t jobs = 1 + stressRandom(StressRound::kJobs);
          for (uint32_t j = 0; j < jobs; ++j) {
            const uint32_t pieces = 1 + stressRandom(StressRound::kPieces);
            const uint32_t status = s->addJob(
                stressPiece, reinterpret_cast<uint64_t>(&round.jobs[st][j]), pieces, 0);
            if (status != 0) {
              if (status == TASKLOOM_ERROR_OUT_OF_NODES) {
                outOfNodes.fetch_add(1);
              } else {
                failures.fetch_add(1);
              }
              // Ends the recording, while the jobs accepted so far still run and are checked
              // below.
              recording = false;
              break;
            }
            // Counted before the barrier behind this stage is recorded.
            round.pieces[st][j] = pieces;
            // Pieces may finish before this line, leaving finished ahead of accepted for a moment.
            // Nothing compares the two until the stage is closed.
            round.accepted[st].fetch_add(pieces);
          }
        }
        // Half the rounds wait right before the destroy; in the others the
        // destroy's own wait is run by the worker that finishes last.
        if (stressRandom(2) != 0) s->wait();
        // Must succeed even when recording broke off for want of nodes.
        if (d->destroySequence(s) != 0) failures.fetch_add(1);
        if (!round.exact()) failures.fetch_add(1);
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (uint32_t n = 0; !stop.load(); ++n) {
      if (handle.setActiveWorkerCount(n % 7) != 0) failures.fetch_add(1);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (auto& t : submitters) t.join();
  stop.store(true);
  toggler.join();
  EXPECT_EQ(failures.load(), 0u);
  // A piece run late, after its round was checked, shows up here.
  for (auto& perThread : kept) {
    for (auto& round : perThread) EXPECT_TRUE(round->exact());
  }
  EXPECT_EQ(handle.attachedCore()->cpuFreeMask.load(), 0xFFFFFFFFu);
  // Comes before the free, because the workers use the block until the manager is destroyed.
  EXPECT_EQ(handle.destroy(), 0u);
  std::free(block);
  std::printf("destroy stress: %u commands refused for want of nodes of %u\n", outOfNodes.load(), nodeCount);
}

// Destroys the manager without waiting for its sequence, over 20 rounds so that the destroy meets
// the work at different moments.
TEST(ManagerStress, DestroyWithWorkStillQueuedJoinsEveryThread) {
  Deadline deadline(60s, "destroy with queued work");
  for (int round = 0; round < 20; ++round) {
    TestManager m(2, 2, 200, 4, 4);
    ASSERT_EQ(m.create(), 0u);
    std::atomic<uint64_t> ran{0};
    auto count = [](uint64_t p, uint32_t) {
      reinterpret_cast<std::atomic<uint64_t>*>(p)->fetch_add(1);
    };
    JobSequence* s = m.sequence();
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(s->addJob(count, reinterpret_cast<uint64_t>(&ran), 300, 0), 0u);
    }
    // Called explicitly because ran is declared after the manager and so goes out of scope first:
    // the workers have to be gone before that.
    ASSERT_EQ(m.handle.destroy(), 0u);
    // 100 jobs of 300 pieces make 30000 at most. There is no lower bound, since queued pieces may
    // be dropped.
    EXPECT_LE(ran.load(), 30000u);
    EXPECT_EQ(m.core(), nullptr);
  }
}

}  // namespace
}  // namespace taskloom
