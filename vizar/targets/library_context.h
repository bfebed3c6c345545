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

  // Recognition databases: read without a lock, then registered; the
  // information is {model count, 0}.
  int32_t registerDatabase(uint32_t* outId, const ::ReadSource* source);
  int32_t unregisterDatabase(int32_t databaseId);
  int32_t getDatabaseInfo(int32_t databaseId, uint32_t outInfo[2]);

  CountedMutex mutex;
  EntryList registry;
  IdGenerator ids;
};

// The library object, null while the library is not initialised.
LibraryContext* libraryContext();

// vizarInit and vizarTerm; hooks null selects the defaults.
int32_t libraryInit(const AllocatorHooks* hooks);
int32_t libraryTerm();

// The built-in camera: 1280 x 800, vertical field of view 0.9042110 rad.
const ::CameraParams* getDefaultCameraParams();

}  // namespace vizar
