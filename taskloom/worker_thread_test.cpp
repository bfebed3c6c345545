/*
 * Checks that a started thread sees its own record and gets its settings, that a failed start
 * leaves nothing to join, and that the kernel mutex is recursive. Results written by the thread
 * are read after the join.
 */
#include "taskloom/worker_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel_services.h"
#include "taskloom/kernel_mutex.h"

namespace taskloom {
namespace {

struct Seen {
  WorkerThread* self;
};

void* recordSelf(void* arg) {
  static_cast<Seen*>(arg)->self = currentWorkerThread();
  return nullptr;
}

TEST(WorkerThread, StartsWithItsSettingsAndPublishesItsRecord) {
  EXPECT_EQ(currentWorkerThread(), nullptr);
  WorkerThread record{};
  Seen seen{nullptr};
  // Longer than the 32-byte name field, so 31 characters must remain.
  const std::string name(40, 'w');
  ASSERT_EQ(record.start(recordSelf, &seen, 400, 0x8000, 0x5, name.c_str()), 0);
  EXPECT_EQ(std::string(record.name), name.substr(0, 31));
  EXPECT_EQ(record.priority, 400);
  EXPECT_EQ(record.stackSize, 0x8000);
  EXPECT_EQ(record.affinityMask, 0x5);
  platform::KernelThreadRecord kernel{};
  ASSERT_TRUE(platform::kernelStandInThreadRecord(record.handle, &kernel));
  EXPECT_EQ(kernel.priority, 400);
  EXPECT_EQ(kernel.affinityMask, 0x5u);
  record.join();
  EXPECT_EQ(record.handle, 0u);
  EXPECT_EQ(seen.self, &record);
  record.join();  // handle 0: returns at once
}

TEST(WorkerThread, ReportsAFailedStart) {
  // Call number 0 makes the very next thread creation fail.
  platform::kernelStandInFailCall(platform::KernelCall::ThreadCreate, 0, platform::kOsErrorAgain);
  WorkerThread record{};
  Seen seen{nullptr};
  EXPECT_EQ(record.start(recordSelf, &seen, 700, 0x10000, 1, nullptr), platform::kOsErrorAgain);
  EXPECT_EQ(record.handle, 0u);
  // A null name is stored as an empty string.
  EXPECT_EQ(record.name[0], 0);
  // Has to return without joining, since the handle is 0.
  record.join();
}

TEST(KernelMutex, CreatesLocksAndDestroys) {
  KernelMutex m{};
  ASSERT_EQ(m.create("m"), 0);
  m.lock();
  m.lock();  // recursive
  m.unlock();
  m.unlock();
  m.destroy();
  // A second destroy has to be harmless, and the handle stays 0.
  m.destroy();
  EXPECT_EQ(m.handle, 0u);
}

}  // namespace
}  // namespace taskloom
