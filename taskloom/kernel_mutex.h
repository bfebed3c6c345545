// A wrapper over a recursive kernel mutex. The job manager itself is
// lock-free; the wrapper is kept for code that shares the manager's
// platform layer.
#pragma once

#include <cstdint>

namespace taskloom {

struct KernelMutex {
  uint64_t handle;

  int32_t create(const char* name);
  void destroy();
  void lock();
  void unlock();
};

}  // namespace taskloom
