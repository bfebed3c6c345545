/*
 * Exercises the kernel calls for semaphores, event flags, threads, event queues, mutexes, time and
 * memory regions, and checks the outcome through the kernelStandIn inspectors. Tests with blocked
 * waits start their threads first and then signal, cancel, set or trigger to release them. Planned
 * failures and call counts outlive a single test, so the tests that plan failures clear them at
 * the end and the tests that count compare against a baseline read at the start.
 */
#include "platform/kernel_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/deadline.h"

namespace platform {
namespace {

using testing_support::Deadline;
using testing_support::eventually;
using namespace std::chrono_literals;

TEST(KernelSemaphore, CountsTokensAndTimesOut) {
  OsSemaphore s = 0;
  // The semaphore starts with 1 token and a maximum of 2. The first wait leaves 0, the timed wait
  // finds none, the signal of 2 fills it to the maximum, one more is refused, and the last wait
  // takes both.
  ASSERT_EQ(osSemaphoreCreate(&s, "s", 1, 1, 2), 0);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(osSemaphoreWait(s, 1, nullptr), 0);
  uint32_t shortWait = 1000;
  EXPECT_EQ(osSemaphoreWait(s, 1, &shortWait), kOsErrorAgain);
  EXPECT_EQ(osSemaphoreSignal(s, 2), 0);
  EXPECT_EQ(osSemaphoreSignal(s, 1), kOsErrorBusy);  // above the maximum
  EXPECT_EQ(osSemaphoreWait(s, 2, &shortWait), 0);
  KernelSemaphoreStats stats;
  ASSERT_TRUE(kernelStandInSemaphoreStats(s, &stats));
  // The timed-out wait counts as a wait, giving 3, and it is the only one that had to block. The
  // refused signal adds nothing to the signalled total, which stays at 2.
  EXPECT_EQ(stats.waits, 3u);
  EXPECT_EQ(stats.blockingWaits, 1u);
  EXPECT_EQ(stats.signalled, 2u);
  EXPECT_EQ(osSemaphoreDelete(s), 0);
  EXPECT_EQ(osSemaphoreDelete(0), kOsErrorInvalidArgument);
}

TEST(KernelSemaphore, RejectsBadCreationArguments) {
  OsSemaphore s = 0;
  EXPECT_EQ(osSemaphoreCreate(nullptr, "s", 1, 0, 1), kOsErrorInvalidArgument);
  // An initial count of 2 exceeds the maximum of 1. The next call is refused for its maximum of 0.
  EXPECT_EQ(osSemaphoreCreate(&s, "s", 1, 2, 1), kOsErrorInvalidArgument);
  EXPECT_EQ(osSemaphoreCreate(&s, "s", 1, 0, 0), kOsErrorInvalidArgument);
  EXPECT_EQ(s, 0u);
}

TEST(KernelSemaphore, WakesBlockedThreads) {
  Deadline deadline(10s, "semaphore wake-up");
  OsSemaphore s = 0;
  ASSERT_EQ(osSemaphoreCreate(&s, "s", 1, 0, 0x7FFFFFFF), 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(osSemaphoreWait(s, 1, nullptr), 0);
      woken.fetch_add(1);
    });
  }
  // All three threads must be blocked before the signal. Otherwise a late thread would find its
  // token already there and the test would pass without waking anybody.
  ASSERT_TRUE(eventually([&] {
    int32_t blocked = 0;
    kernelStandInSemaphoreState(s, nullptr, &blocked);
    return blocked == 3;
  }));
  // One signal of 3 has to satisfy three separate waits of 1 each.
  EXPECT_EQ(osSemaphoreSignal(s, 3), 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(osSemaphoreDelete(s), 0);
}

TEST(KernelSemaphore, TokensStayExactWhenWaitsAndSignalsRace) {
  OsSemaphore s = 0;
  // The maximum of 1048576 is above the 120000 tokens signalled in the whole test, so no signal
  // can be refused however far the waiting threads lag behind.
  ASSERT_EQ(osSemaphoreCreate(&s, "race", 1, 0, 1 << 20), 0);
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Amounts alternate between 1 and 2, so a thread moves 30000 tokens in its 20000 rounds. The
      // signalling threads use the same sequence, which makes the totals equal and lets every wait
      // finish.
      for (int i = 0; i < kRounds; ++i) ASSERT_EQ(osSemaphoreWait(s, 1 + i % 2, nullptr), 0);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) ASSERT_EQ(osSemaphoreSignal(s, 1 + i % 2), 0);
    });
  }
  for (auto& t : threads) t.join();
  // Starting from -1 makes the checks for 0 fail if the inspector leaves a value unwritten.
  int32_t tokens = -1, blocked = -1;
  ASSERT_TRUE(kernelStandInSemaphoreState(s, &tokens, &blocked));
  EXPECT_EQ(tokens, 0);
  EXPECT_EQ(blocked, 0);
  KernelSemaphoreStats stats{};
  ASSERT_TRUE(kernelStandInSemaphoreStats(s, &stats));
  EXPECT_EQ(stats.waits, 4u * kRounds);
  // Four threads with 20000 rounds at an average of 1.5 tokens give 120000.
  EXPECT_EQ(stats.signalled, 4u * kRounds * 3 / 2);
  EXPECT_EQ(osSemaphoreDelete(s), 0);
}

