#include "taskloom/counting_semaphore.h"

#include <immintrin.h>

#include <algorithm>

#include "platform/kernel_services.h"

namespace taskloom {

namespace {
constexpr uint32_t kSemaphoreAttributes = 1;
constexpr int32_t kKernelMaximum = 0x7FFFFFFF;
// A spinner stops looking for a signal's kernel token once the gap between
// its looks has grown to this many pauses (511 pauses in all, some 16
// microseconds: a slow signaller, under a sanitizer say, is still caught).
constexpr uint32_t kLongestLookGap = 256;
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
  if (spinTicks != 0) {
    const uint64_t deadline = platform::osReadTimeCounter() + spinTicks;
    // While threads are blocked the count stays at or below 0 and a signal
    // only raises it, handing its wake to the kernel semaphore: a spinner
    // that saw the count rise takes that kernel token itself, without
    // blocking, and then counts itself in place of the blocked thread the
    // token was meant for, which stays asleep. Without this the spinner
    // would idle while the signal woke a sleeper through the kernel.
    int32_t low = m_count.load(std::memory_order_relaxed);
    // The signal's kernel call comes a moment after its count update: look
    // for the token at once, then after gaps of 2, 4, ... pauses.
    uint32_t untilLook = 0;
    uint32_t gap = 0;
    do {
      for (int i = 0; i < 64; ++i) {
        const int32_t c = m_count.load(std::memory_order_relaxed);
        if (c > 0) {
          if (tryWait()) return;
        } else {
          if (c > low) {
            untilLook = 1;
            gap = 1;
          }
          low = c;
        }
        if (untilLook != 0 && --untilLook == 0) {
          if (takeKernelWake()) return;
          if (gap < kLongestLookGap) {
            gap *= 2;
            untilLook = gap;
          }
        }
        _mm_pause();
      }
    } while (platform::osReadTimeCounter() < deadline);
  }
  wait();
}

bool CountingSemaphore::takeKernelWake() {
  static constexpr uint32_t kNoWait = 0;
  if (platform::osSemaphoreWait(m_handle, 1, &kNoWait) != 0) return false;
  // The token was given for a thread that counted itself and still sleeps:
  // count this thread in its place. If the count has meanwhile turned
  // positive, every counted thread has been signalled, the sleeper's
  // signal included, so this decrement took a token meant for it: hand the
  // sleeper a kernel token of its own.
  if (m_count.fetch_sub(1) > 0) platform::osSemaphoreSignal(m_handle, 1);
  return true;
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
