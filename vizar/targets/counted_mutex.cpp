/*
 * Wraps a platform mutex and changes depth only while the mutex is held: after acquiring it,
 * before releasing it. create() must succeed before locking.
 */
#include "vizar/targets/counted_mutex.h"

namespace vizar {

bool CountedMutex::create() {
  if (platform::osMutexCreate(&handle, nullptr, "vizarMutexCreate") != 0) return false;
  created = 1;
  depth = 0;
  return true;
}

void CountedMutex::lock() {
  platform::osMutexLock(handle);
  ++depth;
}

void CountedMutex::unlock() {
  --depth;
  platform::osMutexUnlock(handle);
}

void CountedMutex::destroy() {
  if (!created) return;
  platform::osMutexDestroy(handle);
  created = 0;
}

}  // namespace vizar