TEST(KernelFailures, PlannedFailureHitsTheChosenCallOnly) {
  // The index counts from zero over the calls still to come: 1 lets the first create pass and
  // fails the second. The third passes again, so a plan is spent by one failure.
  kernelStandInFailCall(KernelCall::SemaphoreCreate, 1, kOsErrorAgain);
  OsSemaphore a = 0, b = 0, c = 0;
  EXPECT_EQ(osSemaphoreCreate(&a, "a", 1, 0, 1), 0);
  EXPECT_EQ(osSemaphoreCreate(&b, "b", 1, 0, 1), kOsErrorAgain);
  EXPECT_EQ(osSemaphoreCreate(&c, "c", 1, 0, 1), 0);
  EXPECT_EQ(b, 0u);
  osSemaphoreDelete(a);
  osSemaphoreDelete(c);

  // With no error code given, the planned failure is reported as kOsErrorNoMemory.
  kernelStandInFailCall(KernelCall::EventQueueCreate, 0);
  OsEventQueue q = 0;
  EXPECT_EQ(osEventQueueCreate(&q, "q"), kOsErrorNoMemory);
  kernelStandInFailCall(KernelCall::ThreadCreate, 0);
  OsThread t = 0;
  EXPECT_EQ(osThreadCreate(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr, "t"),
            kOsErrorNoMemory);
  kernelStandInFailCall(KernelCall::MutexCreate, 0);
  OsMutex m = 0;
  EXPECT_EQ(osMutexCreate(&m, nullptr, "m"), kOsErrorNoMemory);
  // The same call succeeds now because the plan for index 0 was used up by the create before it.
  ASSERT_EQ(osMutexCreate(&m, nullptr, "m"), 0);
  osMutexDestroy(m);
  kernelStandInClearFailures();
}

