#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
  EXPECT_EQ(d->createGpuSequence(&s[3], 1, 1, 1, 1, 0), TASKLOOM_ERROR_NO_FREE_SEQUENCE);
  ASSERT_EQ(d->destroySequence(s[1]), 0u);
  ASSERT_EQ(m.handle.getDispatcherB(0)->createSequence(&s[3], 1, 1, 1, 1, 0), 0u);
  EXPECT_EQ(slotOf(m, s[3]), 1);
}

TEST(SequenceDispatcher, AllThirtyTwoSlotsAreUsable) {
  Deadline deadline(30s, "AllThirtyTwoSlotsAreUsable");
  TestManager m(1, 32);
  ASSERT_EQ(m.create(), 0u);
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 0xFFFFFFFFu);
  std::vector<JobSequenceBase*> all;
  JobSequenceBase* s = nullptr;
  while (m.dispatcher()->createSequence(&s, 1, 1, 0, 1, 0) == 0) all.push_back(s);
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
    if (row.status == 0) {
      EXPECT_EQ(m.dispatcher()->destroySequence(s), 0u);
    }
  }
  EXPECT_EQ(m.dispatcher()->createSequence(nullptr, 1, 1, 1, 1, 0), TASKLOOM_ERROR_NULL_POINTER);
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 3u);
}

TEST(SequenceDispatcher, FailedCreationLeavesTheSlotFree) {
  Deadline deadline(30s, "FailedCreationLeavesTheSlotFree");
  TestManager m(1, 2, 8, 1, 1);
  ASSERT_EQ(m.create(), 0u);
  JobSequence* hog = m.sequence();
  while (hog->addJob(nothing, 0, 1, 0) == 0) {
  }
  JobSequenceBase* s = nullptr;
  EXPECT_EQ(m.dispatcher()->createSequence(&s, 1, 1, 1, 1, 0), TASKLOOM_ERROR_OUT_OF_NODES);
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 2u);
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
  const uint32_t freeBefore = m.freeNodes();
  auto* inside = reinterpret_cast<JobSequenceBase*>(reinterpret_cast<uint8_t*>(s) + 64);
  EXPECT_EQ(d->destroySequence(inside), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(d->destroySequence(nullptr), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(d->destroyGpuSequence(s), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(d->destroySequence(sequenceAt(m.core()->cpuSequences, 2)),
            TASKLOOM_ERROR_INVALID_SEQUENCE);  // never created
  ASSERT_EQ(d->destroySequence(s), 0u);
  EXPECT_EQ(d->destroySequence(s), TASKLOOM_ERROR_INVALID_SEQUENCE);
  // Using a destroyed sequence changes nothing.
  EXPECT_EQ(s->addJob(nothing, 0, 1, 0), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(s->addBarrier(), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(s->wait(), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(m.freeNodes(), freeBefore + 1);  // only its head node came back
}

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
  ASSERT_EQ(d->createSequence(&s, 10, 10, 1, 1, 0), 0u);
  EXPECT_EQ(s->addJob(nothing, 0, 3, 0), 0u);
  EXPECT_EQ(s->wait(), 0u);
  EXPECT_EQ(d->destroySequence(s), 0u);
}

TEST(SequenceDispatcher, ConcurrentDestroysOfOneSequenceSucceedOnce) {
  Deadline deadline(60s, "double destroy");
  TestManager m(2, 2);
  ASSERT_EQ(m.create(), 0u);
  const uint32_t rounds = stressCount(2000);
  const uint32_t freeAtStart = m.freeNodes();
  for (uint32_t r = 0; r < rounds; ++r) {
    JobSequence* s = m.sequence();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->addJob(nothing, 0, 3, 0), 0u);
    std::atomic<int> succeeded{0};
    std::thread a([&] { succeeded += m.dispatcher()->destroySequence(s) == 0; });
    std::thread b([&] { succeeded += m.handle.getDispatcherB(1)->destroySequence(s) == 0; });
    a.join();
    b.join();
    ASSERT_EQ(succeeded.load(), 1);
  }
  EXPECT_EQ(m.freeNodes(), freeAtStart);
}

struct Order {
  std::atomic<bool> gate{false};
  std::atomic<uint32_t> clock{0};
  std::atomic<uint32_t> highAt{0};
  std::atomic<uint32_t> firstNormalAt{~0u};
};

void blocker(uint64_t p, uint32_t) {
  auto* o = reinterpret_cast<Order*>(p);
  EXPECT_TRUE(eventually([&] { return o->gate.load(); }));
  o->clock.fetch_add(1);
}
void normalJob(uint64_t p, uint32_t) {
  auto* o = reinterpret_cast<Order*>(p);
  uint32_t at = o->clock.fetch_add(1) + 1;
  uint32_t seen = o->firstNormalAt.load();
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
  ASSERT_TRUE(eventually([&] { return m.core()->normalQueue->looksEmpty(); }));  // running
  for (int i = 0; i < 20; ++i) ASSERT_EQ(normal->addJob(normalJob, p, 1, 0), 0u);
  ASSERT_EQ(high->addJob(highJob, p, 1, 0), 0u);
  o.gate.store(true);
  ASSERT_EQ(high->wait(), 0u);
  ASSERT_EQ(normal->wait(), 0u);
  EXPECT_EQ(o.highAt.load(), 2u);
  EXPECT_EQ(o.firstNormalAt.load(), 3u);
}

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
      uint32_t seed = 1234u + uint32_t(t);
      auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
      };
      for (uint32_t r = 0; r < rounds; ++r) {
        // Churn: every round takes a sequence from one of the four
        // dispatchers and gives it back.
        SequenceDispatcher* d = (next() & 1) ? m.handle.getDispatcher(next() & 1)
                                             : m.handle.getDispatcherB(next() & 1);
        JobSequenceBase* s = nullptr;
        if (d->createSequence(&s, 32767, 64, 32, 8, r) != 0) continue;
        const uint32_t commands = 1 + next() % 12;
        for (uint32_t c = 0; c < commands; ++c) {
          if (next() % 3 == 0) {
            EXPECT_EQ(s->addBarrier(), 0u);
          } else {
            const uint32_t pieces = 1 + next() % 40;
            EXPECT_EQ(s->addJob(count, reinterpret_cast<uint64_t>(&ran), pieces, 0), 0u);
            expected += pieces;
          }
          if (next() % 8 == 0) {
            EXPECT_EQ(s->wait(), 0u);
          }
        }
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
  stop.store(true);
  toggler.join();
  EXPECT_EQ(ran.load(), expected.load());
  EXPECT_EQ(m.core()->cpuFreeMask.load(), 0xFFu);
}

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
    ASSERT_EQ(m.handle.destroy(), 0u);
    EXPECT_LE(ran.load(), 30000u);
    EXPECT_EQ(m.core(), nullptr);
  }
}

}  // namespace
}  // namespace taskloom
