// The vocabulary tree: a self-contained form of the recognition database's
// search tree that keeps child ids, centroids (each node's child centroids
// back to back) and leaf keypoints in three pools of its own, with the node
// records that index into them.
#pragma once

#include <cstdint>

#include "vizar/core/byte_stream.h"
#include "vizar/features/bow_vector.h"
#include "vizar/features/keypoint.h"
#include "vizar/features/keypoint_tree.h"

namespace vizar {

// Node states.
inline constexpr uint32_t kVocabularyNodeInternal = 1;
inline constexpr uint32_t kVocabularyNodeLeaf = 2;
inline constexpr uint32_t kVocabularyNodeError = 3;  // a leaf given a second reference

// What the reader accepts. The node and model limits are those of the
// recognition database's search tree; the pools hold no more than such a
// tree can take: ten child slots per node, one centroid of dim_ floats per
// child slot and one keypoint per node.
inline constexpr uint32_t kVocabularyMaxDim = 128;
inline constexpr uint64_t kVocabularyMaxChildrenPerNode = 10;

// A node's shape and its slices of the tree's pools; the pools own the
// storage, so destroying a node only forgets its slices.
class VocabularyTreeNodeBase {
 public:
  VocabularyTreeNodeBase() = default;
  VocabularyTreeNodeBase(const VocabularyTreeNodeBase&) = delete;
  VocabularyTreeNodeBase& operator=(const VocabularyTreeNodeBase&) = delete;
  virtual ~VocabularyTreeNodeBase();

  uint32_t depth_ = 0;
  uint32_t state_ = 0;
  int32_t nchild_ = 0;
  int32_t dim_ = 0;
  int32_t* child_ = nullptr;  // slice of the child index pool
  uint64_t childSlots_ = 0;
  float* centroids_ = nullptr;  // slice of the centroid pool
  uint64_t centroidFloats_ = 0;
};

class VocabularyTreeNode : public VocabularyTreeNodeBase {
 public:
  VocabularyTreeNode() = default;
  ~VocabularyTreeNode() override;

  // The child whose centroid is nearest to query (dim_ floats) by mean
  // squared difference, the first of equal minima; its distance and slot go
  // to the outputs. -1, outputs untouched, for a leaf or error node, and -1
  // when no slot was chosen (no children, no slices).
  int32_t nearestChild(const float* query, float* distance, int32_t* slot) const;

  // Sets the leaf reference when none is set; otherwise marks the node an
  // error node and returns false.
  bool setLeafRef(int32_t first, int32_t second);
  void leafRef(int32_t* first, int32_t* second) const;

  void print() const;      // the four shape fields
  void printFull() const;  // and every child id and centroid float

  int32_t leafTag = -1;       // first number of a leaf's reference
  int32_t leafKeypoint = -1;  // index into the keypoint pool
};

// A pool handed out front to back.
template <typename T>
struct TreePool {
  uint64_t size = 0;
  uint64_t remaining = 0;
  T* base = nullptr;  // counted block
  T* cursor = nullptr;

  // n entries from the cursor, or null (nothing changes) when fewer remain.
  T* take(uint64_t n) {
    if (n > remaining) return nullptr;
    T* at = cursor;
    cursor += n;
    remaining -= n;
    return at;
  }
};

class VocabularyTree {
 public:
  VocabularyTree() = default;
  VocabularyTree(const VocabularyTree&) = delete;
  VocabularyTree& operator=(const VocabularyTree&) = delete;
  ~VocabularyTree();

  // Destroys and frees the nodes, the node weights, the model vectors and
  // the three pools; node and model counts 0.
  void clear();

  // clear(), then nodeCount constructed nodes, a zeroed child index pool of
  // childPoolSize entries, a zeroed centroid pool of dim x childPoolSize
  // floats and keypointPoolSize constructed keypoints. False (the tree
  // cleared) when a size overflows or an allocation fails.
  bool init(uint32_t nodeCount, uint32_t branchFactor, uint32_t depth, uint32_t dim,
            uint64_t childPoolSize, uint64_t keypointPoolSize);

  // Shapes node i and hands it c child slots and c x dim centroid floats.
  // False for an index outside the nodes, a node that already has slices,
  // negative sizes, or a pool without room (then the node keeps no slice of
  // that pool).
  bool setupNode(int32_t i, uint32_t state, int32_t c, uint32_t depth, int32_t dim);
  // Copies n child ids / n centroid floats into node i's slice, which must
  // hold exactly n entries (nchild_ x dim_ floats). True for n < 1.
  bool setChildren(int32_t i, const int32_t* src, int32_t n);
  bool setCentroids(int32_t i, const float* src, int32_t n);

  // The nodes below start, level by level from a stack, children in slot
  // order, into ids. False for a start outside the nodes, a capacity below
  // 1, a child id outside the nodes, a failed allocation of the stack, or
  // once the count reaches capacity.
  bool collectSubtree(int32_t start, int32_t* count, uint32_t* ids, int32_t capacity) const;

  // Every node forgets its slice of that pool, and the pool is freed.
  bool releaseChildPool();
  bool releaseCentroidPool();

  void printStructure() const;
  void print() const;  // the structure, then the pool sizes

  int32_t headerWord0 = 1;  // carried through the file
  int32_t headerWord1 = -1;
  uint32_t dist_type_ = 2;  // squared L2 per dimension
  uint32_t branch_factor_ = 10;
  uint32_t depth_ = 30;
  uint32_t dim_ = 0;
  float dscr_thresh_ = 0.0015f;
  uint32_t number_of_node_ = 0;
  uint32_t number_of_model_ = 0;
  VocabularyTreeNode* nodes = nullptr;  // counted array of number_of_node_
  float* nodeWeights = nullptr;         // counted array, one per node
  BowVector* modelVectors = nullptr;    // counted array of number_of_model_
  TreePool<int32_t> childPool;
  TreePool<float> centroidPool;
  TreePool<Keypoint> keypointPool;

 private:
  void freeChildPool();
  void freeCentroidPool();
};

// The tree block: header fields, pool sizes, node weights, node records,
// the three pools and the model vectors. *bytes gets the bytes moved. The
// reader checks every count against the limits above before it sizes
// anything, grows the large arrays only as their data arrives, range-checks
// child ids, leaf keypoints and vector ids, and on any failure sets the
// stream's error flag and leaves the tree cleared or partly built (clear()
// or the destructor frees it). The writer fails, with the flag set, when
// the tree lacks an array its counts announce or the sink refuses bytes.
bool readVocabularyTree(StreamReader* reader, VocabularyTree* tree, uint64_t* bytes);
bool writeVocabularyTree(StreamWriter* writer, const VocabularyTree* tree, uint64_t* bytes);

// One node record in file order: state_, depth_, dim_, nchild_, leafTag,
// leafKeypoint, six 32-bit words. *bytes gets 24. False when the stream
// fails (its error flag is then set).
bool readVocabularyNode(StreamReader* reader, VocabularyTreeNode* node, uint64_t* bytes);
bool writeVocabularyNode(StreamWriter* writer, const VocabularyTreeNode* node, uint64_t* bytes);

// One keypoint as six 32-bit words in field order.
bool readKeypointWords(StreamReader* reader, Keypoint* keypoint, uint64_t* bytes);
bool writeKeypointWords(StreamWriter* writer, const Keypoint* keypoint, uint64_t* bytes);

}  // namespace vizar
