/*
 * Validates a model blob and finds where each node's feature records start. Records lie back to
 * back in node order with no stored offsets, so an offset is the sum of the counts before it.
 * validateModel walks the nodes once, refusing bad values before they are used, and saves
 * checkpoints of that running sum along with the row slots the features read. Later lookups start
 * from a checkpoint or an attached full table and rely on the counts having passed validation.
 */
#include "grip/model_blob.h"

#include "grip/grip.h"

namespace grip {

// Splits k into a row and a column of the strip's 2W + 2 stride and accepts the columns where
// either half has cells. For W = 24 these are 0..22 and 25..47, so k = 73 (row 1, column 23) is
// refused. A window one pixel wide or high has no valid index at all.
bool cellIndexValid(uint32_t k, int32_t windowWidth, int32_t windowHeight) {
  const int64_t w = windowWidth;
  const int64_t stride = 2 * w + 2;
  const int64_t dr = k / stride;
  const int64_t dc = k % stride;
  const bool plain = dc <= w - 2;
  const bool tilted = dc >= w + 1 && dc <= 2 * w - 1;
  return (plain || tilted) && dr <= static_cast<int64_t>(windowHeight) - 2;
}

// Needs from <= index; when they are equal it returns fromOffset unchanged. The narrowing is
// lossless for a validated model, whose offsets stay below its 32-bit signed total size.
uint32_t CascadeModelView::featureOffsetFrom(int32_t from, uint32_t fromOffset, int32_t index) const {
  uint64_t offset = fromOffset;
  for (int32_t i = from; i < index; ++i) {
    offset += static_cast<uint64_t>(blob::kFeatureSize) * static_cast<uint32_t>(nodeFeatureTotal(node(i)));
  }
  return static_cast<uint32_t>(offset);
}

uint32_t CascadeModelView::featureOffsetAfter(int32_t from, uint32_t fromOffset, int32_t index) const {
  if (table_ != nullptr) return table_[index];
  // Rounds index down to its checkpoint. With 3000 nodes the shift is 2, so index 10 starts at
  // node 8 and adds the counts of nodes 8 and 9; a caller already at node 9 adds just that one.
  const int32_t k = index >> checkpointShift_;
  const int32_t start = k << checkpointShift_;
  if (start == index) return checkpoints_[k];
  return start >= from ? featureOffsetFrom(start, checkpoints_[k], index) : featureOffsetFrom(from, fromOffset, index);
}

// Validating into the same view again drops the table, so it has to be attached anew afterwards.
void CascadeModelView::attachOffsetTable(uint32_t* table) {
  uint32_t offset = checkpoints_[0];
  for (int32_t i = 0; i < nodeCount_; ++i) {
    table[i] = offset;
    offset += blob::kFeatureSize * static_cast<uint32_t>(nodeFeatureTotal(node(i)));
  }
  table_ = table;
}

namespace {

// Requiring child > parent also means that the last node has no valid child and the root cannot be
// one.
bool childValid(const uint8_t* node, uint32_t field, int32_t parent, int32_t nodeCount) {
  const int32_t child = loadI32(node + field);
  return child > parent && child < nodeCount;
}

// Checks the eight cell indices of each record and, when usedSlots is given, marks the slots they
// touch. Bits set before a refusal stay set.
bool featuresValid(const uint8_t* features, int64_t count, int32_t windowWidth, int32_t windowHeight,
                   uint64_t* usedSlots) {
  for (int64_t f = 0; f < count; ++f) {
    const uint8_t* cells = features + f * blob::kFeatureSize + blob::kFeatureCells;
    for (int c = 0; c < 8; ++c) {
      uint16_t k;
      std::memcpy(&k, cells + 2 * c, sizeof k);
      if (!cellIndexValid(k, windowWidth, windowHeight)) return false;
      if (usedSlots != nullptr) {
        // Cells begin one slot right of the window's base, hence the 1. For W = 24, k = 75 has
        // column 25 and gives slot 26, the first tilted cell, matching the numbering of the level
        // strip.
        const uint32_t slot = 1 + k % (2 * static_cast<uint32_t>(windowWidth) + 2);
        usedSlots[slot >> 6] |= uint64_t{1} << (slot & 63);
      }
    }
  }
  return true;
}

}  // namespace

int32_t validateModel(const void* model, CascadeModelView* out) {
  if (model == nullptr) return GRIP_ERROR_INVALID_MODEL;
  const uint8_t* base = static_cast<const uint8_t*>(model);
  if (std::memcmp(base + blob::kMagic, "HAND", 4) != 0) return GRIP_ERROR_INVALID_MODEL;
  const int64_t totalSize = loadI32(base + blob::kTotalSize);
  // The header, one node and the trailer must fit before any of them is read.
  if (totalSize < static_cast<int64_t>(blob::kNodes + blob::kNodeSize + blob::kTrailerSize)) {
    return GRIP_ERROR_INVALID_MODEL;
  }
  if (std::memcmp(base + blob::kTag, "ACT4", 4) != 0) return GRIP_ERROR_INVALID_MODEL;
  // The trailer repeats the total size. Its address depends on totalSize, so the minimum size
  // check has to come first.
  if (loadI32(base + totalSize - blob::kTrailerSize) != totalSize) return GRIP_ERROR_INVALID_MODEL;

  const int32_t windowWidth = loadI32(base + blob::kWindowWidth);
  const int32_t windowHeight = loadI32(base + blob::kWindowHeight);
  const int32_t nodeCount = loadI32(base + blob::kNodeCount);
  if (windowWidth < 1 || windowHeight < 1 || nodeCount < 1) return GRIP_ERROR_INVALID_MODEL;
  const int64_t featureEnd = totalSize - blob::kTrailerSize;
  // Computed in 64 bits because 128 bytes times a large node count overflows 32. The whole node
  // array must fit before the loop reads from it.
  int64_t offset = blob::kNodes + static_cast<int64_t>(blob::kNodeSize) * nodeCount;
  if (offset > featureEnd) return GRIP_ERROR_INVALID_MODEL;

  // The view is filled from here on while nodes are still being checked, so it may be used only
  // after a return of 0.
  out->base_ = base;
  out->totalSize_ = static_cast<int32_t>(totalSize);
  out->windowWidth_ = windowWidth;
  out->windowHeight_ = windowHeight;
  out->nodeCount_ = nodeCount;
  out->checkpointShift_ = 0;
  // Finds the smallest spacing that fits the checkpoint array: 1024 nodes give shift 0, 1025 give
  // 1.
  while ((static_cast<int64_t>(CascadeModelView::kCheckpoints) << out->checkpointShift_) < nodeCount) {
    ++out->checkpointShift_;
  }
  out->table_ = nullptr;
  // Tracking works up to W = 2047, where 2W + 2 is exactly 4096. Wider windows are still accepted,
  // without slot bits.
  out->slotsTracked_ = 2 * static_cast<int64_t>(windowWidth) + 2 <= CascadeModelView::kMaxTrackedSlots;
  for (uint64_t& bits : out->usedSlots_) bits = 0;
  uint64_t* usedSlots = out->slotsTracked_ ? out->usedSlots_ : nullptr;
  for (int32_t i = 0; i < nodeCount; ++i) {
    const uint8_t* node = base + blob::kNodes + static_cast<int64_t>(blob::kNodeSize) * i;
    const int32_t featureCount = loadI32(node + blob::kNodeFeatureCount);
    const int32_t splitCount = loadI32(node + blob::kNodeSplitCount);
    const int32_t childCount = loadI32(node + blob::kNodeChildCount);
    const int32_t calibrationCount = loadI32(node + blob::kNodeCalibrationCount);
    if (featureCount < 0 || splitCount < 0) return GRIP_ERROR_INVALID_MODEL;
    if (childCount < 0 || childCount > blob::kMaxChildren) return GRIP_ERROR_INVALID_MODEL;
    if (calibrationCount < 0 || calibrationCount > blob::kMaxCalibrationPoints) return GRIP_ERROR_INVALID_MODEL;
    // A split chooses between both children whatever childCount says; the
    // root is walked from even when it has no children.
    if (splitCount > 0 && (childCount > 0 || i == 0)) {
      if (!childValid(node, blob::kNodeChild0, i, nodeCount) || !childValid(node, blob::kNodeChild1, i, nodeCount)) {
        return GRIP_ERROR_INVALID_MODEL;
      }
    } else if (splitCount == 0) {
      // Without splits, just the children that childCount names are checked, so an unused child
      // field may hold anything.
      if (childCount > 0 && !childValid(node, blob::kNodeChild0, i, nodeCount)) return GRIP_ERROR_INVALID_MODEL;
      if (childCount > 1 && !childValid(node, blob::kNodeChild1, i, nodeCount)) return GRIP_ERROR_INVALID_MODEL;
    }
    const int64_t count = static_cast<int64_t>(featureCount) + splitCount;
    // Dividing the remaining bytes avoids multiplying an unchecked count: 100 bytes left hold 3
    // records, so 4 are refused. It also keeps offset <= featureEnd for the next node.
    if (count > (featureEnd - offset) / blob::kFeatureSize) return GRIP_ERROR_INVALID_MODEL;
    if (!featuresValid(base + offset, count, windowWidth, windowHeight, usedSlots)) return GRIP_ERROR_INVALID_MODEL;
    // True for nodes whose index is a multiple of the spacing; the offset saved is that of the
    // node's first feature, before its own records are added.
    if ((i & ((1 << out->checkpointShift_) - 1)) == 0) {
      out->checkpoints_[i >> out->checkpointShift_] = static_cast<uint32_t>(offset);
    }
    offset += count * blob::kFeatureSize;
  }
  return 0;
}

}  // namespace grip
