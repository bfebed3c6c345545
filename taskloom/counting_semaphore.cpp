#include "taskloom/counting_semaphore.h"

#include <immintrin.h>

#include <algorithm>

#include "platform/kernel_services.h"

namespace taskloom {

namespace {
constexpr uint32_t kSemaphoreAttributes = 1;
constexpr int32_t kKernelMaximum = 0x7FFFFFFF;
}  // namespace

int32_t createKernelSemaphore(uint64_t* handle, const char* name) {
  *handle = 0;
  return platform::osSemaphoreCreate(handle, name, kSemaphoreAttributes, 0, kKernelMaximum);
}

int32_t CountingSemaphore::create(int32_t initial, int32_t maximum, const char* name) {
  int32_t status = createKernelSemaphore(&m_handle, name);
  if (status != 0) m_handle = 0;
  m_count.store(initial);
  m_maximum = maximum;
  return status;
}

void CountingSemaphore::reset(int32_t initial, int32_t maximum) {
  m_count.store(initial);
  m_maximum = maximum;
}

void CountingSemaphore::destroy() {
  if (m_handle) platform::osSemaphoreDelete(m_handle);
  m_handle = 0;
}

void CountingSemaphore::wait() {
  if (m_count.fetch_sub(1) <= 0) platform::osSemaphoreWait(m_handle, 1, nullptr);
}

void CountingSemaphore::waitSpinning(uint64_t spinTicks) {
  if (spinTicks == 0) return wait();
  // While threads sleep the count is negative, and a signal would hand its
  // wake to the kernel to wake one of them while this thread spins idle. So
  // the spinner stands in for the sleepers: it adds them back to the count
  // (to 0), a signal meanwhile leaves a token in user space, and the
  // spinner takes it with no kernel call on either side. When it leaves it
  // counts the sleepers out again, and wakes through the kernel as many of
  // them as there are tokens left for them.
  int32_t standingIn = 0;
  const uint64_t deadline = platform::osReadTimeCounter() + spinTicks;
  do {
    for (int i = 0; i < 64; ++i) {
      int32_t c = m_count.load(std::memory_order_relaxed);
      if (c > 0) {
        if (tryWait()) {
          recountSleepers(standingIn);
          return;
        }
      } else if (c < 0 && m_count.compare_exchange_weak(c, 0)) {
        standingIn -= c;
      }
      _mm_pause();
    }
  } while (platform::osReadTimeCounter() < deadline);
  recountSleepers(standingIn);
  wait();
}

void CountingSemaphore::recountSleepers(int32_t sleepers) {
  if (sleepers == 0) return;
  // Tokens found in the count are the sleepers' first: the signals that
  // left them would have woken sleepers had the count shown them.
  const int32_t c = m_count.fetch_sub(sleepers);
  if (c > 0) platform::osSemaphoreSignal(m_handle, std::min(c, sleepers));
}

bool CountingSemaphore::tryWait() {
  int32_t c = m_count.load();
  while (c > 0) {
    if (m_count.compare_exchange_weak(c, c - 1)) return true;
  }
  return false;
}

void CountingSemaphore::signal() {
  int32_t c = m_count.load();
  for (;;) {
    if (c >= m_maximum) return;
    if (m_count.compare_exchange_weak(c, c + 1)) break;
  }
  // The kernel semaphore holds the wake-up until a waiter that has counted
  // itself but not yet blocked arrives.
  if (c < 0) platform::osSemaphoreSignal(m_handle, 1);
}

void CountingSemaphore::signalMany(int32_t n) {
  if (n <= 0) return;
  int32_t c = m_count.load();
  for (;;) {
    const int32_t next = static_cast<int32_t>(
        std::min<int64_t>(int64_t{c} + n, m_maximum));
    if (next <= c) return;
    if (m_count.compare_exchange_weak(c, next)) break;
  }
  if (c < 0) platform::osSemaphoreSignal(m_handle, std::min(-c, n));
}

}  // namespace taskloom
