// The one library object of libvizar: the library lock, the registry of
// everything the caller names by number and the identifier generator, with
// the initialisation and shutdown behind vizarInit and vizarTerm.
#pragma once

#include <cstdint>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/byte_stream.h"
#include "vizar/targets/counted_mutex.h"
#include "vizar/targets/target_registry.h"
#include "vizar/vizar.h"

namespace vizar {

class LibraryContext {
 public:
  LibraryContext() = default;
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;
  // Frees the list nodes and the sentinel, not the entries (by then none).
  virtual ~LibraryContext() { registry.destroy(); }

  // Creates the library lock and seeds the identifier generator.
  int32_t init();

  // An entry for an object built already: under the library lock, appended
  // with a fresh identifier in *outId (0xFFFFFFFF until then). The object
  // stays the caller's to destroy on failure.
  int32_t addEntry(uint32_t* outId, void* object, EntryKind kind);
  // Removes an entry of the given kind (not its object).
  int32_t removeEntry(int32_t id, EntryKind kind);
  bool isRegistryEmpty() const { return registry.empty(); }

  // Looks an entry up and holds a reference on it so that it cannot be
  // unregistered while the library lock is released; unpin drops it.
  int32_t pinEntry(int32_t id, RegistryEntry** entry);
  void unpinEntry(RegistryEntry* entry);

  int32_t registerModelTarget(uint32_t* outId, const ::ReadSource* source);
  int32_t unregisterTarget(int32_t targetId);
  int32_t getTargetPhysicalSize(int32_t targetId, float outSize[2]);
  // Builds an image target from a region of the caller's grey image (rows
  // packed) without a lock and registers it.
  int32_t registerImageTarget(uint32_t* outId, const uint8_t* image, int32_t width, int32_t height,
                              int32_t roiX, int32_t roiY, int32_t roiW, int32_t roiH,
                              float physicalWidth);

  // Recognition databases: read without a lock, then registered; the
  // information is {model count, 0}.
  int32_t registerDatabase(uint32_t* outId, const ::ReadSource* source);
  int32_t unregisterDatabase(int32_t databaseId);
  int32_t getDatabaseInfo(int32_t databaseId, uint32_t outInfo[2]);

  // Builds an Object from the caller's stream with load(object, reader),
  // without a lock, and registers it. A refused stream is INVALID_DATA when
  // the reader's flag is set, else OUT_OF_MEMORY; nothing stays registered.
  template <typename Object, typename Load>
  int32_t registerFromStream(uint32_t* outId, const ::ReadSource* source, EntryKind kind, Load load);

  CountedMutex mutex;
  EntryList registry;
  IdGenerator ids;
};

template <typename Object, typename Load>
int32_t LibraryContext::registerFromStream(uint32_t* outId, const ::ReadSource* source, EntryKind kind,
                                           Load load) {
  if (!outId) return VIZAR_ERROR_NULL_POINTER;
  *outId = kNoIdentifier;
  if (!source || !source->read) return VIZAR_ERROR_NULL_POINTER;
  Object* object = hookNew<Object>();
  if (!object) return VIZAR_ERROR_OUT_OF_MEMORY;
  // Parsing takes no lock, so several threads may register at once.
  StreamReader reader{0, {source->userData, source->read}};
  if (!load(object, &reader)) {
    hookDelete(object);
    return reader.error ? VIZAR_ERROR_INVALID_DATA : VIZAR_ERROR_OUT_OF_MEMORY;
  }
  const int32_t status = addEntry(outId, object, kind);
  if (status != VIZAR_OK) hookDelete(object);
  return status;
}

// Why a listed entry cannot be removed now: not listed, used by a queued
// job, or attached or pinned; VIZAR_OK when nothing holds it.
inline int32_t removalRefusal(const EntryList::Node* node) {
  if (!node) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (node->entry->inFlight.load(std::memory_order_acquire) != 0) return VIZAR_ERROR_BUSY;
  if (node->entry->refCount != 0) return VIZAR_ERROR_ATTACHED;
  return VIZAR_OK;
}

struct ImageTargetModel;

// The checks of an image-target registration and the build, under no lock:
// *outModel is the built model (null on failure), the caller's to register.
int32_t buildImageTarget(LibraryContext* library, ImageTargetModel** outModel, uint32_t* outId,
                         const uint8_t* image, int32_t width, int32_t height, int32_t roiX,
                         int32_t roiY, int32_t roiW, int32_t roiH, float physicalWidth);

// The library object, null while the library is not initialised.
LibraryContext* libraryContext();

// vizarInit and vizarTerm; hooks null selects the defaults.
int32_t libraryInit(const AllocatorHooks* hooks);
int32_t libraryTerm();

// The built-in camera: 1280 x 800, vertical field of view 0.9042110 rad.
const ::CameraParams* getDefaultCameraParams();

}  // namespace vizar
