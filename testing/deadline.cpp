/*
 * Runs a watchdog thread that waits until the destructor sets the done flag, and aborts the
 * process if the limit passes first.
 */
#include "testing/deadline.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

Deadline::Deadline(std::chrono::milliseconds limit, const char* what) {
  watchdog_ = std::thread([this, limit, what] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate handles spurious wake-ups and a flag set before the wait begins.
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
      std::fprintf(stderr, "deadline of %lld ms expired: %s\n",
                   static_cast<long long>(limit.count()), what);
      std::fflush(stderr);
      std::abort();
    }
  });
}

Deadline::~Deadline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  watchdog_.join();
}

}  // namespace testing_support
