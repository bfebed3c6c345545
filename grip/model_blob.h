// The hand model blob: a header, 128-byte tree nodes and the 32-byte
// rectangle-pair features of all nodes, little-endian, in one block the caller
// owns. The detector never writes into the blob: every address is derived from
// the blob's base and its counts on each call, so the addresses a blob may
// carry from elsewhere are never followed and a shared blob is never raced on.
#pragma once

#include <cstdint>
#include <cstring>

namespace grip {

// Byte offsets and sizes of the blob layout.
namespace blob {
inline constexpr uint32_t kMagic = 0x00;
inline constexpr uint32_t kTotalSize = 0x04;
inline constexpr uint32_t kTag = 0x08;
inline constexpr uint32_t kFixedUp = 0x10;
inline constexpr uint32_t kModelHeader = 0x20;
inline constexpr uint32_t kWindowWidth = 0x24;
inline constexpr uint32_t kWindowHeight = 0x28;
inline constexpr uint32_t kNodeCount = 0x30;
inline constexpr uint32_t kNodesAddress = 0x40;
inline constexpr uint32_t kNodes = 0x48;
inline constexpr uint32_t kTrailerSize = 4;

inline constexpr uint32_t kNodeSize = 128;
inline constexpr uint32_t kNodeFeatures = 0x00;
inline constexpr uint32_t kNodeSplitFeatures = 0x08;
inline constexpr uint32_t kNodeLabel = 0x14;
inline constexpr uint32_t kNodeValue = 0x18;
inline constexpr uint32_t kNodeChildCount = 0x24;
inline constexpr uint32_t kNodeChild0 = 0x28;
inline constexpr uint32_t kNodeChild1 = 0x2C;
inline constexpr uint32_t kNodeFeatureCount = 0x30;
inline constexpr uint32_t kNodeBias = 0x34;
inline constexpr uint32_t kNodeSplitCount = 0x38;
inline constexpr uint32_t kNodeSplitBias = 0x3C;
inline constexpr uint32_t kNodeCalibrationCount = 0x40;
inline constexpr uint32_t kNodeCalibrationX = 0x44;
inline constexpr uint32_t kNodeCalibrationY = 0x58;
inline constexpr uint32_t kNodeRestart = 0x7C;

inline constexpr uint32_t kFeatureSize = 32;
inline constexpr uint32_t kFeatureCells = 0x00;
inline constexpr uint32_t kFeatureWeight = 0x10;
inline constexpr uint32_t kFeatureThreshold = 0x14;
inline constexpr uint32_t kFeatureVote = 0x18;
inline constexpr uint32_t kFeatureRejectThreshold = 0x1C;

inline constexpr int32_t kMaxCalibrationPoints = 5;
inline constexpr int32_t kMaxChildren = 2;
}  // namespace blob

// Unaligned little-endian loads: the blob may sit at any address.
inline int32_t loadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float loadF32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A validated blob. Node i's features begin at featureOffset(i) bytes from
// the base, its split features right after them.
class CascadeModelView {
 public:
  // Offsets kept in the view itself: of every node for models of up to this
  // many nodes, of every 2^k-th node (the fewest that fit) for larger ones.
  static constexpr int32_t kCheckpoints = 1024;

  const uint8_t* base() const { return base_; }
  int32_t totalSize() const { return totalSize_; }
  int32_t windowWidth() const { return windowWidth_; }
  int32_t windowHeight() const { return windowHeight_; }
  int32_t nodeCount() const { return nodeCount_; }

  const uint8_t* node(int32_t index) const {
    return base_ + blob::kNodes + static_cast<uint64_t>(blob::kNodeSize) * static_cast<uint32_t>(index);
  }
  // Byte offset of the first feature of node `index`. With a full offset
  // table, or a model of at most kCheckpoints nodes, one load; otherwise the
  // counts of fewer than nodeCount / kCheckpoints + 1 nodes are summed, from
  // the nearest checkpoint or from node `from` (<= index, starting at
  // `fromOffset`), whichever lies closer.
  uint32_t featureOffsetAfter(int32_t from, uint32_t fromOffset, int32_t index) const;
  uint32_t featureOffset(int32_t index) const { return featureOffsetAfter(0, checkpoints_[0], index); }
  // Sums the counts of nodes from .. index - 1 onto fromOffset.
  uint32_t featureOffsetFrom(int32_t from, uint32_t fromOffset, int32_t index) const;

  // Whether a model needs more than the view's own checkpoints for one-load
  // lookups, and the u32 entries such a table has.
  bool wantsOffsetTable() const { return nodeCount_ > kCheckpoints; }
  // Writes every node's offset into `table` (nodeCount entries, caller's
  // memory that outlives the view's use) and looks offsets up there.
  void attachOffsetTable(uint32_t* table);

  // Row slots of the cells (relative to a window's anchor) that the model's
  // features read, for windows of up to kMaxTrackedSlots / 2 - 1 pixels.
  static constexpr int32_t kMaxTrackedSlots = 4096;
  bool slotsTracked() const { return slotsTracked_; }
  const uint64_t* usedSlots() const { return usedSlots_; }

 private:
  friend int32_t validateModel(const void* model, CascadeModelView* out);

  const uint8_t* base_ = nullptr;
  int32_t totalSize_ = 0;
  int32_t windowWidth_ = 0;
  int32_t windowHeight_ = 0;
  int32_t nodeCount_ = 0;
  int32_t checkpointShift_ = 0;  // checkpoint k is node k << checkpointShift_
  uint32_t checkpoints_[kCheckpoints] = {};
  const uint32_t* table_ = nullptr;
  bool slotsTracked_ = false;
  uint64_t usedSlots_[kMaxTrackedSlots / 64] = {};
};

inline int32_t nodeFeatureTotal(const uint8_t* node) {
  return loadI32(node + blob::kNodeFeatureCount) + loadI32(node + blob::kNodeSplitCount);
}

// Checks the blob completely and fills the view. Returns 0 or the model
// status code. Beyond the tags and the size trailer it refuses: a totalSize
// too small for the header, one node and the trailer; nodeCount < 1; windows
// narrower or lower than one pixel; negative feature counts; feature records
// that run into the trailer; more than two children; child indices that do
// not lie after their parent and below nodeCount (children lie later in the
// array, so no walk can loop); calibration counts outside 0..5; and cell
// indices that leave the window. That totalSize bytes are readable stays the
// caller's promise.
int32_t validateModel(const void* model, CascadeModelView* out);

// Whether cell index k addresses a plain or tilted cell inside a W x H window.
bool cellIndexValid(uint32_t k, int32_t windowWidth, int32_t windowHeight);

}  // namespace grip
