// The recognition database file: a magic word, a 584-byte header, the entry
// list, the keypoint tree block with node weights, node records, model
// vectors, centroid table and model feature store, and a trailing count of
// the bytes before it. The reader is the library's widest door for outside
// bytes: every count is checked before it drives an allocation or a loop,
// arrays grow only as their data arrives, and the first failure ends the
// read with the stream's error flag set.
#pragma once

#include <cstdint>

#include "vizar/core/byte_stream.h"
#include "vizar/features/database_entry_table.h"
#include "vizar/features/keypoint_tree.h"

namespace vizar {

inline constexpr uint32_t kDatabaseMagic = 20;
inline constexpr uint64_t kDatabaseHeaderSize = 584;
inline constexpr uint64_t kDatabaseWrittenFormat = 6;
inline constexpr uint32_t kMaxNodeChildren = 10;
inline constexpr uint32_t kMaxDescriptorDim = 128;
inline constexpr int32_t kMaxRecordsPerModel = 128;
// Nodes below the root on any descent path; deeper trees are refused.
inline constexpr int32_t kMaxTreeDepth = 30;

class RecognitionDatabase {
 public:
  RecognitionDatabase() = default;
  RecognitionDatabase(const RecognitionDatabase&) = delete;
  RecognitionDatabase& operator=(const RecognitionDatabase&) = delete;
  virtual ~RecognitionDatabase();

  // Adopts both parts without owning them; false when either is already set.
  bool attach(KeypointTreeIndex* index, DatabaseEntryTable* table);
  // Destroys both parts unless they are borrowed; false when neither is set.
  bool release();

  uint64_t format = 0;
  uint8_t headerBytes[16] = {};
  uint8_t notOwned = 0;
  KeypointTreeIndex* treeIndex = nullptr;    // from hookNew unless notOwned
  DatabaseEntryTable* entryTable = nullptr;  // from hookNew unless notOwned
};

// The number of models of the database's feature store; 0 for a null
// database or one without its tree index or store.
int32_t databaseModelCount(const RecognitionDatabase* database);

// False, with the reader's error flag set, on any format error, short read
// or allocation failure; the database then holds what was built so far.
// A missing reader or database gives false with the flag untouched.
bool readRecognitionDatabase(StreamReader* reader, RecognitionDatabase* database);
// False when an argument is missing, the database lacks its tree index or
// entry table, or the sink refused bytes (its error flag is then set).
bool writeRecognitionDatabase(StreamWriter* writer, const RecognitionDatabase* database);

// The blocks of the file, each adding the bytes it moved to *bytes.
// expected is the header's entry count, which the list must repeat;
// kAnyEntryCount, for files whose header carries no count, takes any.
inline constexpr uint32_t kAnyEntryCount = 0xFFFFFFFFu;
bool readEntryTable(StreamReader* reader, DatabaseEntryTable* table, uint32_t expected, uint64_t* bytes);
// expectedModels is the header's entry count, which the feature store's
// model count must repeat; maxRows bounds the centroid table's rows.
bool readKeypointTreeIndex(StreamReader* reader, KeypointTreeIndex* index, uint32_t expectedModels,
                           uint64_t* bytes);
// One node record into a node with its own arrays. Child indices are checked
// against nodeCount, the size of the tree the node belongs to.
bool readKeypointTreeNodeOwned(StreamReader* reader, KeypointTreeNode* node, uint32_t nodeCount,
                               uint64_t* bytes);
// The cursors of the four child pools a tree's nodes take their slices from,
// and the pool entries left.
struct NodePoolCursors {
  int32_t* refFirst;
  int32_t* refSecond;
  int32_t* children;
  const float** centroids;
  int32_t room;
};
// One node record into the next slices of pools the caller made
// (KeypointTreeNode::initBorrowed); a child count above the room fails. The
// cursors advance and the room drops by the child count. The file reader
// itself grows its pools as the records arrive instead, since a pool size
// from the file must not size anything before the records are there.
bool readKeypointTreeNode(StreamReader* reader, KeypointTreeNode* node, NodePoolCursors* cursors,
                          uint32_t nodeCount, uint64_t* bytes);
// One stored record: its keypoint, dimension and window radius; a non-zero
// dimension reads 128 floats into slot, which the record then borrows. A
// descriptor the record owned is released first. False on a dimension above
// 128, a missing slot for one, or a short read.
bool readFeatureRecord(StreamReader* reader, FeatureRecord* record, uint64_t* bytes, float* slot);
bool readCentroidTable(StreamReader* reader, CentroidTable* table, uint32_t maxRows, uint64_t* bytes);
bool readModelFeatureStore(StreamReader* reader, ModelFeatureStore* store, uint32_t expectedModels,
                           uint64_t* bytes);

bool writeEntryTable(StreamWriter* writer, const DatabaseEntryTable* table, uint64_t* bytes);
bool writeKeypointTreeIndex(StreamWriter* writer, const KeypointTreeIndex* index, uint64_t* bytes);
bool writeKeypointTreeNode(StreamWriter* writer, const KeypointTreeNode* node, uint64_t* bytes);
bool writeCentroidTable(StreamWriter* writer, const CentroidTable* table, uint64_t* bytes);
bool writeModelFeatureStore(StreamWriter* writer, const ModelFeatureStore* store, uint64_t* bytes);
bool writeFeatureRecord(StreamWriter* writer, const FeatureRecord* record, uint64_t* bytes);

}  // namespace vizar
