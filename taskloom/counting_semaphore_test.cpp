#include "taskloom/counting_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel_services.h"
#include "testing/deadline.h"

namespace taskloom {
namespace {

using namespace std::chrono_literals;
using testing_support::Deadline;
using testing_support::eventually;

uint64_t signalled(const CountingSemaphore& s) {
  platform::KernelSemaphoreStats stats{};
  platform::kernelStandInSemaphoreStats(s.handle(), &stats);
  return stats.signalled;
}

// True once n threads are blocked in the semaphore's kernel object.
bool blockedInKernel(const CountingSemaphore& s, int32_t n) {
  return eventually([&] {
    int32_t blocked = 0;
    platform::kernelStandInSemaphoreState(s.handle(), nullptr, &blocked);
    return blocked == n;
  });
}

// Starts n threads that each wait once, and returns when all n are counted.
std::vector<std::thread> startWaiters(CountingSemaphore& s, int n, std::atomic<int>& woken) {
  std::vector<std::thread> threads;
  const int32_t before = s.count();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      s.wait();
      woken.fetch_add(1);
    });
  }
  EXPECT_TRUE(eventually([&] { return s.count() == before - n; }));
  return threads;
}

TEST(CountingSemaphore, BinarySemaphoreWaitsAndSignals) {
  Deadline deadline(10s, "binary semaphore");
  CountingSemaphore s;
  ASSERT_EQ(s.create(1, 1, "s"), 0);
  s.wait();  // returns at once
  EXPECT_EQ(s.count(), 0);
  std::atomic<int> woken{0};
  auto threads = startWaiters(s, 1, woken);
  EXPECT_EQ(woken.load(), 0);
  s.signal();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(s.count(), 0);
  s.signal();
  s.signal();  // at the maximum: nothing changes, nobody is woken
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(signalled(s), 1u);
  EXPECT_TRUE(s.tryWait());
  EXPECT_FALSE(s.tryWait());
  s.destroy();
  s.destroy();
  EXPECT_FALSE(s.created());
}

TEST(CountingSemaphore, SignalManyWakesOnlyTheBlockedAndClampsTheCount) {
  Deadline deadline(10s, "signalMany");
  struct Row {
    int waiters;
    int32_t n;
    int32_t maximum;
    int32_t countAfter;
    uint64_t kernelWakes;
  };
  const Row rows[] = {
      {2, 5, 6, 3, 2},  // wakes both, keeps three tokens
      {2, 3, 0x7FFFFFFF, 1, 2},
      {3, 2, 6, -1, 2},  // one stays blocked
      {0, 9, 4, 4, 0},   // clamped at the maximum
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.waiters * 100 + row.n);
    CountingSemaphore s;
    ASSERT_EQ(s.create(0, row.maximum, "s"), 0);
    std::atomic<int> woken{0};
    auto threads = startWaiters(s, row.waiters, woken);
    s.signalMany(row.n);
    EXPECT_EQ(s.count(), row.countAfter);
    EXPECT_EQ(signalled(s), row.kernelWakes);
    if (row.countAfter < 0) s.signalMany(-row.countAfter);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), row.waiters);
    s.destroy();
  }
}

TEST(CountingSemaphore, ReportsAFailedKernelCreation) {
  platform::kernelStandInFailCall(platform::KernelCall::SemaphoreCreate, 0);
  CountingSemaphore s;
  EXPECT_EQ(s.create(0, 1, "s"), platform::kOsErrorNoMemory);
  EXPECT_FALSE(s.created());
  s.destroy();
}

TEST(CountingSemaphore, CountStaysExactUnderContention) {
  Deadline deadline(60s, "semaphore contention");
  CountingSemaphore s;
  ASSERT_EQ(s.create(0, 0x7FFFFFFF, "s"), 0);
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) s.wait();
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) s.signal();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.count(), 0);
  s.destroy();
}

