/*
 * Holds the one detector context and builds and tears it down together with the module and its
 * registry entry. createDetector works under the new context's lock and undoes its steps on
 * failure; destroyDetector refuses while a frame runs, a session exists or databases are active.
 * In both, the mutex is unlocked before it is destroyed.
 */
#include "vizar/targets/detector_context.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/library_context.h"

namespace vizar {

namespace {

DetectorContext* g_detector = nullptr;

// The detector's frames are the default camera's when that size suits the
// recognition grid: non-zero multiples of 16, at least 160 x 120.
void takeFrameSize(DetectorModule* module) {
  // A size that does not suit leaves width and height at 0, and startSession then refuses. 1280 x
  // 800 passes as 80 x 50 cells; 1920 x 1080 does not, because 1080 / 16 is 67.5.
  const ::CameraParams* camera = getDefaultCameraParams();
  if (camera->width != 0 && camera->height != 0 && camera->width % 16 == 0 &&
      camera->height % 16 == 0 && camera->width >= 160 && camera->height >= 120 &&
      camera->reserved == 0) {
    module->width = camera->width;
    module->height = camera->height;
  }
}

}  // namespace

DetectorContext* detectorContext() { return g_detector; }

int32_t createDetector(LibraryContext* library) {
  if (g_detector) return VIZAR_ERROR_ALREADY_INITIALIZED;
  DetectorContext* context = hookNew<DetectorContext>();
  if (!context) return VIZAR_ERROR_OUT_OF_MEMORY;
  context->library = library;
  if (!context->mutex.create()) {
    hookDelete(context);
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  context->mutex.lock();
  // The context is visible from here on with a null module, which the exports report as not
  // initialized.
  g_detector = context;
  int32_t status = VIZAR_OK;
  DetectorModule* module = hookNew<DetectorModule>();
  uint32_t id = kNoIdentifier;
  if (!module || !module->activeDatabases.init()) {
    status = VIZAR_ERROR_OUT_OF_MEMORY;
  } else {
    module->library = library;
    takeFrameSize(module);
    status = library->addEntry(&id, module, EntryKind::Detector);
  }
  if (status != VIZAR_OK) {
    hookDelete(module);
    g_detector = nullptr;
    context->mutex.unlock();
    context->mutex.destroy();
    hookDelete(context);
    return status;
  }
  context->module = module;
  context->entryId = id;
  context->mutex.unlock();
  return VIZAR_OK;
}

int32_t destroyDetector() {
  if (!g_detector) return VIZAR_ERROR_NOT_INITIALIZED;
  DetectorContext* context = g_detector;
  context->mutex.lock();
  DetectorModule* module = context->module;
  int32_t status = VIZAR_OK;
  if (module) {
    if (module->busy)
      status = VIZAR_ERROR_BUSY;
    else if (module->session)
      status = VIZAR_ERROR_RUNNING;
    else if (!module->activeDatabases.empty())
      status = VIZAR_ERROR_NOT_EMPTY;
    // The module keeps its library until the entry is gone, so a refused
    // removal leaves a detector that still works.
    if (status == VIZAR_OK) {
      // The entry can still be pinned; the removal then fails and nothing has been taken apart
      // yet.
      status = context->library->removeEntry(static_cast<int32_t>(context->entryId),
                                             EntryKind::Detector);
      if (status == VIZAR_OK) module->library = nullptr;
    }
    if (status != VIZAR_OK) {
      context->mutex.unlock();
      return status;
    }
    // Deleted after its entry is gone, so that no look-up can return a dead module.
    hookDelete(module);
    context->module = nullptr;
  }
  g_detector = nullptr;
  context->mutex.unlock();
  context->mutex.destroy();
  hookDelete(context);
  return VIZAR_OK;
}

}  // namespace vizar
