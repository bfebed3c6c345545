/*
 * Keeps the single library object and carries out registrations, lookups and removals on it.
 * libraryInit() installs the allocator hooks before it allocates anything, then sets up the
 * registry, the lock, the tracker manager and the detector; libraryTerm() takes these down,
 * detector first, and puts the default hooks back last. Targets are built with no lock held, and
 * the library lock is taken for the short steps that add, find, pin or remove an entry. A pinned
 * or in-flight entry refuses removal.
 */
#include "vizar/targets/library_context.h"

#include "vizar/targets/detector_context.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/tracker_manager.h"

namespace vizar {

namespace {

LibraryContext* g_library = nullptr;

constexpr ::CameraParams kDefaultCameraParams = {1280, 800, 0.9042110f, 0, nullptr};

void installDefaultHooks() {
  const AllocatorHooks defaults{nullptr, defaultAlloc, defaultFree};
  setAllocatorHooks(&defaults);
}

// Destroys the library object and goes back to the default hooks.
void dropLibrary() {
  // The object is freed while the hooks it was allocated through are still installed; restoring
  // the defaults first would hand its block to a different free function.
  g_library->mutex.destroy();
  hookDelete(g_library);
  g_library = nullptr;
  installDefaultHooks();
}

}  // namespace

LibraryContext* libraryContext() { return g_library; }

const ::CameraParams* getDefaultCameraParams() { return &kDefaultCameraParams; }

int32_t LibraryContext::init() {
  if (!mutex.create()) return VIZAR_ERROR_OUT_OF_MEMORY;
  ids.seed();
  return VIZAR_OK;
}

int32_t libraryInit(const AllocatorHooks* hooks) {
  if (g_library) return VIZAR_ERROR_ALREADY_INITIALIZED;
  AllocatorHooks chosen{nullptr, defaultAlloc, defaultFree};
  if (hooks) {
    if (!hooks->alloc || !hooks->free) return VIZAR_ERROR_INVALID_ARGUMENT;
    chosen = *hooks;
  }
  if (!setAllocatorHooks(&chosen)) return VIZAR_ERROR_INVALID_ARGUMENT;

  // Every failure below leaves the library uninitialised with the default
  // hooks back, whichever step it came from.
  g_library = hookNew<LibraryContext>();
  if (!g_library) {
    installDefaultHooks();
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  if (!g_library->registry.init() || g_library->init() != VIZAR_OK) {
    // No tracker manager or detector exists yet, so the object can be dropped without going
    // through libraryTerm().
    dropLibrary();
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  int32_t status = createTrackerManager(g_library);
  // A step that reports it was already initialised counts as done.
  if (status < 0 && status != VIZAR_ERROR_ALREADY_INITIALIZED) {
    // libraryTerm() accepts a detector that was never created, so it can unwind a start that got
    // only this far.
    libraryTerm();
    installDefaultHooks();
    return status;
  }
  status = createDetector(g_library);
  if (status < 0 && status != VIZAR_ERROR_ALREADY_INITIALIZED) {
    libraryTerm();
    installDefaultHooks();
    return status;
  }
  return VIZAR_OK;
}

int32_t libraryTerm() {
  if (!g_library) return VIZAR_ERROR_NOT_INITIALIZED;
  // The detector goes before the tracker manager, the reverse of their creation.
  int32_t status = destroyDetector();
  if (status < 0 && status != VIZAR_ERROR_NOT_INITIALIZED) return status;
  status = destroyTrackerManager();
  if (status < 0 && status != VIZAR_ERROR_NOT_INITIALIZED) return status;
  // Targets still registered stop the shutdown here, with the detector and the manager already
  // gone. Once they are unregistered a second call gets through, because both steps above accept
  // "not initialised".
  if (!g_library->isRegistryEmpty()) return VIZAR_ERROR_NOT_EMPTY;
  dropLibrary();
  return VIZAR_OK;
}

int32_t LibraryContext::addEntry(uint32_t* outId, void* object, EntryKind kind) {
  if (!outId) return VIZAR_ERROR_NULL_POINTER;
  *outId = kNoIdentifier;
  mutex.lock();
  RegistryEntry* entry = hookNew<RegistryEntry>();
  if (!entry) {
    mutex.unlock();
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  entry->kind = kind;
  entry->object = object;
  // The identifier is chosen with the registry at hand and under the same lock as the append, so
  // no other thread can add an entry between the two.
  ids.next(registry, &entry->id, &entry->sequence);
  if (!registry.append(entry)) {
    hookDelete(entry);
    mutex.unlock();
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  *outId = entry->id;
  mutex.unlock();
  return VIZAR_OK;
}

int32_t LibraryContext::removeEntry(int32_t id, EntryKind kind) {
  if (id < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  mutex.lock();
  EntryList::Node* node = registry.find(static_cast<uint32_t>(id));
  // A null node is refused here as well, so the lines below dereference it only when the status is
  // VIZAR_OK.
  int32_t status = removalRefusal(node);
  if (status == VIZAR_OK && node->entry->kind != kind) status = VIZAR_ERROR_INVALID_ARGUMENT;
  if (status == VIZAR_OK) {
    RegistryEntry* entry = node->entry;
    registry.remove(node);
    hookDelete(entry);
  }
  mutex.unlock();
  return status;
}

int32_t LibraryContext::pinEntry(int32_t id, RegistryEntry** entry) {
  if (!entry) return VIZAR_ERROR_NULL_POINTER;
  *entry = nullptr;
  if (id < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  mutex.lock();
  EntryList::Node* node = registry.find(static_cast<uint32_t>(id));
  if (node) {
    // The count is raised under the lock that removal also holds when it tests it, so the entry
    // cannot vanish between lookup and pin. Until unpinEntry() a removal is refused.
    ++node->entry->refCount;
    *entry = node->entry;
  }
  mutex.unlock();
  return node ? VIZAR_OK : VIZAR_ERROR_INVALID_ARGUMENT;
}

void LibraryContext::unpinEntry(RegistryEntry* entry) {
  if (!entry) return;
  mutex.lock();
  --entry->refCount;
  mutex.unlock();
}

int32_t LibraryContext::registerModelTarget(uint32_t* outId, const ::ReadSource* source) {
  return registerFromStream<TargetModel>(outId, source, EntryKind::ModelTarget,
                                         [](TargetModel* model, StreamReader* reader) { return model->load(reader); });
}

int32_t buildImageTarget(LibraryContext* library, ImageTargetModel** outModel, uint32_t* outId,
                         const uint8_t* image, int32_t width, int32_t height, int32_t roiX,
                         int32_t roiY, int32_t roiW, int32_t roiH, float physicalWidth) {
  if (outModel) *outModel = nullptr;
  if (!library) return VIZAR_ERROR_NOT_INITIALIZED;
  // The region size comes first, before any pointer is looked at.
  if (roiW < 160 || roiH < 160 || roiW > 2560 || roiH > 2560) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (!outId) return VIZAR_ERROR_NULL_POINTER;
  *outId = kNoIdentifier;
  if (!image || !outModel) return VIZAR_ERROR_NULL_POINTER;
  // 64-bit sums: a region near INT32_MAX must not wrap back inside.
  if (roiX < 0 || roiY < 0 || int64_t{roiX} + roiW > width || int64_t{roiY} + roiH > height) {
    // With width 640 and roiW 200, roiX 440 is the last accepted origin; 441 ends here.
    return VIZAR_ERROR_INVALID_ARGUMENT;
  }
  // Stated so that NaN fails too: it would pass "below or above" and give
  // NaN sizes and positions.
  if (!(physicalWidth >= 0.001f && physicalWidth <= 1000.0f)) return VIZAR_ERROR_INVALID_ARGUMENT;

  ImageTargetModel* model = hookNew<ImageTargetModel>();
  if (!model) return VIZAR_ERROR_OUT_OF_MEMORY;
  ImageTargetBuilder* builder = hookNew<ImageTargetBuilder>();
  if (!builder) {
    model->release();
    hookDelete(model);
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  const bool built = builder->build(model, image, width, height, roiX, roiY, roiW, roiH, physicalWidth);
  // The builder serves this one build and is freed before the result is tested, so neither outcome
  // leaks it.
  hookDelete(builder);
  if (!built) {
    model->release();
    hookDelete(model);
    return VIZAR_ERROR_TARGET_BUILD_FAILED;
  }
  *outModel = model;
  return VIZAR_OK;
}

int32_t LibraryContext::registerImageTarget(uint32_t* outId, const uint8_t* image, int32_t width,
                                            int32_t height, int32_t roiX, int32_t roiY,
                                            int32_t roiW, int32_t roiH, float physicalWidth) {
  ImageTargetModel* model = nullptr;
  const int32_t built =
      buildImageTarget(this, &model, outId, image, width, height, roiX, roiY, roiW, roiH, physicalWidth);
  // On failure buildImageTarget() has already freed its model, so nothing is left to free here.
  if (built != VIZAR_OK) return built;
  const int32_t status = addEntry(outId, model, EntryKind::ImageTarget);
  // The registry takes the model over only when the entry was added; otherwise it is still this
  // method's to destroy.
  if (status != VIZAR_OK) {
    model->release();
    hookDelete(model);
  }
  return status;
}

int32_t LibraryContext::unregisterTarget(int32_t targetId) {
  if (targetId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  mutex.lock();
  EntryList::Node* node = registry.find(static_cast<uint32_t>(targetId));
  int32_t status = removalRefusal(node);
  if (status != VIZAR_OK) {
    // Refused before the kind is looked at.
  } else if (node->entry->kind == EntryKind::ModelTarget) {
    RegistryEntry* entry = node->entry;
    registry.remove(node);
    // The entry has left the registry and the lock is still held, so no other thread can look up a
    // target that is being destroyed.
    hookDelete(static_cast<TargetModel*>(entry->object));
    hookDelete(entry);
  } else if (node->entry->kind == EntryKind::ImageTarget) {
    RegistryEntry* entry = node->entry;
    registry.remove(node);
    auto* image = static_cast<ImageTargetModel*>(entry->object);
    image->release();
    hookDelete(image);
    hookDelete(entry);
  } else {
    // The library's own entries share the registry, and their identifiers must not be removable
    // through this call.
    status = VIZAR_ERROR_INVALID_ARGUMENT;
  }
  mutex.unlock();
  return status;
}

int32_t LibraryContext::getTargetPhysicalSize(int32_t targetId, float outSize[2]) {
  if (!outSize) return VIZAR_ERROR_NULL_POINTER;
  // Cleared before the identifier is checked, so an unknown one leaves 0 x 0 and not the caller's
  // old values.
  outSize[0] = 0.0f;
  outSize[1] = 0.0f;
  if (targetId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  // Held until the sizes are copied out, so the target cannot be unregistered while it is being
  // read.
  mutex.lock();
  EntryList::Node* node = registry.find(static_cast<uint32_t>(targetId));
  int32_t status = VIZAR_OK;
  if (!node) {
    status = VIZAR_ERROR_INVALID_ARGUMENT;
  } else if (node->entry->kind == EntryKind::ModelTarget) {
    const ModelHeader& h = *static_cast<const TargetModel*>(node->entry->object)->header;
    const float width = h.physicalWidth_;
    // A height is derived from the pixel aspect: a model 400 wide and 300 high with width 0.4
    // gives 300 / 400 x 0.4 = 0.3. The casts come before the division so that the ratio keeps its
    // fraction.
    outSize[0] = width;
    outSize[1] =
        static_cast<float>(h.detModelHeight_) / static_cast<float>(h.detModelWidth_) * width;
  } else if (node->entry->kind == EntryKind::ImageTarget) {
    const auto* image = static_cast<const ImageTargetModel*>(node->entry->object);
    outSize[0] = image->physicalWidth;
    outSize[1] = image->physicalHeight;
  } else {
    status = VIZAR_ERROR_INVALID_ARGUMENT;
  }
  mutex.unlock();
  return status;
}

}  // namespace vizar