TEST(KernelFailures, EveryObjectRecordIsACountedAllocation) {
  // Both values are baselines, as objects and calls from earlier tests may already be included in
  // them.
  const int32_t live = kernelStandInLiveObjects();
  const uint64_t allocations = kernelStandInCallCount(KernelCall::Allocation);
  OsSemaphore s = 0;
  OsEventQueue q = 0;
  OsMutex m = 0;
  OsThread t = 0;
  ASSERT_EQ(osSemaphoreCreate(&s, "s", 1, 0, 1), 0);
  ASSERT_EQ(osEventQueueCreate(&q, "q"), 0);
  ASSERT_EQ(osMutexCreate(&m, nullptr, "m"), 0);
  ASSERT_EQ(osThreadCreate(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr, "t"), 0);
  // Four objects cost exactly four allocations. The loop below relies on this to aim a failure at
  // one particular create.
  EXPECT_EQ(kernelStandInCallCount(KernelCall::Allocation), allocations + 4);
  EXPECT_EQ(kernelStandInLiveObjects(), live + 4);
  EXPECT_EQ(osThreadJoin(t, nullptr), 0);
  EXPECT_EQ(osMutexDestroy(m), 0);
  EXPECT_EQ(osEventQueueDelete(q), 0);
  EXPECT_EQ(osSemaphoreDelete(s), 0);
  EXPECT_EQ(kernelStandInLiveObjects(), live);

  // A failed allocation fails the call with no object made.
  const uint64_t threadStarts = kernelStandInCallCount(KernelCall::ThreadCreate);
  // The creates run in a fixed order, so allocation k belongs to the k-th of them: 0 is the
  // semaphore, 1 the queue, 2 the mutex and 3 the thread.
  for (int32_t k = 0; k < 4; ++k) {
    kernelStandInFailCall(KernelCall::Allocation, k);
    EXPECT_EQ(osSemaphoreCreate(&s, "s", 1, 0, 1), k == 0 ? kOsErrorNoMemory : 0);
    EXPECT_EQ(osEventQueueCreate(&q, "q"), k == 1 ? kOsErrorNoMemory : 0);
    EXPECT_EQ(osMutexCreate(&m, nullptr, "m"), k == 2 ? kOsErrorNoMemory : 0);
    EXPECT_EQ(osThreadCreate(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr, "t"),
              k == 3 ? kOsErrorNoMemory : 0);
    // The object whose create failed is skipped, because its variable may still hold the handle
    // deleted in an earlier round.
    if (k != 0) osSemaphoreDelete(s);
    if (k != 1) osEventQueueDelete(q);
    if (k != 2) osMutexDestroy(m);
    if (k != 3) osThreadJoin(t, nullptr);
    EXPECT_EQ(kernelStandInLiveObjects(), live) << "failing allocation " << k;
  }
  kernelStandInClearFailures();
  // Each of the four rounds adds one thread create, including the last one, whose allocation
  // failed: a call is counted even when it makes no thread.
  EXPECT_EQ(kernelStandInCallCount(KernelCall::ThreadCreate), threadStarts + 4);
}

// ---- Event flags -------------------------------------------------------------

struct FlagWaitCase {
  uint64_t group;
  uint64_t pattern;
  uint32_t mode;
  int32_t status;
  // Equals group in the rows with an error, since a wait that is not met or is refused must clear
  // nothing. In the second row, 0b0111 with pattern 0b0011 and mode 0x21 loses only the pattern's
  // bits and leaves 0b0100.
  uint64_t groupAfter;
};

// The truth is worked out by hand from the mode bits: 0x01 every bit, 0x02
// any bit, 0x10 clear the group, 0x20 clear the pattern's bits.
const FlagWaitCase kFlagWaitCases[] = {
    {0b0111, 0b0011, 0x01, 0, 0b0111},
    {0b0111, 0b0011, 0x21, 0, 0b0100},
    {0b0111, 0b0011, 0x11, 0, 0b0000},
    {0b0101, 0b0011, 0x01, kOsErrorBusy, 0b0101},
    {0b0101, 0b0011, 0x21, kOsErrorBusy, 0b0101},
    {0b0101, 0b0011, 0x02, 0, 0b0101},
    {0b0101, 0b0011, 0x22, 0, 0b0100},
    {0b0101, 0b0011, 0x12, 0, 0b0000},
    {0b0100, 0b0011, 0x02, kOsErrorBusy, 0b0100},
    {~0ull, ~0ull, 0x21, 0, 0},
    {~0ull >> 1, ~0ull, 0x01, kOsErrorBusy, ~0ull >> 1},
    {0b1, 0, 0x01, kOsErrorInvalidArgument, 0b1},           // zero pattern
    {0b1, 0b1, 0x00, kOsErrorInvalidArgument, 0b1},         // neither all nor any
    {0b1, 0b1, 0x03, kOsErrorInvalidArgument, 0b1},         // both
    {0b1, 0b1, 0x31, kOsErrorInvalidArgument, 0b1},         // both clearings
    {0b1, 0b1, 0x41, kOsErrorInvalidArgument, 0b1},         // unknown bit
    {0b1, 0b1, 0x80000001u, kOsErrorInvalidArgument, 0b1},  // unknown high bit
    {0b1, 0b1, 0xFFFFFFFFu, kOsErrorInvalidArgument, 0b1},
};

