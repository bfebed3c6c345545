// A wrapper over a kernel event-flag group, beside KernelMutex for code that
// shares the manager's platform layer; the job manager itself uses neither.
// Every wait it makes asks for all the pattern's bits and consumes them.
#pragma once

#include <cstdint>

namespace taskloom {

struct KernelObject {
  uint64_t handle;

  // Creates the group with the initial bits; the kernel's status is returned.
  int32_t create(uint64_t initialPattern, const char* name);
  // Deletes the group when there is one; harmless when repeated.
  void destroy();

  // Each passes the stored handle and returns the kernel's status.
  int32_t set(uint64_t pattern);
  int32_t clear(uint64_t pattern);
  // Blocks until every bit of pattern is set, then clears those bits.
  int32_t wait(uint64_t pattern);
  // The wait without blocking (kOsErrorBusy when the bits are not all set).
  int32_t poll(uint64_t pattern);
  // Sets the group to pattern and ends every wait on it.
  int32_t cancel(uint64_t pattern);
};

}  // namespace taskloom
