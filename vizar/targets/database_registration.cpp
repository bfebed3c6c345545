// Registration, removal and information of recognition databases. The file
// is read on the caller's thread without a lock; only the registry insertion,
// the removal and the query take the library lock.
#include "vizar/features/recognition_database.h"
#include "vizar/targets/library_context.h"

namespace vizar {

int32_t LibraryContext::registerDatabase(uint32_t* outId, const ::ReadSource* source) {
  return registerFromStream<RecognitionDatabase>(
      outId, source, EntryKind::Database,
      [](RecognitionDatabase* database, StreamReader* reader) { return readRecognitionDatabase(reader, database); });
}

int32_t LibraryContext::unregisterDatabase(int32_t databaseId) {
  if (databaseId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  mutex.lock();
  EntryList::Node* node = registry.find(static_cast<uint32_t>(databaseId));
  int32_t status = removalRefusal(node);
  if (status == VIZAR_OK && node->entry->kind != EntryKind::Database) status = VIZAR_ERROR_INVALID_ARGUMENT;
  if (status == VIZAR_OK) {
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