TEST(KernelEventFlag, PollAndWaitFollowTheModeTable) {
  for (const FlagWaitCase& c : kFlagWaitCases) {
    for (bool blocking : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "group " << c.group << " pattern " << c.pattern
                                        << " mode " << c.mode << (blocking ? " wait" : " poll"));
      // A new group for each run, because the clearing modes change the bits the next run would
      // start from.
      OsEventFlag f = 0;
      ASSERT_EQ(osEventFlagCreate(&f, "f", 0, c.group, nullptr), 0);
      // A marker value that shows whether the call wrote a result; failed calls must leave it
      // alone.
      uint64_t result = 0xDEAD;
      // A timeout of zero ends an unmet wait at once, where a null timeout would block this thread
      // with nobody to set the bits.
      const uint32_t noTime = 0;
      int32_t status = blocking ? osEventFlagWait(f, c.pattern, c.mode, &result, &noTime)
                                : osEventFlagPoll(f, c.pattern, c.mode, &result);
      // A wait that is not met times out where a poll reports busy.
      const int32_t expected = (blocking && c.status == kOsErrorBusy) ? kOsErrorAgain : c.status;
      EXPECT_EQ(status, expected);
      // The result is the group as it was before any clearing: 0b0111 in the second row, although
      // the group itself drops to 0b0100.
      EXPECT_EQ(result, c.status == 0 ? c.group : 0xDEAD);
      uint64_t bits = 0;
      ASSERT_TRUE(kernelStandInEventFlagState(f, &bits, nullptr, nullptr));
      EXPECT_EQ(bits, c.groupAfter);
      EXPECT_EQ(osEventFlagDelete(f), 0);
    }
  }
}

TEST(KernelEventFlag, RejectsBadHandlesAndArguments) {
  OsEventFlag f = 0;
  EXPECT_EQ(osEventFlagCreate(nullptr, "f", 0, 0, nullptr), kOsErrorInvalidArgument);
  int options = 0;
  // A non-null options pointer is refused, even though what it points to is zero.
  EXPECT_EQ(osEventFlagCreate(&f, "f", 0, 0, &options), kOsErrorInvalidArgument);
  EXPECT_EQ(f, 0u);
  {
    const OsEventFlag bad = 0;
    EXPECT_EQ(osEventFlagSet(bad, 1), kOsErrorInvalidArgument);
    EXPECT_EQ(osEventFlagClear(bad, 1), kOsErrorInvalidArgument);
    EXPECT_EQ(osEventFlagPoll(bad, 1, 0x01, nullptr), kOsErrorInvalidArgument);
    EXPECT_EQ(osEventFlagWait(bad, 1, 0x01, nullptr, nullptr), kOsErrorInvalidArgument);
    EXPECT_EQ(osEventFlagCancel(bad, 1, nullptr), kOsErrorInvalidArgument);
    EXPECT_EQ(osEventFlagDelete(bad), kOsErrorInvalidArgument);
  }
  // Another kind's handle is not an event-flag group.
  OsSemaphore s = 0;
  ASSERT_EQ(osSemaphoreCreate(&s, "s", 1, 0, 1), 0);
  EXPECT_EQ(osEventFlagSet(s, 1), kOsErrorInvalidArgument);
  EXPECT_EQ(osEventFlagWait(s, 1, 0x01, nullptr, nullptr), kOsErrorInvalidArgument);
  EXPECT_EQ(osEventFlagDelete(s), kOsErrorInvalidArgument);
  EXPECT_FALSE(kernelStandInEventFlagState(s, nullptr, nullptr, nullptr));
  EXPECT_EQ(osSemaphoreDelete(s), 0);

  // The create can fail at the call itself or at the allocation of its record. Both give the same
  // error and leave f at 0.
  kernelStandInFailCall(KernelCall::EventFlagCreate, 0);
  EXPECT_EQ(osEventFlagCreate(&f, "f", 0, 0, nullptr), kOsErrorNoMemory);
  kernelStandInFailCall(KernelCall::Allocation, 0);
  EXPECT_EQ(osEventFlagCreate(&f, "f", 0, 0, nullptr), kOsErrorNoMemory);
  EXPECT_EQ(f, 0u);
  kernelStandInClearFailures();
}

