// The exported functions of libvizar: each checks that the library exists
// and hands over to the library object.
#include "vizar/vizar.h"

#include "vizar/targets/detector.h"
#include "vizar/targets/library_context.h"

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

}  // extern "C"
