#include "vizar/features/vocabulary_tree.h"

#include <cfloat>
#include <cstring>

#include "platform/crt_output.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/vector_distance.h"

namespace vizar {

VocabularyTreeNodeBase::~VocabularyTreeNodeBase() {
  child_ = nullptr;
  centroids_ = nullptr;
}

VocabularyTreeNode::~VocabularyTreeNode() = default;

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
  for (uint64_t s = 0; child_ && s < slots && s < childSlots_; ++s) {
    platform::crtPrintf("child_:%d = %d\n", static_cast<int>(s), child_[s]);
  }
  const uint64_t floats = dim_ > 0 ? slots * static_cast<uint64_t>(dim_) : 0;
  for (uint64_t i = 0; centroids_ && i < floats && i < centroidFloats_; ++i) {
    platform::crtPrintf("%f\n", static_cast<double>(centroids_[i]));
  }
}

VocabularyTree::~VocabularyTree() { clear(); }

void VocabularyTree::freeChildPool() {
  deleteCountedArray(childPool.base);
  childPool = TreePool<int32_t>{};
}

void VocabularyTree::freeCentroidPool() {
  deleteCountedArray(centroidPool.base);
  centroidPool = TreePool<float>{};
}

void VocabularyTree::clear() {
  deleteCountedArray(nodes);
  nodes = nullptr;
  deleteCountedArray(nodeWeights);
  nodeWeights = nullptr;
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

bool VocabularyTree::init(uint32_t nodeCount, uint32_t branchFactor, uint32_t depth, uint32_t dim,
                          uint64_t childPoolSize, uint64_t keypointPoolSize) {
  clear();
  uint64_t centroidFloats = 0;
  if (__builtin_mul_overflow(childPoolSize, static_cast<uint64_t>(dim), &centroidFloats)) {
    return false;
  }
  nodes = newCountedArray<VocabularyTreeNode>(nodeCount);
  int32_t* children = nodes ? allocZeroedArray<int32_t>(childPoolSize) : nullptr;
  float* centroids = children ? allocZeroedArray<float>(centroidFloats) : nullptr;
  Keypoint* keypoints = centroids ? newCountedArray<Keypoint>(keypointPoolSize) : nullptr;
  if (!keypoints) {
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
  const uint64_t floats = static_cast<uint64_t>(c) * static_cast<uint64_t>(dim);
  float* centroids = centroidPool.take(floats);
  if (!centroids) return false;
  node.centroids_ = centroids;
  node.centroidFloats_ = floats;
  return true;
}

bool VocabularyTree::setChildren(int32_t i, const int32_t* src, int32_t n) {
  if (n < 1) return true;
  if (i < 0 || static_cast<uint32_t>(i) >= number_of_node_ || !nodes || !src) return false;
  VocabularyTreeNode& node = nodes[i];
  if (!node.child_ || node.childSlots_ != static_cast<uint64_t>(n)) return false;
  std::memcpy(node.child_, src, static_cast<size_t>(n) * sizeof(int32_t));
  return true;
}

bool VocabularyTree::setCentroids(int32_t i, const float* src, int32_t n) {
  if (n < 1) return true;
  if (i < 0 || static_cast<uint32_t>(i) >= number_of_node_ || !nodes || !src) return false;
  VocabularyTreeNode& node = nodes[i];
  if (!node.centroids_ || node.centroidFloats_ != static_cast<uint64_t>(n) ||
      static_cast<int64_t>(node.nchild_) * node.dim_ != n) {
    return false;
  }
  std::memcpy(node.centroids_, src, static_cast<size_t>(n) * sizeof(float));
  return true;
}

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
      if (*count >= capacity) {
        ok = false;
        break;
      }
    }
  }
  freeCountedBlock(stack);
  return ok;
}

bool VocabularyTree::releaseChildPool() {
  for (uint32_t i = 0; nodes && i < number_of_node_; ++i) {
    nodes[i].child_ = nullptr;
    nodes[i].childSlots_ = 0;
  }
  freeChildPool();
  return true;
}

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

}  // namespace

bool readVocabularyNode(StreamReader* reader, VocabularyTreeNode* node, uint64_t* bytes) {
  if (!node) return false;
  uint32_t w[6];
  if (!readWords(reader, w, bytes)) return false;
  node->state_ = w[0];
  node->depth_ = w[1];
  std::memcpy(&node->dim_, &w[2], 4);
  std::memcpy(&node->nchild_, &w[3], 4);
  std::memcpy(&node->leafTag, &w[4], 4);
  std::memcpy(&node->leafKeypoint, &w[5], 4);
  return true;
}

bool writeVocabularyNode(StreamWriter* writer, const VocabularyTreeNode* node, uint64_t* bytes) {
  if (!node) return false;
  uint32_t w[6] = {node->state_, node->depth_};
  std::memcpy(&w[2], &node->dim_, 4);
  std::memcpy(&w[3], &node->nchild_, 4);
  std::memcpy(&w[4], &node->leafTag, 4);
  std::memcpy(&w[5], &node->leafKeypoint, 4);
  return writeWords(writer, w, bytes);
}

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
