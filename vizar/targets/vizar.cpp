// The exported functions of libvizar: each checks that the library exists
// and hands over to the library object.
#include "vizar/vizar.h"

#include "vizar/targets/detector.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/tracker_manager.h"

static_assert(sizeof(::AllocatorHooks) == sizeof(vizar::AllocatorHooks));

extern "C" {

VIZAR_EXPORT int32_t vizarInit(const AllocatorHooks* hooks) {
  if (!hooks) return vizar::libraryInit(nullptr);
  const vizar::AllocatorHooks copy{hooks->userData, hooks->alloc, hooks->free};
  return vizar::libraryInit(&copy);
}

VIZAR_EXPORT int32_t vizarTerm(void) { return vizar::libraryTerm(); }

VIZAR_EXPORT int32_t vizarTargetRegisterFromModel(uint32_t* outId, const ReadSource* source) {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  return library->registerModelTarget(outId, source);
}

VIZAR_EXPORT int32_t vizarTargetRegisterFromImage(uint32_t* outId, const uint8_t* image, int32_t width,
                                                  int32_t height, int32_t roiX, int32_t roiY,
                                                  int32_t roiW, int32_t roiH, float physicalWidth) {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  return library->registerImageTarget(outId, image, width, height, roiX, roiY, roiW, roiH,
                                      physicalWidth);
}

VIZAR_EXPORT int32_t vizarTargetUnregister(int32_t targetId) {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  return library->unregisterTarget(targetId);
}

VIZAR_EXPORT int32_t vizarTargetGetPhysicalSize(int32_t targetId, float outSize[2]) {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  return library->getTargetPhysicalSize(targetId, outSize);
}

VIZAR_EXPORT int32_t vizarDatabaseRegister(uint32_t* outId, const ReadSource* source) {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  return library->registerDatabase(outId, source);
}

VIZAR_EXPORT int32_t vizarDatabaseUnregister(int32_t databaseId) {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  return library->unregisterDatabase(databaseId);
}

VIZAR_EXPORT int32_t vizarDatabaseGetInfo(int32_t databaseId, uint32_t outInfo[2]) {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  return library->getDatabaseInfo(databaseId, outInfo);
}

VIZAR_EXPORT int32_t vizarDetectorStart(void) { return vizar::detectorStart(); }

VIZAR_EXPORT int32_t vizarDetectorStop(void) { return vizar::detectorStop(); }

VIZAR_EXPORT int32_t vizarDetectorProcessImage(const uint8_t* image, const int32_t* roi) {
  return vizar::detectorProcessImage(image, roi);
}

VIZAR_EXPORT int32_t vizarDetectorGetResults(DetectionResult* out, int32_t max) {
  return vizar::detectorGetResults(out, max);
}

VIZAR_EXPORT int32_t vizarDetectorGetResult(DetectionResult* out, uint32_t databaseId,
                                            int32_t modelIndex) {
  return vizar::detectorGetResult(out, databaseId, modelIndex);
}

VIZAR_EXPORT int32_t vizarDetectorResetResults(void) { return vizar::detectorResetResults(); }

VIZAR_EXPORT int32_t vizarDetectorActivateDatabase(int32_t databaseId) {
  return vizar::detectorActivateDatabase(databaseId);
}

VIZAR_EXPORT int32_t vizarDetectorDeactivateDatabase(int32_t databaseId) {
  return vizar::detectorDeactivateDatabase(databaseId);
}

// The trackers: the default family works on slot 0, the by-handle family on
// the instance a handle names; both forward to the same tracker calls.
using vizar::byHandle;
using vizar::kDefaultInstance;

VIZAR_EXPORT int32_t vizarTrackerStart(int32_t maxTargets) {
  return vizar::trackerStart(kDefaultInstance, maxTargets);
}
VIZAR_EXPORT int32_t vizarTrackerStop(void) { return vizar::trackerStop(kDefaultInstance); }
VIZAR_EXPORT int32_t vizarTrackerAttachTarget(int32_t targetId) {
  return vizar::trackerAttachTarget(kDefaultInstance, targetId);
}
VIZAR_EXPORT int32_t vizarTrackerDetachTarget(int32_t targetId) {
  return vizar::trackerDetachTarget(kDefaultInstance, targetId);
}
VIZAR_EXPORT int32_t vizarTrackerReset(void) { return vizar::trackerReset(kDefaultInstance); }
VIZAR_EXPORT int32_t vizarTrackerSetSearchMode(int32_t mode) {
  return vizar::trackerSetSearchMode(kDefaultInstance, mode);
}
VIZAR_EXPORT int32_t vizarTrackerSetCameraParams(const CameraParams* params) {
  return vizar::trackerSetCameraParams(kDefaultInstance, params);
}
VIZAR_EXPORT int32_t vizarTrackerProcessFrame(const uint8_t* image) {
  return vizar::trackerProcessFrame(kDefaultInstance, image);
}
VIZAR_EXPORT int32_t vizarTrackerProcessFrameEx(const TrackerFrame* frame) {
  return vizar::trackerProcessFrameEx(kDefaultInstance, frame);
}
VIZAR_EXPORT int32_t vizarTrackerSubmitFrame(const TrackerFrame* frame) {
  return vizar::trackerSubmitFrame(kDefaultInstance, frame);
}
VIZAR_EXPORT int32_t vizarTrackerRunJob(void) { return vizar::trackerRunJob(kDefaultInstance); }
VIZAR_EXPORT int32_t vizarTrackerGetResults(TrackerResult* out, int32_t max) {
  return vizar::trackerGetResults(kDefaultInstance, out, max);
}
VIZAR_EXPORT int32_t vizarTrackerGetResult(TrackerResult* out, uint32_t targetId) {
  // No time stamp output, so a null out is NULL_POINTER.
  return vizar::trackerGetResult(kDefaultInstance, out, nullptr, targetId);
}
VIZAR_EXPORT int32_t vizarTrackerGetResultEx(TrackerResult* out, uint64_t* outTimestamp,
                                            uint32_t targetId) {
  return vizar::trackerGetResult(kDefaultInstance, out, outTimestamp, targetId);
}

VIZAR_EXPORT int32_t vizarTrackerInstanceGetDefault(uint32_t* outHandle) {
  return vizar::trackerGetDefault(outHandle);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceCreate(uint32_t* outHandle) {
  return vizar::trackerCreate(outHandle);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceDestroy(uint32_t handle) {
  return vizar::trackerDestroy(handle);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceStart(uint32_t handle, int32_t maxTargets) {
  return vizar::trackerStart(byHandle(handle), maxTargets);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceStop(uint32_t handle) {
  return vizar::trackerStop(byHandle(handle));
}
VIZAR_EXPORT int32_t vizarTrackerInstanceAttachTarget(uint32_t handle, int32_t targetId) {
  return vizar::trackerAttachTarget(byHandle(handle), targetId);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceDetachTarget(uint32_t handle, int32_t targetId) {
  return vizar::trackerDetachTarget(byHandle(handle), targetId);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceReset(uint32_t handle) {
  return vizar::trackerReset(byHandle(handle));
}
VIZAR_EXPORT int32_t vizarTrackerInstanceSetSearchMode(uint32_t handle, int32_t mode) {
  return vizar::trackerSetSearchMode(byHandle(handle), mode);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceSetCameraParams(uint32_t handle,
                                                        const CameraParams* params) {
  return vizar::trackerSetCameraParams(byHandle(handle), params);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceProcessFrame(uint32_t handle, const uint8_t* image) {
  return vizar::trackerProcessFrame(byHandle(handle), image);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceProcessFrameEx(uint32_t handle,
                                                       const TrackerFrame* frame) {
  return vizar::trackerProcessFrameEx(byHandle(handle), frame);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceSubmitFrame(uint32_t handle, const TrackerFrame* frame) {
  return vizar::trackerSubmitFrame(byHandle(handle), frame);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceRunJob(uint32_t handle) {
  return vizar::trackerRunJob(byHandle(handle));
}
VIZAR_EXPORT int32_t vizarTrackerInstanceGetResults(uint32_t handle, TrackerResult* out,
                                                   int32_t max) {
  return vizar::trackerGetResults(byHandle(handle), out, max);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceGetResult(uint32_t handle, TrackerResult* out,
                                                  uint32_t targetId) {
  return vizar::trackerGetResult(byHandle(handle), out, nullptr, targetId);
}
VIZAR_EXPORT int32_t vizarTrackerInstanceGetResultEx(uint32_t handle, TrackerResult* out,
                                                    uint64_t* outTimestamp, uint32_t targetId) {
  return vizar::trackerGetResult(byHandle(handle), out, outTimestamp, targetId);
}

}  // extern "C"
