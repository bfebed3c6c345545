/*
 * Owns the single tracker manager and routes the tracker calls to instances in its slot table.
 * createTrackerManager publishes the manager and fills slot 0 with the default instance;
 * trackerCreate and trackerDestroy manage the slots after it. The other operations go through
 * onInstance, which takes the tracker lock, resolves the reference to an instance and runs a small
 * lambda on it. Every instance is also an entry in the library, so creation and destruction keep
 * table and library in step. The manager goes last, once the other slots are empty and the default
 * instance is idle.
 */
#include "vizar/targets/tracker_manager.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/tracking_engine.h"

namespace vizar {

namespace {

// Set and cleared only by createTrackerManager and destroyTrackerManager. The calls below read
// null as not initialized.
TrackerManager* g_manager = nullptr;

void destroyInstance(TrackerInstance* instance) { hookDelete(instance); }

}  // namespace

TrackerManager* trackerManager() { return g_manager; }

// Needs g_manager set, since the slots and the library are reached through it. The slot is written
// only after addEntry has succeeded, so a failure leaves the table and *outSlot untouched.
int32_t createTrackerInstance(int32_t* outSlot) {
  int32_t slot = 0;
  while (slot < kTrackerSlots && g_manager->slots[slot].instance) ++slot;
  // The scan stops at the first empty slot, so with slots 0 and 2 taken it yields 1; reaching
  // kTrackerSlots means all are in use.
  if (slot == kTrackerSlots) return VIZAR_ERROR_LIMIT_REACHED;
  TrackerInstance* instance = hookNew<TrackerInstance>();
  if (!instance) return VIZAR_ERROR_OUT_OF_MEMORY;
  instance->library = g_manager->library;
  if (!instance->attached.init()) {
    destroyInstance(instance);
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  // The defaults pass every test.
  instance->setCameraParams(getDefaultCameraParams());
  uint32_t handle = kNoIdentifier;
  const int32_t status =
      g_manager->library->addEntry(&handle, instance, EntryKind::TrackerInstance);
  // Without a library entry the instance has no handle to be found by, so it is freed again.
  if (status != VIZAR_OK) {
    destroyInstance(instance);
    return status;
  }
  g_manager->slots[slot] = {handle, instance};
  if (outSlot) *outSlot = slot;
  return VIZAR_OK;
}

// Refuses a second manager. The default instance lands in slot 0 because the new table is empty
// when createTrackerInstance scans it.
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
  // Must come before createTrackerInstance, which works on g_manager. The lock is already held, so
  // a caller that locks this mutex waits until slot 0 is settled.
  g_manager = manager;
  const int32_t status = createTrackerInstance(nullptr);
  if (status != VIZAR_OK) {
    // Undoes the steps in reverse: the pointer is cleared, then the mutex is unlocked before it is
    // destroyed, and the manager that contains it is freed last.
    g_manager = nullptr;
    manager->mutex.unlock();
    manager->mutex.destroy();
    hookDelete(manager);
    return status;
  }
  manager->mutex.unlock();
  return VIZAR_OK;
}

// Refuses while a slot from 1 up is in use, or while the default instance is busy, started or has
// targets attached. A refusal leaves the manager in place, so the call can be repeated after the
// cause is gone.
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
      // Cleared ahead of removeEntry and put back if the removal fails, so an instance that stays
      // registered keeps its library.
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

namespace {

// Lock held. The instance an export works on, null for a handle that no
// instance carries.
TrackerInstance* findInstance(InstanceRef ref) {
  // Returns null when slot 0 is empty, which onInstance reports like an unknown handle.
  if (ref.isDefault) return g_manager->slots[0].instance;
  for (TrackerSlot& slot : g_manager->slots)
    if (slot.instance && slot.handle == ref.handle) return slot.instance;
  return nullptr;
}

// The shape of every tracker export: the manager, the lock, the instance,
// then the operation with the lock owned by `lock`.
template <typename Operation>
int32_t onInstance(InstanceRef ref, Operation operation) {
  // The order of tests fixes which error wins: a missing manager, then an unknown handle, then
  // whatever the operation itself rejects.
  if (!g_manager) return VIZAR_ERROR_NOT_INITIALIZED;
  g_manager->mutex.lock();
  // Takes over the lock just acquired, so each return below gives it up. The operation receives it
  // too, because frame copies and jobs release it for a while.
  ScopedLock lock(&g_manager->mutex);
  TrackerInstance* instance = findInstance(ref);
  if (!instance) return VIZAR_ERROR_INVALID_ARGUMENT;
  return operation(*instance, lock);
}

}  // namespace

int32_t trackerGetDefault(uint32_t* outHandle) {
  if (!g_manager) return VIZAR_ERROR_NOT_INITIALIZED;
  if (!outHandle) return VIZAR_ERROR_NULL_POINTER;
  *outHandle = 0;
  // Slot 0 changes only in vizarInit and vizarTerm: no lock needed.
  if (!g_manager->slots[0].instance) return VIZAR_ERROR_NOT_INITIALIZED;
  *outHandle = g_manager->slots[0].handle;
  return VIZAR_OK;
}

// *outHandle is zeroed first, so a failed creation leaves 0 there and not an old value.
int32_t trackerCreate(uint32_t* outHandle) {
  if (!g_manager) return VIZAR_ERROR_NOT_INITIALIZED;
  if (!outHandle) return VIZAR_ERROR_NULL_POINTER;
  *outHandle = 0;
  g_manager->mutex.lock();
  ScopedLock lock(&g_manager->mutex);
  int32_t slot = -1;
  const int32_t status = createTrackerInstance(&slot);
  if (status == VIZAR_OK) *outHandle = g_manager->slots[slot].handle;
  return status;
}

// Looks the handle up by hand instead of through onInstance because it needs the slot's index,
// both to spare slot 0 and to clear the slot afterwards.
int32_t trackerDestroy(uint32_t handle) {
  if (!g_manager) return VIZAR_ERROR_NOT_INITIALIZED;
  g_manager->mutex.lock();
  ScopedLock lock(&g_manager->mutex);
  int32_t index = 0;
  while (index < kTrackerSlots && !(g_manager->slots[index].instance &&
                                    g_manager->slots[index].handle == handle))
    ++index;
  // The default instance goes only with vizarTerm.
  if (index == kTrackerSlots || index == 0) return VIZAR_ERROR_INVALID_ARGUMENT;
  TrackerSlot& slot = g_manager->slots[index];
  TrackerInstance* instance = slot.instance;
  // Busy counts work running with the lock released; freeing the instance now would pull it away
  // from under that work.
  if (instance->busy != 0) return VIZAR_ERROR_BUSY;
  if (instance->started) return VIZAR_ERROR_RUNNING;
  if (!instance->attached.empty()) return VIZAR_ERROR_NOT_EMPTY;
  instance->library = nullptr;
  const int32_t status =
      g_manager->library->removeEntry(static_cast<int32_t>(handle), EntryKind::TrackerInstance);
  if (status != VIZAR_OK) {
    instance->library = g_manager->library;
    return status;
  }
  destroyInstance(instance);
  // Resets handle and pointer together, which makes the slot free for the next
  // createTrackerInstance.
  slot = TrackerSlot{};
  return VIZAR_OK;
}

int32_t trackerStart(InstanceRef ref, int32_t maxTargets) {
  return onInstance(ref, [&](TrackerInstance& t, ScopedLock&) { return t.start(maxTargets); });
}

int32_t trackerStop(InstanceRef ref) {
  return onInstance(ref, [](TrackerInstance& t, ScopedLock&) { return t.stop(); });
}

int32_t trackerAttachTarget(InstanceRef ref, int32_t targetId) {
  return onInstance(ref,
                    [&](TrackerInstance& t, ScopedLock&) { return t.attachTarget(targetId); });
}

int32_t trackerDetachTarget(InstanceRef ref, int32_t targetId) {
  return onInstance(ref,
                    [&](TrackerInstance& t, ScopedLock&) { return t.detachTarget(targetId); });
}

int32_t trackerReset(InstanceRef ref) {
  return onInstance(ref, [](TrackerInstance& t, ScopedLock&) { return t.reset(); });
}

int32_t trackerSetSearchMode(InstanceRef ref, int32_t mode) {
  return onInstance(ref, [&](TrackerInstance& t, ScopedLock&) { return t.setSearchMode(mode); });
}

int32_t trackerSetCameraParams(InstanceRef ref, const ::CameraParams* params) {
  // Both tests come before the lock and the handle.
  if (!params) return VIZAR_ERROR_NULL_POINTER;
  if (params->intrinsics) return VIZAR_ERROR_INVALID_ARGUMENT;
  return onInstance(ref,
                    [&](TrackerInstance& t, ScopedLock&) { return t.setCameraParams(params); });
}

int32_t trackerProcessFrame(InstanceRef ref, const uint8_t* image) {
  // Wraps a bare image in a frame. The stamp is drawn after the three tests, so a refused call
  // does not use one up.
  return onInstance(ref, [&](TrackerInstance& t, ScopedLock& lock) {
    if (!image) return VIZAR_ERROR_NULL_POINTER;
    if (!t.started) return VIZAR_ERROR_NOT_STARTED;
    if (t.busy != 0) return VIZAR_ERROR_BUSY;
    const ::TrackerFrame frame{0, 0, t.nextFrameStamp(), image};
    return t.processFrame(&lock, &frame);
  });
}

int32_t trackerProcessFrameEx(InstanceRef ref, const ::TrackerFrame* frame) {
  return onInstance(ref,
                    [&](TrackerInstance& t, ScopedLock& lock) { return t.processFrame(&lock, frame); });
}

int32_t trackerSubmitFrame(InstanceRef ref, const ::TrackerFrame* frame) {
  return onInstance(ref,
                    [&](TrackerInstance& t, ScopedLock& lock) { return t.submitFrame(&lock, frame); });
}

int32_t trackerRunJob(InstanceRef ref) {
  return onInstance(ref, [](TrackerInstance& t, ScopedLock& lock) { return t.runJob(&lock); });
}

int32_t trackerGetResults(InstanceRef ref, ::TrackerResult* out, int32_t max) {
  return onInstance(ref, [&](TrackerInstance& t, ScopedLock&) { return t.getResults(out, max); });
}

int32_t trackerGetResult(InstanceRef ref, ::TrackerResult* out, uint64_t* outTimestamp,
                         uint32_t targetId) {
  return onInstance(ref, [&](TrackerInstance& t, ScopedLock&) {
    return t.getResult(out, outTimestamp, targetId);
  });
}

// Works only on the default instance and only while it is stopped, since the count is meant for
// the next engine.
int32_t vizarTrackerSetRecognizerCount(int32_t count) {
  return onInstance(kDefaultInstance, [&](TrackerInstance& t, ScopedLock&) {
    if (t.started) return VIZAR_ERROR_RUNNING;
    // The unsigned cast covers both bounds in one test: -1 becomes 4294967295, which is above 1
    // and refused.
    if (static_cast<uint32_t>(count) > 1u) return VIZAR_ERROR_INVALID_ARGUMENT;
    t.recognizerCount = static_cast<uint32_t>(count);
    return VIZAR_OK;
  });
}

}  // namespace vizar
