// The exported functions of libvizar: each checks that the library exists
// and hands over to the library object.
#include "vizar/vizar.h"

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

}  // extern "C"
