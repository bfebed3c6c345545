// A counting semaphore whose count lives in user space: the kernel semaphore
// is entered only when a thread must block or be woken.
#pragma once

#include <atomic>
#include <cstdint>

namespace taskloom {

class CountingSemaphore {
 public:
  CountingSemaphore() : m_handle(0), m_count(0), m_maximum(0) {}

  // Creates the kernel semaphore, then sets the count and the maximum.
  // Returns the kernel's status: a semaphore that failed to be created must
  // not be waited on, so the caller fails its own creation.
  int32_t create(int32_t initial, int32_t maximum, const char* name);
  void reset(int32_t initial, int32_t maximum);
  void destroy();  // harmless twice
  void wait();
  // As wait, but first polls for a token for up to spinTicks of the time
  // counter without counting itself as a waiter: a signal that arrives
  // meanwhile is taken in user space, with no kernel call on either side,
  // also while other threads sleep (the spinner stands in for them). The
  // count is exact again whenever no thread spins.
  void waitSpinning(uint64_t spinTicks);
  bool tryWait();
  void signal();
  void signalMany(int32_t n);

  bool created() const { return m_handle != 0; }
  int32_t count() const { return m_count.load(); }
  uint64_t handle() const { return m_handle; }

 private:
  // Counts sleepers that a spinner stood in for back into the count, and
  // wakes as many of them as the count has tokens for.
  void recountSleepers(int32_t sleepers);

  uint64_t m_handle;
  // Positive: tokens available; negative: minus the threads blocked or about
  // to block in the kernel.
  std::atomic<int32_t> m_count;
  int32_t m_maximum;
};
static_assert(sizeof(CountingSemaphore) == 16);

// A bare kernel semaphore with the same creation arguments.
int32_t createKernelSemaphore(uint64_t* handle, const char* name);

}  // namespace taskloom
