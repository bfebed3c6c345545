// The tracker manager: the tracker lock and sixteen instance slots, slot 0
// holding the default instance that vizarInit creates, and the instances
// themselves: camera parameters, start and stop, attached targets, frames,
// jobs and results. The exports of both tracker families forward to the
// tracker* calls at the end, which take the lock and find the instance.
#pragma once

#include <cstdint>

#include "vizar/targets/counted_mutex.h"
#include "vizar/targets/target_registry.h"
#include "vizar/vizar.h"

namespace vizar {

class LibraryContext;
class FramePool;
class TrackingEngine;

inline constexpr int32_t kTrackerSlots = 16;
// The frame pool holds 4 frames of 4 pyramid levels each, sized from the
// camera: the bound keeps that within what a console can give.
inline constexpr uint32_t kMaxCameraWidth = VIZAR_MAX_CAMERA_WIDTH;
inline constexpr uint32_t kMaxCameraHeight = VIZAR_MAX_CAMERA_HEIGHT;
inline constexpr int32_t kMaxTrackedTargets = 100;

// Every operation is called with the tracker lock held; the frame
// operations and runJob release it through the given lock around the frame
// copy and the job's run, with busy raised meanwhile.
struct TrackerInstance {
  int32_t setCameraParams(const ::CameraParams* params);
  int32_t start(int32_t maxTargetCount);
  int32_t stop();
  // Creates the engine when started with targets attached and hands them
  // over; OUT_OF_MEMORY (no engine left) when the engine or an add fails.
  int32_t startEngine();
  int32_t attachTarget(int32_t targetId);
  int32_t detachTarget(int32_t targetId);
  int32_t addTarget(RegistryEntry* entry);
  int32_t removeTarget(RegistryEntry* entry);
  int32_t reset();
  int32_t setSearchMode(int32_t mode);

  int32_t processFrame(ScopedLock* lock, const ::TrackerFrame* frame);
  int32_t submitFrame(ScopedLock* lock, const ::TrackerFrame* frame);
  int32_t runJob(ScopedLock* lock);
  int32_t getResults(::TrackerResult* out, int32_t max);
  int32_t getResult(::TrackerResult* out, uint64_t* outTimestamp, uint32_t targetId);

  // The time stamp for a frame of vizarTrackerProcessFrame: the platform
  // counter can repeat, and a repeated stamp is the same frame to the engine.
  uint64_t nextFrameStamp();

  ~TrackerInstance();

  LibraryContext* library = nullptr;  // cleared before its entry is removed
  uint32_t busy = 0;                  // copies and jobs running unlocked
  uint32_t recognizerCount = 1;
  uint32_t maxTargets = 0;
  EntryList attached;
  uint8_t halfResolutionSearch = 1;
  TrackingEngine* engine = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  FramePool* framePool = nullptr;
  int32_t positionAxisMap[3] = {0, 1, 2};
  int32_t orientationAxisMap[4] = {0, ~3, 2, 1};
  uint8_t started = 0;
  float cameraMatrix[9] = {};
  // A frame copy runs: the pool's slots are claimed by one copier at a time.
  uint8_t copying = 0;
  uint64_t lastFrameStamp = 0;

 private:
  int32_t copyFrame(ScopedLock* lock, const ::TrackerFrame* frame);
  void destroyEngine();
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

// Which instance an export works on: the default one (slot 0) or the one a
// handle names. A handle no instance carries is INVALID_ARGUMENT.
struct InstanceRef {
  bool isDefault = true;
  uint32_t handle = 0;
};
inline constexpr InstanceRef kDefaultInstance{};
inline InstanceRef byHandle(uint32_t handle) { return InstanceRef{false, handle}; }

// The exports of both families: NOT_INITIALIZED without a manager, then the
// tracker lock and the instance.
int32_t trackerGetDefault(uint32_t* outHandle);
int32_t trackerCreate(uint32_t* outHandle);
int32_t trackerDestroy(uint32_t handle);
int32_t trackerStart(InstanceRef ref, int32_t maxTargets);
int32_t trackerStop(InstanceRef ref);
int32_t trackerAttachTarget(InstanceRef ref, int32_t targetId);
int32_t trackerDetachTarget(InstanceRef ref, int32_t targetId);
int32_t trackerReset(InstanceRef ref);
int32_t trackerSetSearchMode(InstanceRef ref, int32_t mode);
int32_t trackerSetCameraParams(InstanceRef ref, const ::CameraParams* params);
int32_t trackerProcessFrame(InstanceRef ref, const uint8_t* image);
int32_t trackerProcessFrameEx(InstanceRef ref, const ::TrackerFrame* frame);
int32_t trackerSubmitFrame(InstanceRef ref, const ::TrackerFrame* frame);
int32_t trackerRunJob(InstanceRef ref);
int32_t trackerGetResults(InstanceRef ref, ::TrackerResult* out, int32_t max);
int32_t trackerGetResult(InstanceRef ref, ::TrackerResult* out, uint64_t* outTimestamp,
                         uint32_t targetId);

// The default instance's recognizer count (0 or 1) for the next engine; not
// exported.
int32_t vizarTrackerSetRecognizerCount(int32_t count);

}  // namespace vizar