TEST(KernelEventFlag, SetAndClearChangeOnlyTheirBits) {
  const int32_t live = kernelStandInLiveObjects();
  OsEventFlag f = 0;
  // The bits go from 0xF0 to 0xFF0 with the set, and to 0xFC0 with the clear. The clear's pattern
  // names the bits to remove; were it the bits to keep, 0x30 would remain.
  ASSERT_EQ(osEventFlagCreate(&f, "f", 33, 0xF0, nullptr), 0);
  EXPECT_EQ(kernelStandInLiveObjects(), live + 1);
  EXPECT_EQ(osEventFlagSet(f, 0x0F00), 0);
  EXPECT_EQ(osEventFlagClear(f, 0x0030), 0);
  uint64_t bits = 0;
  uint32_t attributes = 0;
  ASSERT_TRUE(kernelStandInEventFlagState(f, &bits, &attributes, nullptr));
  EXPECT_EQ(bits, 0x0FC0u);
  EXPECT_EQ(attributes, 33u);
  EXPECT_EQ(osEventFlagDelete(f), 0);
  EXPECT_EQ(kernelStandInLiveObjects(), live);
}

TEST(KernelEventFlag, CancelEndsEveryWaitAndDeleteWaitsForThem) {
  Deadline deadline(10s, "event flag cancel");
  OsEventFlag f = 0;
  ASSERT_EQ(osEventFlagCreate(&f, "f", 0, 0, nullptr), 0);
  constexpr int kWaiters = 6;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (osEventFlagWait(f, 1, 0x21, nullptr, nullptr) == kOsErrorCanceled) ++cancelled;
    });
  }
  // The delete and the cancel below are meaningful only once all six waits are registered, so the
  // test polls the waiting count first.
  ASSERT_TRUE(eventually([&] {
    int32_t waiting = 0;
    kernelStandInEventFlagState(f, nullptr, nullptr, &waiting);
    return waiting == kWaiters;
  }));
  // A group with waits on it refuses deletion and stays usable, as the cancel that follows shows.
  EXPECT_EQ(osEventFlagDelete(f), kOsErrorBusy);
  int32_t ended = -1;
  // The new pattern does not meet the waits: only the cancel ends them.
  EXPECT_EQ(osEventFlagCancel(f, 0b10, &ended), 0);
  EXPECT_EQ(ended, kWaiters);
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled.load(), kWaiters);
  uint64_t bits = 0;
  ASSERT_TRUE(kernelStandInEventFlagState(f, &bits, nullptr, nullptr));
  // The cancel's pattern has become the value of the group.
  EXPECT_EQ(bits, 0b10u);
  EXPECT_EQ(osEventFlagDelete(f), 0);
}

