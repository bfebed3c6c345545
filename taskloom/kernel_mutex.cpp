/*
 * Forwards to the platform's mutex calls with the handle as the only state. Zero means there is no
 * mutex, so destroy can be repeated, while lock and unlock need a successful create first.
 */
#include "taskloom/kernel_mutex.h"

#include "platform/kernel_services.h"

namespace taskloom {

namespace {
constexpr int32_t kRecursiveMutex = 3;
}

int32_t KernelMutex::create(const char* name) {
  platform::OsMutexAttr attr;
  platform::osMutexAttrInit(&attr);
  platform::osMutexAttrSetType(&attr, kRecursiveMutex);
  handle = 0;
  int32_t status = platform::osMutexCreate(&handle, &attr, name);
  platform::osMutexAttrDestroy(&attr);
  return status;
}

void KernelMutex::destroy() {
  if (handle) platform::osMutexDestroy(handle);
  handle = 0;
}

void KernelMutex::lock() { platform::osMutexLock(handle); }
void KernelMutex::unlock() { platform::osMutexUnlock(handle); }

}  // namespace taskloom
