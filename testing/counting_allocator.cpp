/*
 * Implements a tracking allocator over malloc and the driver that fails a body's allocations one
 * by one. The constructor routes the library's hooks to the static allocate and release functions,
 * which get the object back through their self pointer. One mutex guards the counters, the failure
 * plan and the table of live blocks.
 */
#include "testing/counting_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

// The old hooks are saved in the initializer list, before the body replaces them.
CountingAllocator::CountingAllocator() : previous_(vizar::currentAllocatorHooks()) {
  const vizar::AllocatorHooks own = hooks();
  vizar::setAllocatorHooks(&own);
}

CountingAllocator::~CountingAllocator() { vizar::setAllocatorHooks(&previous_); }

void CountingAllocator::failAt(int64_t k) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored as an absolute attempt index: after 1 attempt, failAt(1) stores 2, so the next attempt
  // succeeds and the one after it fails.
  failAt_ = k < 0 ? -1 : attempts_ + k;
  failFrom_ = false;
}

void CountingAllocator::failFrom(int64_t k) {
  std::lock_guard<std::mutex> lock(mutex_);
  failAt_ = attempts_ + k;
  failFrom_ = true;
}

void CountingAllocator::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  attempts_ = 0;
  failures_ = 0;
  failAt_ = -1;
  failFrom_ = false;
}

int64_t CountingAllocator::allocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempts_;
}
int64_t CountingAllocator::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}
int64_t CountingAllocator::liveBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(live_.size());
}
uint64_t CountingAllocator::liveBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveBytes_;
}
uint64_t CountingAllocator::lastRequestSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSize_;
}
uint64_t CountingAllocator::blockSize(const void* block) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(block);
  // A live block requested with size 0 also gives 0.
  return it == live_.end() ? 0 : it->second;
}

void* CountingAllocator::allocate(void* self, uint64_t size) {
  auto* a = static_cast<CountingAllocator*>(self);
  std::lock_guard<std::mutex> lock(a->mutex_);
  // Attempts that fail are numbered too, so indices keep advancing while a failure plan is in
  // force.
  const int64_t index = a->attempts_++;
  a->lastSize_ = size;
  if (a->failAt_ >= 0 && (index == a->failAt_ || (a->failFrom_ && index > a->failAt_))) {
    ++a->failures_;
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure; one byte avoids that, while the
  // recorded size stays 0.
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  a->live_[block] = size;
  a->liveBytes_ += size;
  return block;
}

void CountingAllocator::release(void* self, void* block) {
  auto* a = static_cast<CountingAllocator*>(self);
  std::lock_guard<std::mutex> lock(a->mutex_);
  auto it = a->live_.find(block);
  // Freeing something this allocator never handed out is a bug in the code under test.
  if (it == a->live_.end()) {
    ADD_FAILURE() << "free of a block that is not live: " << block;
    // The block is left alone, since passing an unknown pointer to free would be undefined
    // behaviour.
    return;
  }
  a->liveBytes_ -= it->second;
  a->live_.erase(it);
  std::free(block);
}

int64_t runWithEachAllocationFailing(const std::function<void(CountingAllocator&)>& body,
                                     ExpectedAllocations expected) {
  CountingAllocator allocator;
  body(allocator);
  const int64_t total = allocator.allocations();
  EXPECT_EQ(allocator.liveBlocks(), 0) << "the clean run leaks";
  if (expected == ExpectedAllocations::AtLeastOne) {
    EXPECT_GT(total, 0) << "the body allocated nothing through the hooks, so no failure was tried";
  }
  for (int64_t k = 0; k < total; ++k) {
    // Restarts the numbering at 0, so k means the same position as in the clean run. Live blocks
    // stay tracked, so a leak also shows in later runs. A clean run of 2 allocations leads to 3
    // runs in all.
    allocator.reset();
    allocator.failAt(k);
    body(allocator);
    EXPECT_EQ(allocator.liveBlocks(), 0) << "leak when allocation " << k << " fails";
    if (::testing::Test::HasFatalFailure()) break;
  }
  return total;
}

}  // namespace testing_support