TEST(CountingSemaphore, ASpinningWaiterTakesItsWakeInUserSpace) {
  Deadline deadline(30s, "spinning waits");
  CountingSemaphore s;
  ASSERT_EQ(s.create(0, 4, "s"), 0);
  platform::KernelSemaphoreStats before{};
  ASSERT_TRUE(platform::kernelStandInSemaphoreStats(s.handle(), &before));
  const uint64_t longSpin = platform::osGetTimeCounterFrequency() * 20;  // 20 s
  std::atomic<bool> done{false};
  std::thread spinner([&] {
    s.waitSpinning(longSpin);
    done.store(true);
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(done.load());
  s.signal();
  spinner.join();
  platform::KernelSemaphoreStats after{};
  ASSERT_TRUE(platform::kernelStandInSemaphoreStats(s.handle(), &after));
  EXPECT_EQ(after.waits, before.waits);  // neither side entered the kernel
  EXPECT_EQ(after.signalled, before.signalled);
  EXPECT_EQ(s.count(), 0);

  // Once the spin is over the waiter blocks in the kernel as wait() does.
  done.store(false);
  std::thread sleeper([&] {
    s.waitSpinning(platform::osGetTimeCounterFrequency() / 1000);  // 1 ms
    done.store(true);
  });
  ASSERT_TRUE(blockedInKernel(s, 1));
  s.signal();
  sleeper.join();
  ASSERT_TRUE(platform::kernelStandInSemaphoreStats(s.handle(), &after));
  EXPECT_EQ(after.blockingWaits, before.blockingWaits + 1);
  EXPECT_EQ(s.count(), 0);
  s.destroy();
}

TEST(CountingSemaphore, ASpinnerTakesAWakeInUserSpaceWhileAnotherThreadSleeps) {
  Deadline deadline(30s, "spinner and sleeper");
  CountingSemaphore s;
  ASSERT_EQ(s.create(0, 4, "s"), 0);
  std::atomic<bool> sleeperDone{false};
  std::atomic<bool> spinnerDone{false};
  std::thread sleeper([&] {
    s.wait();
    sleeperDone.store(true);
  });
  ASSERT_TRUE(blockedInKernel(s, 1));
  platform::KernelSemaphoreStats before{};
  ASSERT_TRUE(platform::kernelStandInSemaphoreStats(s.handle(), &before));
  std::thread spinner([&] {
    s.waitSpinning(platform::osGetTimeCounterFrequency() * 20);  // 20 s
    spinnerDone.store(true);
  });
  // The spinner stands in for the sleeper...
  ASSERT_TRUE(eventually([&] { return s.count() == 0; }));
  EXPECT_FALSE(spinnerDone.load());
  s.signal();
  // ...so this wake stays in user space, and the sleeper sleeps on, counted.
  spinner.join();
  platform::KernelSemaphoreStats after{};
  ASSERT_TRUE(platform::kernelStandInSemaphoreStats(s.handle(), &after));
  EXPECT_EQ(after.signalled, before.signalled);
  EXPECT_EQ(after.waits, before.waits);
  EXPECT_EQ(s.count(), -1);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(sleeperDone.load());
  s.signal();
  sleeper.join();
  EXPECT_EQ(s.count(), 0);
  s.destroy();
}

// A spinner standing in for sleepers that finds more tokens than it takes
// hands the rest to the sleepers through the kernel when it leaves.
TEST(CountingSemaphore, ASpinnerLeavingWakesTheSleepersItStoodInFor) {
  Deadline deadline(30s, "spinner hands tokens on");
  CountingSemaphore s;
  ASSERT_EQ(s.create(0, 8, "s"), 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers = startWaiters(s, 3, woken);
  ASSERT_TRUE(blockedInKernel(s, 3));
  std::thread spinner([&] {
    s.waitSpinning(platform::osGetTimeCounterFrequency() * 20);
    woken.fetch_add(1);
  });
  ASSERT_TRUE(eventually([&] { return s.count() == 0; }));
  s.signalMany(3);  // in user space: the count shows no sleeper
  spinner.join();
  // One token for the spinner, two for sleepers; the third sleeps on.
  ASSERT_TRUE(eventually([&] { return woken.load() == 3; }));
  EXPECT_EQ(s.count(), -1);
  s.signal();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(s.count(), 0);
  s.destroy();
}

// Spinners with spins about as long as the gaps between signals take wakes
// from the count, standing in for sleepers, and by sleeping themselves:
// every wait still returns and the count and the kernel's tokens end at 0.
TEST(CountingSemaphore, SpinningAndSleepingWaitersShareEveryWakeExactly) {
  Deadline deadline(120s, "spinning and sleeping waiters");
  CountingSemaphore s;
  ASSERT_EQ(s.create(0, 0x7FFFFFFF, "s"), 0);
  constexpr int kRounds = 3000;
  const uint64_t ticksPerMicrosecond = platform::osGetTimeCounterFrequency() / 1000000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) s.waitSpinning(ticksPerMicrosecond * ((i + t) % 4));
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) s.wait();
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2 * kRounds; ++i) {
        s.signal();
        if (i % 8 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.count(), 0);
  int32_t tokens = -1;
  int32_t blocked = -1;
  ASSERT_TRUE(platform::kernelStandInSemaphoreState(s.handle(), &tokens, &blocked));
  EXPECT_EQ(tokens, 0);
  EXPECT_EQ(blocked, 0);
  s.destroy();
}

}  // namespace
}  // namespace taskloom
