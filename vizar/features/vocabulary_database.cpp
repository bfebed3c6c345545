/*
 * Loads and saves a whole database as one stream of blocks, with a closing trailer that lets the
 * reader check how many bytes came before it. Both directions keep a running byte total across the
 * blocks, so the block order and the point where the total is taken must match on the two sides.
 * Failure travels in the stream's error flag: once it is set, the field helpers do nothing more.
 * The database owns its tree and entry table, and a read replaces both.
 */
#include "vizar/features/vocabulary_database.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/features/recognition_database.h"

namespace vizar {

VocabularyDatabase::~VocabularyDatabase() {
  hookDelete(tree);
  hookDelete(entryTable);
}

namespace {

// Success is judged by the error flag alone; bytes that arrived before a failure still count in
// the total.
bool readField(StreamReader* reader, void* value, uint64_t size, uint64_t* bytes) {
  if (reader->error) return false;
  *bytes += StreamReader::read(value, size, 1, reader);
  return reader->error == 0;
}

bool writeField(StreamWriter* writer, const void* value, uint64_t size, uint64_t* bytes) {
  if (writer->error) return false;
  *bytes += StreamWriter::write(value, size, 1, writer);
  return writer->error == 0;
}

template <typename Stream>
bool failStream(Stream* stream) {
  stream->error = 1;
  return false;
}

bool readPairs(StreamReader* reader, VocabularyDatabase* database, uint64_t* bytes) {
  database->pairs.clear();
  int32_t count = 0;
  if (!readField(reader, &count, sizeof count, bytes)) return false;
  if (count < 0) return failStream(reader);
  for (int32_t i = 0; i < count; ++i) {
    // A default pair is appended first and then filled in place, so memory grows by pairs that are
    // being read, not by the count the file claims.
    if (!pushBackChecked(database->pairs, VocabularyPair{})) return failStream(reader);
    if (!readField(reader, &database->pairs.back(), sizeof(VocabularyPair), bytes)) return false;
  }
  return true;
}

}  // namespace

bool readVocabularyDatabase(StreamReader* reader, VocabularyDatabase* database) {
  if (!reader || !database) return false;
  StreamReader::clearError(reader);
  uint64_t bytes = 0;
  uint32_t magic = 0;
  if (!readField(reader, &magic, sizeof magic, &bytes)) return false;
  if (magic != kVocabularyDatabaseMagic) return failStream(reader);

  database->headerWords[0] = 1;
  database->headerWords[1] = 2;
  if (!readField(reader, database->headerWords, sizeof database->headerWords, &bytes)) return false;
  if (!readPairs(reader, database, &bytes)) return false;

  // The new table is stored in the database before it is filled, so the destructor frees it even
  // when the parse below fails. The tree follows the same pattern.
  hookDelete(database->entryTable);
  database->entryTable = hookNew<DatabaseEntryTable>();
  if (!database->entryTable) return failStream(reader);
  if (!readEntryTable(reader, database->entryTable, kAnyEntryCount, &bytes)) return failStream(reader);

  hookDelete(database->tree);
  database->tree = hookNew<VocabularyTree>();
  if (!database->tree) return failStream(reader);
  // readVocabularyTree assigns its byte count instead of adding to it, so it needs a variable of
  // its own.
  uint64_t treeBytes = 0;
  if (!readVocabularyTree(reader, database->tree, &treeBytes)) return failStream(reader);
  bytes += treeBytes;

  // Taken before the trailer is read, because that read adds its own 4 bytes: with 1000 bytes
  // ahead, expected is 1000 while bytes ends at 1004. Only the low 32 bits are compared.
  const uint32_t expected = static_cast<uint32_t>(bytes);
  uint32_t trailer = 0;
  if (!readField(reader, &trailer, sizeof trailer, &bytes)) return false;
  if (trailer != expected) return failStream(reader);
  return true;
}

bool writeVocabularyDatabase(StreamWriter* writer, const VocabularyDatabase* database) {
  if (!writer || !database) return false;
  StreamWriter::clearError(writer);
  if (!database->tree || !database->entryTable) return failStream(writer);
  // The count is stored as an int32_t, and the reader rejects a negative one.
  if (database->pairs.size() > static_cast<size_t>(INT32_MAX)) return failStream(writer);
  uint64_t bytes = 0;
  // The results of these writes can be ignored: after a failure writeField writes nothing, and the
  // last line reports the flag.
  writeField(writer, &kVocabularyDatabaseMagic, sizeof kVocabularyDatabaseMagic, &bytes);
  writeField(writer, database->headerWords, sizeof database->headerWords, &bytes);
  const int32_t count = static_cast<int32_t>(database->pairs.size());
  writeField(writer, &count, sizeof count, &bytes);
  for (const VocabularyPair& pair : database->pairs) writeField(writer, &pair, sizeof pair, &bytes);
  if (!writeEntryTable(writer, database->entryTable, &bytes)) return failStream(writer);
  uint64_t treeBytes = 0;
  if (!writeVocabularyTree(writer, database->tree, &treeBytes)) return failStream(writer);
  bytes += treeBytes;
  const uint32_t trailer = static_cast<uint32_t>(bytes);
  writeField(writer, &trailer, sizeof trailer, &bytes);
  return writer->error == 0;
}

}  // namespace vizar
