// A watchdog for tests that block: if the guarded scope has not ended within
// the given time, the test executable reports which guard expired and aborts,
// so a lost wake-up shows up as a failure instead of a hung test run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing_support {

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit, const char* what = "test");
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// Polls condition (yielding between tries) until it holds or the limit
// passes; returns its last value. For states that are reached without any
// event to wait on, such as every worker having gone to sleep.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testing_support
