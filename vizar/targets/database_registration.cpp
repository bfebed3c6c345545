// Registration, removal and information of recognition databases. The file
// is read on the caller's thread without a lock; only the registry insertion,
// the removal and the query take the library lock.
#include "vizar/features/recognition_database.h"
#include "vizar/targets/library_context.h"

namespace vizar {

int32_t LibraryContext::registerDatabase(uint32_t* outId, const ::ReadSource* source) {
  if (!outId) return VIZAR_ERROR_NULL_POINTER;
  *outId = kNoIdentifier;
  if (!source || !source->read) return VIZAR_ERROR_NULL_POINTER;
  RecognitionDatabase* database = hookNew<RecognitionDatabase>();
  if (!database) return VIZAR_ERROR_OUT_OF_MEMORY;
  StreamReader reader{0, {source->userData, source->read}};
  if (!readRecognitionDatabase(&reader, database)) {
    hookDelete(database);
    return reader.error ? VIZAR_ERROR_INVALID_DATA : VIZAR_ERROR_OUT_OF_MEMORY;
  }
  const int32_t status = addEntry(outId, database, EntryKind::Database);
  if (status != VIZAR_OK) hookDelete(database);
  return status;
}

int32_t LibraryContext::unregisterDatabase(int32_t databaseId) {
  if (databaseId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  mutex.lock();
  EntryList::Node* node = registry.find(static_cast<uint32_t>(databaseId));
  int32_t status = VIZAR_OK;
  if (!node) {
    status = VIZAR_ERROR_INVALID_ARGUMENT;
  } else if (node->entry->inFlight.load(std::memory_order_acquire) != 0) {
    status = VIZAR_ERROR_BUSY;
  } else if (node->entry->refCount != 0) {
    status = VIZAR_ERROR_ATTACHED;
  } else if (node->entry->kind != EntryKind::Database) {
    status = VIZAR_ERROR_INVALID_ARGUMENT;
  } else {
    RegistryEntry* entry = node->entry;
    registry.remove(node);
    hookDelete(static_cast<RecognitionDatabase*>(entry->object));
    hookDelete(entry);
  }
  mutex.unlock();
  return status;
}

int32_t LibraryContext::getDatabaseInfo(int32_t databaseId, uint32_t outInfo[2]) {
  // The identifier is checked before the pointer.
  if (databaseId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (!outInfo) return VIZAR_ERROR_NULL_POINTER;
  outInfo[0] = 0;
  outInfo[1] = 0;
  mutex.lock();
  EntryList::Node* node = registry.find(static_cast<uint32_t>(databaseId));
  int32_t status = VIZAR_OK;
  if (!node || node->entry->kind != EntryKind::Database) {
    status = VIZAR_ERROR_INVALID_ARGUMENT;
  } else {
    outInfo[0] = static_cast<uint32_t>(
        databaseModelCount(static_cast<const RecognitionDatabase*>(node->entry->object)));
  }
  mutex.unlock();
  return status;
}

}  // namespace vizar