TEST(KernelEventFlag, ConsumingWaitsTakeEachSetExactlyOnce) {
  Deadline deadline(20s, "event flag hand-over");
  OsEventFlag f = 0;
  ASSERT_EQ(osEventFlagCreate(&f, "f", 0, 0, nullptr), 0);
  constexpr int kConsumers = 8;
  constexpr int kRounds = 200;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConsumers; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Mode 0x21 asks for the pattern's bits and clears them on success, so one set can release
        // only one of the waiting threads.
        ASSERT_EQ(osEventFlagWait(f, 1, 0x21, nullptr, nullptr), 0);
        ++taken;
      }
    });
  }
  // Each set is consumed before the next, so every set releases one wait.
  for (int n = 0; n < kConsumers * kRounds; ++n) {
    ASSERT_EQ(osEventFlagSet(f, 1), 0);
    // A flag holds no count, so two sets in a row would merge into one. The takes would then fall
    // short of 1600 and some consumer would wait for ever.
    ASSERT_TRUE(eventually([&] { return taken.load() == n + 1; })) << "set " << n;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kConsumers * kRounds);
  EXPECT_EQ(osEventFlagDelete(f), 0);
}

TEST(KernelThread, KeepsRecordAndJoinsWithResult) {
  OsThreadAttr attr;
  ASSERT_EQ(osThreadAttrInit(&attr), 0);
  // Priorities 255 and 768 are refused while 300 is accepted below. The stack size 16383 is one
  // byte under the accepted 0x4000.
  EXPECT_EQ(osThreadAttrSetSchedParam(&attr, 255), kOsErrorInvalidArgument);
  EXPECT_EQ(osThreadAttrSetSchedParam(&attr, 768), kOsErrorInvalidArgument);
  EXPECT_EQ(osThreadAttrSetStackSize(&attr, 16383), kOsErrorInvalidArgument);
  ASSERT_EQ(osThreadAttrSetInheritSched(&attr, 0), 0);
  ASSERT_EQ(osThreadAttrSetSchedParam(&attr, 300), 0);
  ASSERT_EQ(osThreadAttrSetStackSize(&attr, 0x4000), 0);
  ASSERT_EQ(osThreadAttrSetAffinityMask(&attr, 0x41), 0);  // core 6 maps onto this machine
  const char* name = "ThisNameIsLongerThanFifteenCharactersByFar";
  std::atomic<uint32_t> childId{0};
  OsThread t = 0;
  // A lambda converts to a plain function pointer only when it captures nothing, so childId
  // travels through the argument. Returning that argument also gives the join a result to check.
  ASSERT_EQ(osThreadCreate(&t, &attr, [](void* arg) -> void* {
              static_cast<std::atomic<uint32_t>*>(arg)->store(osGetCurrentThreadId());
              return arg;
            }, &childId, name), 0);
  KernelThreadRecord record;
  ASSERT_TRUE(kernelStandInThreadRecord(t, &record));
  EXPECT_EQ(record.priority, 300);
  EXPECT_EQ(record.stackSize, 0x4000u);
  EXPECT_EQ(record.affinityMask, 0x41u);
  // The name has 42 characters; the record keeps the first 31 and cuts off the rest.
  EXPECT_EQ(std::strlen(record.name), 31u);
  EXPECT_EQ(std::strncmp(record.name, name, 31), 0);
  void* result = nullptr;
  ASSERT_EQ(osThreadJoin(t, &result), 0);
  EXPECT_EQ(result, &childId);
  // Read after the join, when the thread's store is certain to have happened.
  EXPECT_NE(childId.load(), 0u);
  EXPECT_NE(childId.load(), osGetCurrentThreadId());
  osThreadAttrDestroy(&attr);
}

TEST(KernelTime, CounterIsMonotonic) {
  // At this frequency one tick is one nanosecond.
  EXPECT_EQ(osGetTimeCounterFrequency(), 1000000000u);
  uint64_t a = osReadTimeCounter();
  uint64_t b = osReadTimeCounter();
  // Two reads in a row may fall on the same tick, so equal values are allowed.
  EXPECT_LE(a, b);
}

