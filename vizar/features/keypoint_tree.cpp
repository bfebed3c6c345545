/*
 * Holds a search tree whose nodes refer to children by index and to centroids by pointer. A node's
 * slots start empty and are filled with child indices and reference pairs; linkNodes then turns
 * each pair into a pointer into the store or the centroid table, and gives leaves their records.
 * nearestChild works on those pointers, so linking has to come before searching. Nodes own their
 * per-child arrays or borrow slices of the index's pools, but never own the centroids or records
 * they point to.
 */
#include "vizar/features/keypoint_tree.h"

#include <cfloat>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"
#include "vizar/core/vector_distance.h"
#include "vizar/features/database_entry_table.h"

namespace vizar {

// ---- KeypointTreeNode -------------------------------------------------------

KeypointTreeNode::~KeypointTreeNode() { release(); }

void KeypointTreeNode::release() {
  if (centroids) {
    // For a borrowed node this writes into the index's pool, so the pool must still exist when the
    // node is released.
    for (int32_t s = 0; s < childCount; ++s) centroids[s] = nullptr;
  }
  if (!borrowed) {
    releaseCountedBlocks(refFirst, refSecond, children, centroids);
  }
  refFirst = nullptr;
  refSecond = nullptr;
  children = nullptr;
  centroids = nullptr;
  leafRecord = nullptr;
  childCount = 0;
  borrowed = 0;
}

// -1 marks an empty slot. The zeroes from allocation would not do, because 0 is a real node index
// and a real reference.
void KeypointTreeNode::resetSlots() {
  for (int32_t s = 0; s < childCount; ++s) {
    refFirst[s] = -1;
    refSecond[s] = -1;
    children[s] = -1;
    centroids[s] = nullptr;
  }
}

bool KeypointTreeNode::init(int32_t c, int32_t dimension) {
  release();
  if (c < 0) return false;
  const uint64_t n = static_cast<uint64_t>(c);
  refFirst = allocZeroedArray<int32_t>(n);
  refSecond = allocZeroedArray<int32_t>(n);
  children = allocZeroedArray<int32_t>(n);
  centroids = allocZeroedArray<const float*>(n);
  // Arrays that were obtained stay in the node with childCount still 0, and the next release or
  // the destructor frees them.
  if (!refFirst || !refSecond || !children || !centroids) return false;
  childCount = c;
  dim = dimension;
  resetSlots();
  return true;
}

bool KeypointTreeNode::initBorrowed(int32_t c, int32_t dimension, int32_t* first, int32_t* second,
                                    int32_t* childSlice, const float** centroidSlice) {
  release();
  if (c < 0 || (c > 0 && (!first || !second || !childSlice || !centroidSlice))) return false;
  refFirst = first;
  refSecond = second;
  children = childSlice;
  centroids = centroidSlice;
  borrowed = 1;
  childCount = c;
  dim = dimension;
  resetSlots();
  return true;
}

bool KeypointTreeNode::setChildren(const int32_t* source, int32_t n) {
  if (!children || n != childCount || (n > 0 && !source)) return false;
  for (int32_t s = 0; s < n; ++s) children[s] = source[s];
  return true;
}

bool KeypointTreeNode::setCentroid(int32_t slot, const float* centroid) {
  if (!centroids || !slotInRange(slot)) return false;
  centroids[slot] = centroid;
  return true;
}

bool KeypointTreeNode::setRefs(int32_t slot, int32_t first, int32_t second) {
  if (!refFirst || !refSecond || !slotInRange(slot)) return false;
  // A slot counts as free only while both halves are -1, so a pair with one half set is kept as
  // well.
  if (refFirst[slot] == -1 && refSecond[slot] == -1) {
    refFirst[slot] = first;
    refSecond[slot] = second;
  }
  return true;
}

// Any second call after a record is set counts as a conflict, even with the same record. Running
// linkNodes again over linked leaves therefore fails here.
bool KeypointTreeNode::setLeafRecord(FeatureRecord* record) {
  if (!leafRecord) {
    leafRecord = record;
    return true;
  }
  type = kNodeError;
  return false;
}

const float* KeypointTreeNode::centroid(int32_t slot) const {
  return centroids && slotInRange(slot) ? centroids[slot] : nullptr;
}

bool KeypointTreeNode::refs(int32_t slot, int32_t* first, int32_t* second) const {
  if (!refFirst || !refSecond || !slotInRange(slot) || !first || !second) return false;
  *first = refFirst[slot];
  *second = refSecond[slot];
  return true;
}

bool KeypointTreeNode::nearestChild(const float* query, float* distance, int32_t* child, int32_t* slot) const {
  *child = -1;
  if (type == kNodeLeaf || type == kNodeError) return true;
  if (childCount < 1 || !centroids || !children) return false;
  float best = FLT_MAX;
  int32_t bestSlot = -1;
  for (int32_t s = 0; s < childCount; ++s) {
    if (!centroids[s]) continue;
    // Dividing by dim makes the result a mean: a squared sum of 1.0 over 4 floats gives 0.25.
    const float d = ssdF32Bounded(query, centroids[s], dim, &best) / static_cast<float>(dim);
    if (best > d) {
      best = d;
      bestSlot = s;
    }
  }
  // Reached without a slot when no centroid is set or no distance compares below FLT_MAX, as with
  // NaN. child is then -1, and distance and slot are not written.
  if (bestSlot < 0) return false;
  *distance = best;
  *child = children[bestSlot];
  *slot = bestSlot;
  return true;
}

// An internal node needs a centroid only in slots with both references set. A leaf must have a
// record and no per-child arrays at all, so one set up through init with children fails. Other
// types, kNodeError included, pass unchecked.
bool KeypointTreeNode::isValid() const {
  if (type == kNodeInternal) {
    if (!refFirst || !refSecond || !children || leafRecord) return false;
    for (int32_t s = 0; s < childCount; ++s) {
      if (refFirst[s] != -1 && refSecond[s] != -1 && !(centroids && centroids[s])) return false;
    }
    return true;
  }
  if (type == kNodeLeaf) return !refFirst && !refSecond && !children && !centroids && leafRecord;
  return true;
}

// ---- KeypointTreeIndex ------------------------------------------------------

KeypointTreeIndex::~KeypointTreeIndex() { release(); }

void KeypointTreeIndex::release() {
  releaseCountedBlocks(nodePtrs, nodeWeights);
  releaseCountedArray(modelVectors);
  nodeCount = 0;
  modelCount = 0;
  // Nodes still point into the store and the centroid table at this stage. That does no harm,
  // because releasing a node clears those pointers without reading through them.
  releaseHookObject(store);
  hasKeypointStore = 0;
  releaseHookObject(centroidTable);
  hasCentroidTable = 0;
  releaseHookObject(binaryIndex);
  // Borrowed nodes clear their slices on release, so the pools go last.
  releaseCountedArray(nodes);
  releaseCountedBlocks(refFirstPool, refSecondPool, childPool, centroidPool);
  poolSize = 0;
}

bool KeypointTreeIndex::setParents() {
  if (!nodes || nodeCount == 0) return true;
  for (uint32_t i = 0; i < nodeCount; ++i) {
    const KeypointTreeNode& node = nodes[i];
    if (!node.children) continue;
    for (int32_t s = 0; s < node.childCount; ++s) {
      const int32_t c = node.children[s];
      // Children come from a file: only indices of real nodes are followed.
      if (c >= 0 && static_cast<uint32_t>(c) < nodeCount) nodes[c].parent = static_cast<int32_t>(i);
    }
  }
  // Done after the loop, so that a child entry of 0 somewhere in the tree cannot leave the root
  // with a parent. For other nodes named twice, the parent with the highest index wins.
  nodes[0].parent = kNoneMarker;
  return true;
}

bool KeypointTreeIndex::linkSlot(KeypointTreeNode& node, int32_t slot) {
  const int32_t c = node.children[slot];
  if (c == -1) return true;
  int32_t first = -1, second = -1;
  if (!node.refs(slot, &first, &second)) return false;
  // A child without a full reference pair is left without a centroid. isValid accepts such a slot
  // and nearestChild skips it.
  if (first == -1 || second == -1) return true;
  if (c < 0 || static_cast<uint32_t>(c) >= nodeCount) return false;
  KeypointTreeNode& child = nodes[c];
  // The size of first picks the source: 42 means store record (42, second), while 1000002 means
  // row 2, item second of the centroid table. The child's type has to agree, as only internal
  // children take table rows.
  if (first < kCentroidRowBase) {
    if (child.type == kNodeInternal) return false;
    if (child.type == kNodeError) return true;
    FeatureRecord* rec = store->record(first, second);
    // The search reads dim floats of every centroid: a record of another
    // dimension would be read past its end.
    if (rec && rec->descriptor && rec->dim != node.dim) return false;
    // A missing record leaves the centroid null although the references are set, so the isValid
    // pass in linkNodes rejects the tree.
    if (!node.setCentroid(slot, rec ? rec->descriptor : nullptr)) return false;
    return child.setLeafRecord(rec);
  }
  if (child.type != kNodeInternal) return false;
  const float* centroid = centroidTable->at(first - kCentroidRowBase, second);
  if (centroid && centroidTable->dim != node.dim) return false;
  return node.setCentroid(slot, centroid);
}

bool KeypointTreeIndex::linkNodes() {
  if (!nodePtrs || !nodeWeights || !modelVectors || !store || !centroidTable) return false;
  if (nodeCount == 0) return true;
  if (!nodes) return false;
  for (uint32_t i = 0; i < nodeCount; ++i) {
    KeypointTreeNode& node = nodes[i];
    if (node.type != kNodeInternal || !node.children) continue;
    for (int32_t s = 0; s < node.childCount; ++s) {
      if (!linkSlot(node, s)) return false;
    }
  }
  // Needs a pass of its own: a leaf gets its record from its parent's slot, and the parent may
  // come later in the array. On failure the links made so far stay in place.
  for (uint32_t i = 0; i < nodeCount; ++i) {
    if (!nodes[i].isValid()) return false;
  }
  return true;
}

bool KeypointTreeIndex::buildBinaryIndex() {
  // The old index goes first, so a failed build does not leave it in use.
  releaseHookObject(binaryIndex);
  binaryIndex = hookNew<BinaryCodeIndex>();
  if (!binaryIndex) return false;
  if (!binaryIndex->build(store)) {
    releaseHookObject(binaryIndex);
    return false;
  }
  return true;
}

}  // namespace vizar
