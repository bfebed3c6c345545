// The search tree over the described keypoints of a recognition database's
// models: internal nodes hold one centroid per child, a query descends to the
// child with the nearest centroid, and each leaf stands for one model record.
#pragma once

#include <cstdint>

#include "vizar/features/binary_code_index.h"
#include "vizar/features/bow_vector.h"
#include "vizar/features/centroid_table.h"
#include "vizar/features/keypoint.h"
#include "vizar/features/model_feature_store.h"

namespace vizar {

// Centroid references from this value up name a centroid table row
// (first - kCentroidRowBase) and item; below it, a store record.
inline constexpr int32_t kCentroidRowBase = 1000000;

// Largest trees and model counts an index holds.
inline constexpr uint32_t kMaxTreeNodes = 2560000;
inline constexpr uint32_t kMaxTreeModels = 10000;

inline constexpr uint32_t kNodeInternal = 1;
inline constexpr uint32_t kNodeLeaf = 2;
inline constexpr uint32_t kNodeError = 3;  // a leaf given a second record

class KeypointTreeNode {
 public:
  KeypointTreeNode() = default;
  KeypointTreeNode(const KeypointTreeNode&) = delete;
  KeypointTreeNode& operator=(const KeypointTreeNode&) = delete;
  virtual ~KeypointTreeNode();

  void release();
  // Four owned per-child arrays of c entries, references and children -1.
  bool init(int32_t c, int32_t dimension);
  // The same over slices of c entries of the index's pools.
  bool initBorrowed(int32_t c, int32_t dimension, int32_t* first, int32_t* second, int32_t* childSlice,
                    const float** centroidSlice);
  bool setChildren(const int32_t* source, int32_t n);
  bool setCentroid(int32_t slot, const float* centroid);
  // A slot that already holds a reference keeps it (still true).
  bool setRefs(int32_t slot, int32_t first, int32_t second);
  // False, and the node turned into kNodeError, when it already has one.
  bool setLeafRecord(FeatureRecord* record);
  const float* centroid(int32_t slot) const;
  bool refs(int32_t slot, int32_t* first, int32_t* second) const;
  // The child whose centroid has the smallest mean squared distance to the
  // dim floats of query; the first of equal minima wins. A leaf gives true
  // with child -1 and the other outputs untouched.
  bool nearestChild(const float* query, float* distance, int32_t* child, int32_t* slot) const;
  bool isValid() const;

  uint32_t type = 0;
  uint32_t nodeWord = 0xFFFFFFFFu;  // second word of the node's file record
  int32_t parent = -1;
  int32_t* refFirst = nullptr;
  int32_t* refSecond = nullptr;
  int32_t dim = 0;
  int32_t childCount = 0;
  int32_t* children = nullptr;
  const float** centroids = nullptr;  // into the store or the centroid table
  FeatureRecord* leafRecord = nullptr;  // into the store
  uint8_t borrowed = 0;

 private:
  bool slotInRange(int32_t slot) const { return slot >= 0 && slot < childCount; }
  void resetSlots();
};

class KeypointTreeIndex {
 public:
  KeypointTreeIndex() = default;
  KeypointTreeIndex(const KeypointTreeIndex&) = delete;
  KeypointTreeIndex& operator=(const KeypointTreeIndex&) = delete;
  ~KeypointTreeIndex();

  void release();
  bool setParents();
  // Points every internal node's centroids at store records (children that
  // are leaves, which take the record) or centroid table items (internal
  // children), then validates every node.
  bool linkNodes();
  bool buildBinaryIndex();

  uint32_t word0 = 1;
  uint32_t word1 = 0;
  uint32_t hasKeypointStore = 0;
  uint32_t hasCentroidTable = 0;
  uint32_t distType = 2;  // squared L2 per dimension
  uint32_t branchFactor = 10;
  uint32_t depth = 30;
  float descriptorThreshold = 0.0015f;
  uint32_t nodeCount = 0;   // at most kMaxTreeNodes
  uint32_t modelCount = 0;  // at most kMaxTreeModels
  KeypointTreeNode* nodes = nullptr;          // counted array; node 0 is the root
  KeypointTreeNode** nodePtrs = nullptr;      // counted block
  float* nodeWeights = nullptr;               // counted block
  BowVector* modelVectors = nullptr;          // counted array
  int32_t* refFirstPool = nullptr;            // counted blocks of poolSize entries
  int32_t* refSecondPool = nullptr;
  int32_t* childPool = nullptr;
  const float** centroidPool = nullptr;
  uint32_t poolSize = 0;
  ModelFeatureStore* store = nullptr;         // from hookNew
  CentroidTable* centroidTable = nullptr;     // from hookNew
  BinaryCodeIndex* binaryIndex = nullptr;     // from hookNew

 private:
  bool linkSlot(KeypointTreeNode& node, int32_t slot);
};

}  // namespace vizar
