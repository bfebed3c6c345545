#include "taskloom/kernel_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel_services.h"
#include "taskloom/kernel_mutex.h"
#include "testing/deadline.h"

namespace taskloom {
namespace {

using namespace std::chrono_literals;
using testing_support::Deadline;
using testing_support::eventually;

uint64_t bitsOf(const KernelObject& o) {
  uint64_t bits = 0;
  EXPECT_TRUE(platform::kernelStandInEventFlagState(o.handle, &bits, nullptr, nullptr));
  return bits;
}

TEST(KernelObject, CreatesWithInitialBitsAndTheConsumingAttribute) {
  // Compared again at the end, so that a group left behind by destroy would show as a leak.
  const int32_t live = platform::kernelStandInLiveObjects();
  KernelObject o{};
  ASSERT_EQ(o.create(0xA5, "flags"), 0);
  uint64_t bits = 0;
  uint32_t attributes = 0;
  ASSERT_TRUE(platform::kernelStandInEventFlagState(o.handle, &bits, &attributes, nullptr));
  EXPECT_EQ(bits, 0xA5u);
  EXPECT_EQ(attributes, 33u);
  o.destroy();
  EXPECT_EQ(o.handle, 0u);
  o.destroy();  // harmless when repeated
  EXPECT_EQ(platform::kernelStandInLiveObjects(), live);
}

TEST(KernelObject, ReportsAFailedCreationWithNoHandle) {
  platform::kernelStandInFailCall(platform::KernelCall::EventFlagCreate, 0);
  // Starts with a stale non-zero handle, which shows that a failed create clears it and that the
  // later destroy has nothing to delete.
  KernelObject o{7};
  EXPECT_EQ(o.create(0, "flags"), platform::kOsErrorNoMemory);
  EXPECT_EQ(o.handle, 0u);
  platform::kernelStandInClearFailures();
  o.destroy();
}

TEST(KernelObject, WaitsAndPollsConsumeOnlyTheirBits) {
  KernelObject o{};
  ASSERT_EQ(o.create(0, "flags"), 0);
  EXPECT_EQ(o.set(0b0111), 0);
  EXPECT_EQ(o.clear(0b0001), 0);
  EXPECT_EQ(bitsOf(o), 0b0110u);
  // Every bit of the pattern is needed, and only those are cleared.
  EXPECT_EQ(o.poll(0b0011), platform::kOsErrorBusy);
  EXPECT_EQ(bitsOf(o), 0b0110u);
  // Takes bit 1 out of 0110 and leaves 0100, whereas the poll above needed bit 0 as well and so
  // changed nothing.
  EXPECT_EQ(o.poll(0b0010), 0);
  EXPECT_EQ(bitsOf(o), 0b0100u);
  EXPECT_EQ(o.wait(0b0100), 0);
  EXPECT_EQ(bitsOf(o), 0u);
  EXPECT_EQ(o.poll(0), platform::kOsErrorInvalidArgument);
  // Cancelling replaces the bits with the given pattern even when nobody is waiting.
  EXPECT_EQ(o.cancel(0b1000), 0);
  EXPECT_EQ(bitsOf(o), 0b1000u);
  o.destroy();
  // With no group every call fails cleanly.
  EXPECT_EQ(o.set(1), platform::kOsErrorInvalidArgument);
  EXPECT_EQ(o.wait(1), platform::kOsErrorInvalidArgument);
  EXPECT_EQ(o.poll(1), platform::kOsErrorInvalidArgument);
  EXPECT_EQ(o.cancel(1), platform::kOsErrorInvalidArgument);
}

TEST(KernelObject, WaitBlocksUntilAllBitsAreSetOrCancelled) {
  Deadline deadline(10s, "kernel object wait");
  KernelObject o{};
  ASSERT_EQ(o.create(0, "flags"), 0);
  std::atomic<int32_t> first{1}, second{1};
  std::thread a([&] { first = o.wait(0b11); });
  std::thread b([&] { second = o.wait(0b100); });
  // Both threads must be blocked before any bit is set; if b arrived only after the cancel below,
  // nothing would release it.
  ASSERT_TRUE(eventually([&] {
    int32_t waiting = 0;
    platform::kernelStandInEventFlagState(o.handle, nullptr, nullptr, &waiting);
    return waiting == 2;
  }));
  o.set(0b01);  // half of a's pattern: nobody is released
  o.set(0b10);
  a.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(bitsOf(o), 0u);
  // Bit 2 is never set, so b can end only through this cancel and must report it.
  o.cancel(0);
  b.join();
  EXPECT_EQ(second.load(), platform::kOsErrorCanceled);
  o.destroy();
}

TEST(KernelMutex, IsRecursiveAndExcludesOtherThreads) {
  Deadline deadline(20s, "kernel mutex");
  KernelMutex m{};
  ASSERT_EQ(m.create("m"), 0);
  m.lock();
  m.lock();  // recursive: the owner takes it again
  m.unlock();
  m.unlock();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  int64_t total = 0;  // guarded by m only: a race shows under the sanitizer
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        m.lock();
        ++total;
        m.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 2000 rounds give 16000; a lost update would make the total smaller.
  EXPECT_EQ(total, int64_t{kThreads} * kRounds);
  m.destroy();
  EXPECT_EQ(m.handle, 0u);
  m.destroy();
}

}  // namespace
}  // namespace taskloom
