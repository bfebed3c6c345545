// The platform mutex of the library object, the detector and the tracker
// manager, with a lock depth kept for inspection only, and the scoped owner
// an export hands to work that drops the lock while it runs.
#pragma once

#include <cstdint>

#include "platform/kernel_services.h"

namespace vizar {

struct CountedMutex {
  // True when the platform mutex was created.
  bool create();
  void lock();
  void unlock();
  // Destroys the platform mutex if it was created.
  void destroy();

  platform::OsMutex handle = 0;
  uint8_t created = 0;
  uint32_t depth = 0;  // bookkeeping only; nothing decides on it
};

// Owns a lock that its creator has taken. Work that runs unlocked releases
// it through unlock() and takes it again with lock(); the destructor unlocks
// only while owned.
class ScopedLock {
 public:
  explicit ScopedLock(CountedMutex* mutex) : mutex_(mutex), owned_(1) {}
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  virtual ~ScopedLock() {
    if (owned_) unlock();
  }

  void unlock() {
    mutex_->unlock();
    owned_ = 0;
  }
  void lock() {
    mutex_->lock();
    owned_ = 1;
  }
  bool owned() const { return owned_ != 0; }

 private:
  CountedMutex* mutex_;
  uint8_t owned_;
};

}  // namespace vizar
