#include "vizar/targets/tracker_manager.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/library_context.h"

namespace vizar {

namespace {

TrackerManager* g_manager = nullptr;

void destroyInstance(TrackerInstance* instance) { hookDelete(instance); }

}  // namespace

TrackerManager* trackerManager() { return g_manager; }

int32_t createTrackerInstance(int32_t* outSlot) {
  int32_t slot = 0;
  while (slot < kTrackerSlots && g_manager->slots[slot].instance) ++slot;
  if (slot == kTrackerSlots) return VIZAR_ERROR_LIMIT_REACHED;
  TrackerInstance* instance = hookNew<TrackerInstance>();
  if (!instance) return VIZAR_ERROR_OUT_OF_MEMORY;
  instance->library = g_manager->library;
  if (!instance->attached.init()) {
    destroyInstance(instance);
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  const ::CameraParams* camera = getDefaultCameraParams();
  instance->width = camera->width;
  instance->height = camera->height;
  uint32_t handle = kNoIdentifier;
  const int32_t status =
      g_manager->library->addEntry(&handle, instance, EntryKind::TrackerInstance);
  if (status != VIZAR_OK) {
    destroyInstance(instance);
    return status;
  }
  g_manager->slots[slot] = {handle, instance};
  if (outSlot) *outSlot = slot;
  return VIZAR_OK;
}

int32_t createTrackerManager(LibraryContext* library) {
  if (g_manager) return VIZAR_ERROR_ALREADY_INITIALIZED;
  TrackerManager* manager = hookNew<TrackerManager>();
  if (!manager) return VIZAR_ERROR_OUT_OF_MEMORY;
  manager->library = library;
  if (!manager->mutex.create()) {
    hookDelete(manager);
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  manager->mutex.lock();
  g_manager = manager;
  const int32_t status = createTrackerInstance(nullptr);
  if (status != VIZAR_OK) {
    g_manager = nullptr;
    manager->mutex.unlock();
    manager->mutex.destroy();
    hookDelete(manager);
    return status;
  }
  manager->mutex.unlock();
  return VIZAR_OK;
}

int32_t destroyTrackerManager() {
  if (!g_manager) return VIZAR_ERROR_NOT_INITIALIZED;
  for (int32_t slot = 1; slot < kTrackerSlots; ++slot)
    if (g_manager->slots[slot].instance) return VIZAR_ERROR_NOT_EMPTY;
  TrackerManager* manager = g_manager;
  manager->mutex.lock();
  TrackerSlot& first = manager->slots[0];
  TrackerInstance* instance = first.instance;
  int32_t status = VIZAR_OK;
  if (instance) {
    if (instance->busy != 0)
      status = VIZAR_ERROR_BUSY;
    else if (instance->started)
      status = VIZAR_ERROR_RUNNING;
    else if (!instance->attached.empty())
      status = VIZAR_ERROR_NOT_EMPTY;
    if (status == VIZAR_OK) {
      instance->library = nullptr;
      status = manager->library->removeEntry(static_cast<int32_t>(first.handle),
                                             EntryKind::TrackerInstance);
      if (status != VIZAR_OK) instance->library = manager->library;
    }
    if (status != VIZAR_OK) {
      manager->mutex.unlock();
      return status;
    }
    destroyInstance(instance);
    first = TrackerSlot{};
  }
  g_manager = nullptr;
  manager->mutex.unlock();
  manager->mutex.destroy();
  hookDelete(manager);
  return VIZAR_OK;
}

}  // namespace vizar
