// The second recognition database file kind, which carries a vocabulary tree
// in place of the keypoint tree index: magic 30, two header words, a list of
// word pairs, the entry list, the tree block and a trailing count of the
// bytes before it.
#pragma once

#include <cstdint>

#include "vizar/core/byte_stream.h"
#include "vizar/core/hook_allocator.h"
#include "vizar/features/database_entry_table.h"
#include "vizar/features/vocabulary_tree.h"

namespace vizar {

inline constexpr uint32_t kVocabularyDatabaseMagic = 30;

struct VocabularyPair {
  uint32_t first = 0xFFFFFFFFu;
  uint32_t second = 0xFFFFFFFFu;
};
static_assert(sizeof(VocabularyPair) == 8);

class VocabularyDatabase {
 public:
  VocabularyDatabase() = default;
  VocabularyDatabase(const VocabularyDatabase&) = delete;
  VocabularyDatabase& operator=(const VocabularyDatabase&) = delete;
  ~VocabularyDatabase();

  uint32_t headerWords[2] = {1, 2};
  // The pairs live in one growable array rather than a block each, so a
  // pair count from a file only grows it as the pairs arrive.
  HookVector<VocabularyPair> pairs;
  VocabularyTree* tree = nullptr;            // from hookNew
  DatabaseEntryTable* entryTable = nullptr;  // from hookNew
};

// False for a missing reader or database (flag untouched); otherwise false,
// with the reader's error flag set, on any format error, short read or
// allocation failure, the database keeping what was built so far.
bool readVocabularyDatabase(StreamReader* reader, VocabularyDatabase* database);
// False, with the writer's error flag set, when the database lacks its tree
// or entry table or the sink refused bytes; false for missing arguments.
bool writeVocabularyDatabase(StreamWriter* writer, const VocabularyDatabase* database);

}  // namespace vizar
