/*
 * Checks the lock wrapper in two ways: as a working mutex between threads, and as a source of
 * planned failures. The failure tests look at the native mutex directly to see whether a failed
 * call left it held or free.
 */
#include "platform/posix_mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

class PosixMutexTest : public ::testing::Test {
 protected:
  // The plans are global and outlive a test, so an unused one would otherwise fail a call in the
  // next test.
  void TearDown() override { pxStandInClearFailures(); }
};

TEST_F(PosixMutexTest, ExcludesOtherThreads) {
  PxMutex mutex;
  int64_t counter = 0;
  auto work = [&] {
    for (int32_t i = 0; i < 20000; ++i) {
      ASSERT_EQ(pxMutexLock(&mutex), 0);
      ++counter;
      ASSERT_EQ(pxMutexUnlock(&mutex), 0);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads add 20000 each; the plain counter reaches 40000 reliably only if the lock keeps
  // the increments apart.
  EXPECT_EQ(counter, 40000);
}

TEST_F(PosixMutexTest, RefusesNullMutex) {
  EXPECT_EQ(pxMutexLock(nullptr), kPxErrorInvalid);
  EXPECT_EQ(pxMutexUnlock(nullptr), kPxErrorInvalid);
}

TEST_F(PosixMutexTest, FailsOnlyThePlannedLockAndDoesNotHoldIt) {
  PxMutex mutex;
  // Skip 2 lets calls 0 and 1 through, fails call 2 with 11, and leaves calls 3 and 4 unaffected.
  pxStandInFailLock(2, 11);
  for (int32_t call = 0; call < 5; ++call) {
    int32_t status = pxMutexLock(&mutex);
    EXPECT_EQ(status, call == 2 ? 11 : 0) << "call " << call;
    if (status == 0) {
      EXPECT_FALSE(mutex.native.try_lock());
      EXPECT_EQ(pxMutexUnlock(&mutex), 0);
    } else {
      ASSERT_TRUE(mutex.native.try_lock());  // a failed lock holds nothing
      mutex.native.unlock();
    }
  }
}

TEST_F(PosixMutexTest, FailedUnlockReportsAndReleases) {
  PxMutex mutex;
  pxStandInFailUnlock(0);
  ASSERT_EQ(pxMutexLock(&mutex), 0);
  EXPECT_EQ(pxMutexUnlock(&mutex), kPxErrorNotOwner);
  ASSERT_TRUE(mutex.native.try_lock());
  mutex.native.unlock();
  ASSERT_EQ(pxMutexLock(&mutex), 0);
  EXPECT_EQ(pxMutexUnlock(&mutex), 0);
}

TEST_F(PosixMutexTest, NegativeSkipCancelsThePlan) {
  PxMutex mutex;
  pxStandInFailLock(0);
  // Replaces the armed plan before any lock call could use it.
  pxStandInFailLock(-1);
  EXPECT_EQ(pxMutexLock(&mutex), 0);
  EXPECT_EQ(pxMutexUnlock(&mutex), 0);
}

}  // namespace
}  // namespace platform
