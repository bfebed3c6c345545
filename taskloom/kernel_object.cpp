#include "taskloom/kernel_object.h"

#include "platform/kernel_services.h"

namespace taskloom {

namespace {
// As a creation attribute and as every wait's mode: all of the pattern's
// bits, cleared once the wait is met.
constexpr uint32_t kWaitAllAndConsume =
    platform::kOsEventFlagWaitAll | platform::kOsEventFlagClearPattern;
static_assert(kWaitAllAndConsume == 33);
}  // namespace

int32_t KernelObject::create(uint64_t initialPattern, const char* name) {
  handle = 0;
  return platform::osEventFlagCreate(&handle, name, kWaitAllAndConsume, initialPattern, nullptr);
}

void KernelObject::destroy() {
  if (handle) platform::osEventFlagDelete(handle);
  handle = 0;
}

int32_t KernelObject::set(uint64_t pattern) { return platform::osEventFlagSet(handle, pattern); }

int32_t KernelObject::clear(uint64_t pattern) {
  return platform::osEventFlagClear(handle, pattern);
}

int32_t KernelObject::wait(uint64_t pattern) {
  return platform::osEventFlagWait(handle, pattern, kWaitAllAndConsume, nullptr, nullptr);
}

int32_t KernelObject::poll(uint64_t pattern) {
  return platform::osEventFlagPoll(handle, pattern, kWaitAllAndConsume, nullptr);
}

int32_t KernelObject::cancel(uint64_t pattern) {
  return platform::osEventFlagCancel(handle, pattern, nullptr);
}

}  // namespace taskloom