TEST(KernelEventQueue, DeliversUserAndKernelEvents) {
  Deadline deadline(10s, "event queue");
  OsEventQueue q = 0;
  ASSERT_EQ(osEventQueueCreate(&q, "q"), 0);
  // A user event must be added before it can be triggered, and adding the same id twice is
  // refused.
  EXPECT_EQ(osEventQueueTriggerUserEvent(q, 0, nullptr), kOsErrorNotFound);
  ASSERT_EQ(osEventQueueAddUserEvent(q, 0), 0);
  EXPECT_EQ(osEventQueueAddUserEvent(q, 0), kOsErrorBusy);
  OsEvent events[4];
  int32_t got = -1;
  uint32_t shortWait = 1000;
  EXPECT_EQ(osEventQueueWait(q, events, 4, &got, &shortWait), kOsErrorAgain);
  // A wait that times out still writes its count, replacing the -1.
  EXPECT_EQ(got, 0);

  std::thread waiter([&] {
    OsEvent e;
    int32_t n = 0;
    ASSERT_EQ(osEventQueueWait(q, &e, 1, &n, nullptr), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(osEventGetFilter(&e), kOsEventFilterUser);
    EXPECT_EQ(osEventGetId(&e), 0u);
  });
  // The trigger may run before the thread reaches its wait, so the event has to stay pending until
  // it is taken.
  ASSERT_EQ(osEventQueueTriggerUserEvent(q, 0, nullptr), 0);
  waiter.join();

  ASSERT_EQ(kernelStandInPostEvent(q, -20, 3, 77), 0);
  ASSERT_EQ(osEventQueueWait(q, events, 4, &got, nullptr), 0);
  // There is room for four events, so a count of 1 also shows that the user event taken by the
  // thread is not delivered again.
  ASSERT_EQ(got, 1);
  EXPECT_EQ(osEventGetFilter(&events[0]), -20);
  EXPECT_EQ(osEventGetId(&events[0]), 3u);
  EXPECT_EQ(osEventGetData(&events[0]), 77u);
  EXPECT_EQ(osEventQueueDeleteUserEvent(q, 0), 0);
  EXPECT_EQ(osEventQueueDelete(q), 0);
}

TEST(KernelMemoryRegion, ReportsDefaultsAndOverrides) {
  alignas(256) static unsigned char block[4096];
  OsMemoryRegionInfo info;
  ASSERT_EQ(osQueryMemoryRegion(block, 0, &info), 0);
  EXPECT_EQ(info.protection, 0x03);  // not mapped for the GPU
  EXPECT_EQ(info.type, 0);
  kernelStandInSetMemoryRegion(block, sizeof block, 0x03, 5);
  // Asks about an address inside the block, not its start, to show that the override covers the
  // whole range.
  ASSERT_EQ(osQueryMemoryRegion(block + 100, 0, &info), 0);
  EXPECT_EQ(info.protection, 0x03);
  EXPECT_EQ(info.type, 5);
  kernelStandInSetMemoryRegion(nullptr, 0, 0, 0);
  EXPECT_EQ(osQueryMemoryRegion(block, 0, nullptr), kOsErrorInvalidArgument);
}

TEST(KernelMutex, LocksAndUnlocks) {
  OsMutexAttr attr;
  ASSERT_EQ(osMutexAttrInit(&attr), 0);
  ASSERT_EQ(osMutexAttrSetType(&attr, 3), 0);
  OsMutex m = 0;
  ASSERT_EQ(osMutexCreate(&m, &attr, "m"), 0);
  // A plain int on purpose: only the mutex keeps the increments apart, and a lost one would leave
  // the total below 4000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        osMutexLock(m);
        ++counter;
        osMutexUnlock(m);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_EQ(osMutexDestroy(m), 0);
  osMutexAttrDestroy(&attr);
}

}  // namespace
}  // namespace platform
