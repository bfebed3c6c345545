/*
 * Stores a tree of centroids in flat arrays, finds the child nearest to a query and moves the tree
 * to and from a stream. The tree owns the arrays and pools, while a node merely points at its
 * slices of the child and centroid pools, so no slice may be used after its pool is freed. A tree
 * is built either by init, setupNode and then the two slice setters, or by readVocabularyTree,
 * which loads the pools and hands out slices in node order. The writer emits the same field order,
 * so a layout change must touch both sides.
 */
#include "vizar/features/vocabulary_tree.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <type_traits>

#include "platform/crt_output.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/vector_distance.h"
#include "vizar/features/stream_fields.h"

namespace vizar {

// The pointers are dropped without a delete because the memory belongs to the tree's pools.
VocabularyTreeNodeBase::~VocabularyTreeNodeBase() {
  child_ = nullptr;
  centroids_ = nullptr;
}

VocabularyTreeNode::~VocabularyTreeNode() = default;

// Returns the child's node id, not its slot, or -1 when there is nothing to search; distance and
// slot are then left untouched. The distance is divided by dim_, so a sum of 256 over 128
// dimensions is reported as 2.0.
int32_t VocabularyTreeNode::nearestChild(const float* query, float* distance, int32_t* slot) const {
  if (state_ == kVocabularyNodeLeaf || state_ == kVocabularyNodeError) return -1;
  if (!query || !child_ || !centroids_ || nchild_ <= 0 || dim_ <= 0) return -1;
  // The slices always hold nchild_ ids and nchild_ x dim_ floats when the
  // shape is unchanged; never read past them when it is not.
  const uint64_t slots = static_cast<uint64_t>(nchild_);
  if (childSlots_ < slots || centroidFloats_ < slots * static_cast<uint64_t>(dim_)) return -1;
  float best = FLT_MAX;
  int32_t bestSlot = -1;
  for (int32_t s = 0; s < nchild_; ++s) {
    const float d =
        ssdF32Bounded(query, centroids_ + static_cast<ptrdiff_t>(s) * dim_, dim_, &best) /
        static_cast<float>(dim_);
    // The strict comparison lets the lowest slot win a tie and never picks a NaN distance. If no
    // slot passes, bestSlot stays -1.
    if (d < best) {
      best = d;
      bestSlot = s;
    }
  }
  if (bestSlot < 0) return -1;
  *distance = best;
  *slot = bestSlot;
  return child_[bestSlot];
}

// A leaf takes one reference only. A second call keeps the first pair but marks the node as an
// error, after which nearestChild refuses to search it and matchByVocabulary skips it.
bool VocabularyTreeNode::setLeafRef(int32_t first, int32_t second) {
  if (leafTag == -1 && leafKeypoint == -1) {
    leafTag = first;
    leafKeypoint = second;
    return true;
  }
  state_ = kVocabularyNodeError;
  return false;
}

void VocabularyTreeNode::leafRef(int32_t* first, int32_t* second) const {
  *first = leafTag;
  *second = leafKeypoint;
}

void VocabularyTreeNode::print() const {
  platform::crtPrintf("depth_ = %d\n", static_cast<int>(depth_));
  platform::crtPrintf("state_ = %d\n", static_cast<int>(state_));
  platform::crtPrintf("nchild_ = %d\n", nchild_);
  platform::crtPrintf("dim_ = %d\n", dim_);
}

void VocabularyTreeNode::printFull() const {
  print();
  if (nchild_ <= 0) return;
  const uint64_t slots = static_cast<uint64_t>(nchild_);
  // Both loops stop at the shape or at the recorded slice length, whichever is smaller, so a node
  // whose shape was changed after setup cannot make them read past its slice.
  for (uint64_t s = 0; child_ && s < slots && s < childSlots_; ++s) {
    platform::crtPrintf("child_:%d = %d\n", static_cast<int>(s), child_[s]);
  }
  const uint64_t floats = dim_ > 0 ? slots * static_cast<uint64_t>(dim_) : 0;
  for (uint64_t i = 0; centroids_ && i < floats && i < centroidFloats_; ++i) {
    platform::crtPrintf("%f\n", static_cast<double>(centroids_[i]));
  }
}

VocabularyTree::~VocabularyTree() { clear(); }

// Leaves the nodes' child_ pointers as they are, so a caller must first delete the nodes, as clear
// does, or null the pointers, as releaseChildPool does. The same holds for the centroid pool.
void VocabularyTree::freeChildPool() {
  deleteCountedArray(childPool.base);
  childPool = TreePool<int32_t>{};
}

void VocabularyTree::freeCentroidPool() {
  deleteCountedArray(centroidPool.base);
  centroidPool = TreePool<float>{};
}

// Can be called repeatedly, since each pointer is nulled once its block is freed. Scalar settings
// such as dim_, depth_ and dist_type_ keep their old values; only the node and model counts go to
// zero along with their arrays.
void VocabularyTree::clear() {
  deleteCountedArray(nodes);
  nodes = nullptr;
  deleteCountedArray(nodeWeights);
  nodeWeights = nullptr;
  deleteCountedArray(modelVectors);
  modelVectors = nullptr;
  number_of_node_ = 0;
  number_of_model_ = 0;
  freeChildPool();
  freeCentroidPool();
  deleteCountedArray(keypointPool.base);
  keypointPool = TreePool<Keypoint>{};
}

namespace {

template <typename T>
void startPool(TreePool<T>* pool, T* block, uint64_t n) {
  pool->size = n;
  pool->remaining = n;
  pool->base = block;
  pool->cursor = block;
}

}  // namespace

// Discards the old contents, then reserves dim floats for each child slot: 10 slots at dim 128
// take 1280 floats. The nodes start without slices, and nodeWeights stays null.
bool VocabularyTree::init(uint32_t nodeCount, uint32_t branchFactor, uint32_t depth, uint32_t dim,
                          uint64_t childPoolSize, uint64_t keypointPoolSize) {
  clear();
  uint64_t centroidFloats = 0;
  if (__builtin_mul_overflow(childPoolSize, static_cast<uint64_t>(dim), &centroidFloats)) {
    return false;
  }
  nodes = newCountedArray<VocabularyTreeNode>(nodeCount);
  // Each allocation is tried only if the one before it succeeded, so testing the last pointer
  // covers all four.
  int32_t* children = nodes ? allocZeroedArray<int32_t>(childPoolSize) : nullptr;
  float* centroids = children ? allocZeroedArray<float>(centroidFloats) : nullptr;
  Keypoint* keypoints = centroids ? newCountedArray<Keypoint>(keypointPoolSize) : nullptr;
  if (!keypoints) {
    // These two blocks are not in a pool yet, so clear would not free them.
    deleteCountedArray(centroids);
    deleteCountedArray(children);
    clear();
    return false;
  }
  startPool(&childPool, children, childPoolSize);
  startPool(&centroidPool, centroids, centroidFloats);
  startPool(&keypointPool, keypoints, keypointPoolSize);
  branch_factor_ = branchFactor;
  depth_ = depth;
  dim_ = dim;
  number_of_node_ = nodeCount;
  return true;
}

// Sets a node's shape and gives it the next slices of both pools. Slices come out in call order
// and are not handed back one by one, so a node that already has one is refused. A node with no
// children takes nothing and can be set up again.
bool VocabularyTree::setupNode(int32_t i, uint32_t state, int32_t c, uint32_t depth, int32_t dim) {
  if (i < 0 || static_cast<uint32_t>(i) >= number_of_node_ || !nodes || c < 0 || dim < 0) {
    return false;
  }
  VocabularyTreeNode& node = nodes[i];
  if (node.child_ || node.centroids_) return false;
  node.state_ = state;
  node.nchild_ = c;
  node.depth_ = depth;
  node.dim_ = dim;
  if (c == 0) return true;
  int32_t* ids = childPool.take(static_cast<uint64_t>(c));
  if (!ids) return false;
  node.child_ = ids;
  node.childSlots_ = static_cast<uint64_t>(c);
  // Both factors are non-negative 32-bit values, so the 64-bit product cannot overflow.
  const uint64_t floats = static_cast<uint64_t>(c) * static_cast<uint64_t>(dim);
  float* centroids = centroidPool.take(floats);
  if (!centroids) return false;
  node.centroids_ = centroids;
  node.centroidFloats_ = floats;
  return true;
}

// The count must equal the slice length set by setupNode; a partial update is refused. An n below
// 1 succeeds without looking at the other arguments. The ids are not checked here, which is why
// collectSubtree and the descents check each one before use.
bool VocabularyTree::setChildren(int32_t i, const int32_t* src, int32_t n) {
  if (n < 1) return true;
  if (i < 0 || static_cast<uint32_t>(i) >= number_of_node_ || !nodes || !src) return false;
  VocabularyTreeNode& node = nodes[i];
  if (!node.child_ || node.childSlots_ != static_cast<uint64_t>(n)) return false;
  std::memcpy(node.child_, src, static_cast<size_t>(n) * sizeof(int32_t));
  return true;
}

// Here n counts floats, not children: a node with 3 children at dim 128 needs exactly 384.
bool VocabularyTree::setCentroids(int32_t i, const float* src, int32_t n) {
  if (n < 1) return true;
  if (i < 0 || static_cast<uint32_t>(i) >= number_of_node_ || !nodes || !src) return false;
  VocabularyTreeNode& node = nodes[i];
  // The slice length and the current shape are tested separately, because nchild_ or dim_ may have
  // changed since the slice was taken. The product is formed in 64 bits.
  if (!node.centroids_ || node.centroidFloats_ != static_cast<uint64_t>(n) ||
      static_cast<int64_t>(node.nchild_) * node.dim_ != n) {
    return false;
  }
  std::memcpy(node.centroids_, src, static_cast<size_t>(n) * sizeof(float));
  return true;
}

// Lists the nodes below start, without start itself. A node's children are output together, then
// the last one pushed is expanded first: if 0 has {1, 2}, 1 has {4} and 2 has {3}, the result is
// 1, 2, 3, 4. On failure, count still tells how many ids were written.
bool VocabularyTree::collectSubtree(int32_t start, int32_t* count, uint32_t* ids,
                                    int32_t capacity) const {
  if (!count) return false;
  *count = 0;
  if (capacity < 1 || !ids || start < 0 || static_cast<uint32_t>(start) >= number_of_node_ ||
      !nodes) {
    return false;
  }
  // Every node but the start is pushed when it is output, so the stack never
  // holds more than capacity + 1 ids.
  int32_t* stack = allocZeroedArray<int32_t>(static_cast<uint64_t>(capacity) + 1);
  if (!stack) return false;
  int32_t top = 0;
  stack[top++] = start;
  bool ok = true;
  while (ok && top > 0) {
    const VocabularyTreeNode& node = nodes[stack[--top]];
    if (node.state_ != kVocabularyNodeInternal || !node.child_) continue;
    for (int32_t s = 0; s < node.nchild_ && static_cast<uint64_t>(s) < node.childSlots_; ++s) {
      const int32_t child = node.child_[s];
      if (child < 0 || static_cast<uint32_t>(child) >= number_of_node_) {
        ok = false;
        break;
      }
      ids[(*count)++] = static_cast<uint32_t>(child);
      stack[top++] = child;
      // Filling the last place counts as failure, so capacity must exceed the number of
      // descendants: 4 of them need a capacity of 5. This limit also ends the walk on a cyclic
      // tree.
      if (*count >= capacity) {
        ok = false;
        break;
      }
    }
  }
  freeCountedBlock(stack);
  return ok;
}

// The nodes let go of their slices before the pool is freed, so no pointer into it remains.
// nchild_ keeps its value, but nearestChild now returns -1 for every node.
bool VocabularyTree::releaseChildPool() {
  for (uint32_t i = 0; nodes && i < number_of_node_; ++i) {
    nodes[i].child_ = nullptr;
    nodes[i].childSlots_ = 0;
  }
  freeChildPool();
  return true;
}

// Works like releaseChildPool. Searches stop, but collectSubtree still works because it needs only
// the child ids.
bool VocabularyTree::releaseCentroidPool() {
  for (uint32_t i = 0; nodes && i < number_of_node_; ++i) {
    nodes[i].centroids_ = nullptr;
    nodes[i].centroidFloats_ = 0;
  }
  freeCentroidPool();
  return true;
}

void VocabularyTree::printStructure() const {
  platform::crtPuts("[PRINT GVT STRUCTURE]");
  platform::crtPrintf("dist_type_        = %d\n", static_cast<int>(dist_type_));
  platform::crtPrintf("branch_factor_    = %d\n", static_cast<int>(branch_factor_));
  platform::crtPrintf("depth_            = %d\n", static_cast<int>(depth_));
  platform::crtPrintf("dim_              = %d\n", static_cast<int>(dim_));
  platform::crtPrintf("dscr_thresh_      = %f\n", static_cast<double>(dscr_thresh_));
  platform::crtPrintf("number_of_node_   = %d\n", static_cast<int>(number_of_node_));
  platform::crtPrintf("number_of_model_  = %d\n", static_cast<int>(number_of_model_));
  platform::crtPuts("[PRINT GVT STRUCTURE END]");
}

void VocabularyTree::print() const {
  printStructure();
  platform::crtPuts("[PRINT GVT POOL]");
  platform::crtPrintf("child_index_pool_size_ = %zu\n", static_cast<size_t>(childPool.size));
  platform::crtPrintf("centroid_pool_size_    = %zu\n", static_cast<size_t>(centroidPool.size));
  // The runtime reads %Zu as %zu; the portable spelling prints the same.
  platform::crtPrintf("keypoint_pool_size     = %zu\n", static_cast<size_t>(keypointPool.size));
  platform::crtPuts("[PRINT GVT POOL END]");
}

namespace {

// Moves one record of six 4-byte words, so success means exactly 24 bytes and a clear flag. The
// byte count is reported for a short read as well, but stays untouched when the reader is missing.
bool readWords(StreamReader* reader, void* words, uint64_t* bytes) {
  if (!reader) return false;
  const uint64_t got = StreamReader::read(words, 4, 6, reader);
  if (bytes) *bytes = got;
  return got == 24 && !reader->error;
}

bool writeWords(StreamWriter* writer, const void* words, uint64_t* bytes) {
  if (!writer) return false;
  const uint64_t put = StreamWriter::write(words, 4, 6, writer);
  if (bytes) *bytes = put;
  return put == 24 && !writer->error;
}

// A node record as it lies in the file.
struct NodeWords {
  // In order: state, depth, dim, child count, leaf tag and leaf keypoint. With no pointers or
  // padding, a whole array of these can be read straight from the stream.
  uint32_t w[6];
};

void decodeNode(const NodeWords& r, VocabularyTreeNode* node) {
  node->state_ = r.w[0];
  node->depth_ = r.w[1];
  // Copying the bits keeps the sign of these fields: a stored 0xFFFFFFFF becomes -1, the mark for
  // an unset leaf reference.
  std::memcpy(&node->dim_, &r.w[2], 4);
  std::memcpy(&node->nchild_, &r.w[3], 4);
  std::memcpy(&node->leafTag, &r.w[4], 4);
  std::memcpy(&node->leafKeypoint, &r.w[5], 4);
}

// The slices are not stored; the reader finds them again from the child counts and the node order.
NodeWords encodeNode(const VocabularyTreeNode& node) {
  NodeWords r{{node.state_, node.depth_}};
  std::memcpy(&r.w[2], &node.dim_, 4);
  std::memcpy(&r.w[3], &node.nchild_, 4);
  std::memcpy(&r.w[4], &node.leafTag, 4);
  std::memcpy(&r.w[5], &node.leafKeypoint, 4);
  return r;
}


// Elements of a large array arrive in reads of at most this many bytes
// before the block first grows.
constexpr uint64_t kFirstChunkBytes = 64 * 1024;

// Reads total elements into a counted block of exactly total elements. The
// block starts small and doubles as the data arrives, so a count that the
// stream cannot back never sizes an allocation far beyond the bytes that
// were really there. Null on a short read or a failed allocation (the flag
// is then set).
template <typename T>
T* readGrowing(ReadFields& in, uint64_t total) {
  // Elements are moved with memcpy and the blocks freed without running destructors, so the type
  // must permit both.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  // For floats the first block holds 16384 elements, so a total of 50000 grows through 16384,
  // 32768 and 50000. Capping each step at the total makes the final block exact.
  uint64_t capacity = std::min(total, std::max<uint64_t>(kFirstChunkBytes / sizeof(T), 1));
  T* block = static_cast<T*>(allocCountedBlockRaw(capacity, sizeof(T)));
  if (!block) {
    in.fail();
    return nullptr;
  }
  uint64_t size = 0;
  while (size < total) {
    if (size == capacity) {
      const uint64_t next = std::min(capacity * 2, total);
      T* grown = static_cast<T*>(allocCountedBlockRaw(next, sizeof(T)));
      if (!grown) {
        freeCountedBlock(block);
        in.fail();
        return nullptr;
      }
      std::memcpy(grown, block, size * sizeof(T));
      freeCountedBlock(block);
      block = grown;
      capacity = next;
    }
    const uint64_t n = std::min(capacity - size, total - size);
    if (!in.read(block + size, sizeof(T), n)) {
      freeCountedBlock(block);
      return nullptr;
    }
    size += n;
  }
  return block;
}

// The file's counts wait here until the matching arrays exist, so a half-read tree never claims
// nodes or models it does not have.
struct TreeCounts {
  uint32_t nodes;
  uint32_t models;
  uint64_t childPool;
  uint64_t centroidPool;
  uint64_t keypointPool;
};

// The scalar fields go straight into the tree, so a header that is rejected has already changed
// them.
bool readTreeHeader(ReadFields& in, VocabularyTree* tree, TreeCounts* counts) {
  if (!in.scalar(&tree->headerWord0) || !in.scalar(&tree->headerWord1) || !in.scalar(&tree->dist_type_) ||
      !in.scalar(&tree->branch_factor_) || !in.scalar(&tree->depth_) || !in.scalar(&tree->dim_) ||
      !in.scalar(&tree->dscr_thresh_) || !in.scalar(&counts->nodes) || !in.scalar(&counts->models) ||
      !in.scalar(&counts->childPool) || !in.scalar(&counts->centroidPool) ||
      !in.scalar(&counts->keypointPool)) {
    return false;
  }
  // Every size is checked before it sizes anything; the products cannot
  // overflow once the node count and dim are bounded.
  if (counts->nodes > kMaxTreeNodes || counts->models > kMaxTreeModels || tree->dim_ > kVocabularyMaxDim) {
    return in.fail();
  }
  // The pools are tied to the node count and to each other: 20 child slots at dim 128 allow at
  // most 2560 centroid floats. With no nodes, all three pools must be empty.
  if (counts->childPool > kVocabularyMaxChildrenPerNode * counts->nodes ||
      counts->centroidPool > counts->childPool * tree->dim_ || counts->keypointPool > counts->nodes) {
    return in.fail();
  }
  return true;
}

// The node records, checked before any node takes a slice: a node with
// children searches centroids of the tree's dim (queries hold no more), and
// a leaf's keypoint lies in the keypoint pool.
bool readNodes(ReadFields& in, VocabularyTree* tree, const TreeCounts& counts) {
  const uint64_t n = counts.nodes;
  tree->nodeWeights = readGrowing<float>(in, n);
  if (!tree->nodeWeights) return false;
  if (!weightsUsable(tree->nodeWeights, n)) return in.fail();
  NodeWords* records = readGrowing<NodeWords>(in, n);
  if (!records) return false;
  tree->nodes = newCountedArray<VocabularyTreeNode>(n);
  if (!tree->nodes) {
    freeCountedBlock(records);
    return in.fail();
  }
  tree->number_of_node_ = counts.nodes;
  bool valid = true;
  for (uint64_t i = 0; i < n && valid; ++i) {
    VocabularyTreeNode& node = tree->nodes[i];
    decodeNode(records[i], &node);
    // A childless node may carry any dim, since it is never searched. For the keypoint, -1 is the
    // only negative value accepted.
    valid = node.nchild_ >= 0 && (node.nchild_ == 0 || node.dim_ == static_cast<int32_t>(tree->dim_)) &&
            (node.leafKeypoint == -1 ||
             (node.leafKeypoint >= 0 && static_cast<uint64_t>(node.leafKeypoint) < counts.keypointPool));
  }
  freeCountedBlock(records);
  return valid || in.fail();
}

// Each node with children takes the next slices of the two pools, in node
// order; every child id must name a node.
bool sliceNodes(ReadFields& in, VocabularyTree* tree) {
  for (uint32_t i = 0; i < tree->number_of_node_; ++i) {
    VocabularyTreeNode& node = tree->nodes[i];
    if (node.nchild_ == 0) continue;
    const uint64_t c = static_cast<uint64_t>(node.nchild_);
    const uint64_t floats = c * static_cast<uint64_t>(node.dim_);
    int32_t* ids = tree->childPool.take(c);
    // Floats are taken only once the ids were granted, so one null test covers both pools. A pool
    // larger than the nodes need is accepted.
    float* centroids = ids ? tree->centroidPool.take(floats) : nullptr;
    if (!centroids) return in.fail();
    node.child_ = ids;
    node.childSlots_ = c;
    node.centroids_ = centroids;
    node.centroidFloats_ = floats;
    for (uint64_t s = 0; s < c; ++s) {
      if (ids[s] < 0 || static_cast<uint32_t>(ids[s]) >= tree->number_of_node_) return in.fail();
    }
  }
  return true;
}

// Must run after readNodes, because the entry reader is given the tree's node count.
bool readModelVectors(ReadFields& in, VocabularyTree* tree, uint32_t models) {
  if (models == 0) return true;
  tree->modelVectors = newCountedArray<BowVector>(models);
  if (!tree->modelVectors) return in.fail();
  tree->number_of_model_ = models;
  return readModelVectorEntries(in, tree->modelVectors, models, tree->number_of_node_);
}

// Follows the file order exactly. Each block goes to the tree as soon as it is complete, so the
// tree frees it if a later step fails. The child ids must be loaded before sliceNodes, which
// checks them while handing out slices.
bool readTreeBlock(ReadFields& in, VocabularyTree* tree) {
  TreeCounts counts{};
  if (!readTreeHeader(in, tree, &counts)) return false;
  // An empty tree has no weights or records to read, and its nodes and nodeWeights stay null; the
  // pool reads still run, with totals of zero.
  if (counts.nodes != 0 && !readNodes(in, tree, counts)) return false;
  int32_t* children = readGrowing<int32_t>(in, counts.childPool);
  if (!children) return false;
  startPool(&tree->childPool, children, counts.childPool);
  float* centroids = readGrowing<float>(in, counts.centroidPool);
  if (!centroids) return false;
  startPool(&tree->centroidPool, centroids, counts.centroidPool);
  if (!sliceNodes(in, tree)) return false;
  Keypoint* keypoints = readGrowing<Keypoint>(in, counts.keypointPool);
  if (!keypoints) return false;
  startPool(&tree->keypointPool, keypoints, counts.keypointPool);
  return readModelVectors(in, tree, counts.models);
}

// Missing arrays are caught before the first byte goes out. Write failures are not tested one by
// one but collected by out.ok() at the end.
bool writeTreeBlock(WriteFields& out, const VocabularyTree* tree) {
  const uint32_t n = tree->number_of_node_;
  const uint32_t models = tree->number_of_model_;
  if ((n > 0 && (!tree->nodes || !tree->nodeWeights)) || (models > 0 && !tree->modelVectors) ||
      (tree->childPool.size > 0 && !tree->childPool.base) ||
      (tree->centroidPool.size > 0 && !tree->centroidPool.base) ||
      (tree->keypointPool.size > 0 && !tree->keypointPool.base)) {
    return out.fail();
  }
  out.put(tree->headerWord0);
  out.put(tree->headerWord1);
  out.put(tree->dist_type_);
  out.put(tree->branch_factor_);
  out.put(tree->depth_);
  out.put(tree->dim_);
  out.put(tree->dscr_thresh_);
  out.put(n);
  out.put(models);
  out.put(tree->childPool.size);
  out.put(tree->centroidPool.size);
  out.put(tree->keypointPool.size);
  out.write(tree->nodeWeights, sizeof(float), n);
  for (uint32_t i = 0; i < n; ++i) {
    const NodeWords r = encodeNode(tree->nodes[i]);
    out.write(r.w, sizeof(uint32_t), 6);
  }
  out.write(tree->childPool.base, sizeof(int32_t), tree->childPool.size);
  out.write(tree->centroidPool.base, sizeof(float), tree->centroidPool.size);
  out.write(tree->keypointPool.base, sizeof(Keypoint), tree->keypointPool.size);
  for (uint32_t m = 0; m < models; ++m) {
    const BowVector& v = tree->modelVectors[m];
    // This check comes in mid-stream, so a model vector without its arrays fails after earlier
    // blocks were already written.
    if (v.n > 0 && (!v.ids || !v.weights)) return out.fail();
    out.put(v.n);
    if (v.n > 0) {
      out.write(v.ids, sizeof(int32_t), static_cast<uint64_t>(v.n));
      out.write(v.weights, sizeof(float), static_cast<uint64_t>(v.n));
    }
  }
  return out.ok();
}

}  // namespace

// The old tree is gone even if the read fails, and whatever was loaded by then stays in the tree
// until its next clear. The byte count is assigned on failure too, so a caller with a running
// total must add it.
bool readVocabularyTree(StreamReader* reader, VocabularyTree* tree, uint64_t* bytes) {
  if (!reader || !tree) return false;
  tree->clear();
  ReadFields in(reader);
  const bool ok = readTreeBlock(in, tree);
  if (bytes) *bytes = in.bytes();
  return ok;
}

bool writeVocabularyTree(StreamWriter* writer, const VocabularyTree* tree, uint64_t* bytes) {
  if (!writer || !tree) return false;
  WriteFields out(writer);
  const bool ok = writeTreeBlock(out, tree);
  if (bytes) *bytes = out.bytes();
  return ok;
}

// Decodes only after all 24 bytes arrived, so a failed read leaves the node unchanged. Nothing is
// checked against a tree here, and the node's slices are not touched.
bool readVocabularyNode(StreamReader* reader, VocabularyTreeNode* node, uint64_t* bytes) {
  if (!node) return false;
  NodeWords r;
  if (!readWords(reader, r.w, bytes)) return false;
  decodeNode(r, node);
  return true;
}

bool writeVocabularyNode(StreamWriter* writer, const VocabularyTreeNode* node, uint64_t* bytes) {
  if (!node) return false;
  const NodeWords r = encodeNode(*node);
  return writeWords(writer, r.w, bytes);
}

// Fields are assigned one by one from the six floats, in the order writeKeypointWords stores them;
// the two lists must stay in step.
bool readKeypointWords(StreamReader* reader, Keypoint* keypoint, uint64_t* bytes) {
  if (!keypoint) return false;
  float f[6];
  if (!readWords(reader, f, bytes)) return false;
  keypoint->m_srcX = f[0];
  keypoint->m_srcY = f[1];
  keypoint->m_scl = f[2];
  keypoint->m_ori = f[3];
  keypoint->m_center_ori = f[4];
  keypoint->m_center_offset = f[5];
  return true;
}

bool writeKeypointWords(StreamWriter* writer, const Keypoint* keypoint, uint64_t* bytes) {
  if (!keypoint) return false;
  const float f[6] = {keypoint->m_srcX, keypoint->m_srcY,       keypoint->m_scl,
                      keypoint->m_ori,  keypoint->m_center_ori, keypoint->m_center_offset};
  return writeWords(writer, f, bytes);
}

}  // namespace vizar
