// The tracker manager: the tracker lock and sixteen instance slots, slot 0
// holding the default instance that vizarInit creates. Only what creation
// and shutdown need is here; starting, frames and the engine build on it.
#pragma once

#include <cstdint>

#include "vizar/targets/counted_mutex.h"
#include "vizar/targets/target_registry.h"

namespace vizar {

class LibraryContext;

inline constexpr int32_t kTrackerSlots = 16;

struct TrackerInstance {
  LibraryContext* library = nullptr;  // cleared before its entry is removed
  uint32_t busy = 0;                  // copies and jobs running unlocked
  uint32_t recognizerCount = 1;
  uint32_t maxTargets = 0;
  EntryList attached;
  uint8_t halfResolutionSearch = 1;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t positionAxisMap[3] = {0, 1, 2};
  int32_t orientationAxisMap[4] = {0, ~3, 2, 1};
  uint8_t started = 0;
  float cameraMatrix[9] = {};

  ~TrackerInstance() { attached.destroy(); }
};

struct TrackerSlot {
  uint32_t handle = kNoIdentifier;
  TrackerInstance* instance = nullptr;
};

struct TrackerManager {
  LibraryContext* library = nullptr;
  CountedMutex mutex;  // the tracker lock
  TrackerSlot slots[kTrackerSlots];
};

// The manager, null when none exists.
TrackerManager* trackerManager();

// During vizarInit and vizarTerm.
int32_t createTrackerManager(LibraryContext* library);
int32_t destroyTrackerManager();

// Tracker lock held: a new instance in the first free slot, registered with
// kind TrackerInstance; *outSlot (when given) receives its slot.
int32_t createTrackerInstance(int32_t* outSlot);

}  // namespace vizar
