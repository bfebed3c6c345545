/*
 * Converts the recognition database between its binary form and memory: a magic word, a fixed
 * header, the entry list, the tree with its optional centroid table and feature store, and a
 * trailing byte count. Each block has one internal reader and one internal writer working on a
 * shared field stream; the whole-file functions call them in file order, and the exported block
 * functions wrap them one at a time. Readers treat stored counts as claims, bounding them and
 * growing arrays as data arrives. Checks across blocks come last, once the trailer has matched. A
 * reader and its writer must keep the same field order.
 */
#include "vizar/features/recognition_database.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/crt_math.h"
#include "platform/crt_output.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/stream_fields.h"

namespace vizar {

namespace {

// Allocation sites named by the out-of-memory message.
constexpr int kSiteRefFirstPool = 1340;
constexpr int kSiteRefSecondPool = 1343;
constexpr int kSiteChildPool = 1346;
constexpr int kSiteCentroidPool = 1349;
constexpr int kSiteDescriptorPool = 1153;
constexpr int kSiteRecordPool = 1156;
// Passed where an allocation failure should fail the read without printing a line.
constexpr int kNoMessage = 0;

void reportOutOfMemory(int site) {
  if (site != kNoMessage) platform::crtPrintf("OUT_OF_MEMORY at %d\n", site);
}

bool isFinite(float v) { return !platform::crtIsNanf(v) && !platform::crtIsInff(v); }

// The database reader's fields also report allocation failures by site.
class FieldReader : public ReadFields {
 public:
  using ReadFields::ReadFields;
  // Hands back the result of fail(), so a caller can report and leave in one return statement.
  // With kNoMessage only the print is dropped; the read still fails.
  bool outOfMemory(int site) {
    reportOutOfMemory(site);
    return fail();
  }
};

// Arrays this small arrive in one read call; larger ones grow by doubling
// as their data arrives, so a short file cannot reserve what its counts
// claim.
constexpr uint64_t kFirstChunkBytes = 64 * 1024;

// A counted block of plain elements that grows as data arrives and never
// beyond the total the file announced, so it ends exactly that long.
template <typename T>
class GrowingArray {
  // Growth moves elements with memcpy and reads fill them as raw bytes, so no constructor or
  // destructor of T would ever run.
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  // A copy would own the same items_, and both destructors would free it.
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { freeCountedBlock(items_); }

  // Room for `more` elements past the current size; size + more <= total.
  bool reserveFor(uint64_t more, uint64_t total) {
    // The growth path below is skipped while the block has room, so pointers into it stay valid
    // only until a call that exceeds the capacity.
    if (size_ + more <= capacity_) return true;
    // The first block holds 65536 / sizeof(T) elements, which is 16384 for int32_t; later blocks
    // double.
    uint64_t next = capacity_ ? capacity_ * 2 : std::max<uint64_t>(kFirstChunkBytes / sizeof(T), 1);
    // A run longer than the doubled size wins, and the total caps both. For 40000 int32_t values
    // reserved as they come, the capacities are 16384, 32768 and then min(65536, 40000) = 40000,
    // which leaves no slack at the end.
    next = std::min(std::max(next, size_ + more), total);
    T* grown = static_cast<T*>(allocCountedBlockRaw(next, sizeof(T)));
    // The old block is untouched at this point, so after a failure the array still owns its data
    // and the destructor frees it.
    if (!grown) return false;
    // On the first growth items_ is null, which memcpy must not be given even for zero bytes.
    if (size_) std::memcpy(grown, items_, size_ * sizeof(T));
    freeCountedBlock(items_);
    items_ = grown;
    capacity_ = next;
    return true;
  }
  // Reads `count` elements, one call per run of free capacity.
  bool readAll(FieldReader& in, uint64_t count, int site) {
    while (size_ < count) {
      // Asking for one element is enough, because reserveFor doubles and the read below then fills
      // all the free capacity. A count of 40000 int32_t values takes three reads, of 16384, 16384
      // and 7232 elements. A count of zero reads nothing and leaves data() null.
      if (!reserveFor(1, count)) return in.outOfMemory(site);
      const uint64_t n = std::min(capacity_ - size_, count - size_);
      if (!in.read(items_ + size_, sizeof(T), n)) return false;
      size_ += n;
    }
    return true;
  }
  // Reads `n` elements in one call; the room must have been reserved.
  bool readRun(FieldReader& in, uint64_t n) {
    if (!in.read(items_ + size_, sizeof(T), n)) return false;
    size_ += n;
    return true;
  }
  // Does no bounds check: a successful reserveFor(1, total) has to come first.
  void push(const T& value) { items_[size_++] = value; }
  // Counts n elements written in place past the size; the room must have
  // been reserved.
  void grow(uint64_t n) { size_ += n; }

  T* data() const { return items_; }
  uint64_t size() const { return size_; }
  // Hands over the block; it is exactly size() long once size() reached
  // the total given to reserveFor.
  T* take() {
    // The members are cleared so that the destructor does not free a block that now belongs to the
    // caller. An array that never reserved anything gives null.
    T* items = items_;
    items_ = nullptr;
    size_ = capacity_ = 0;
    return items;
  }

 private:
  T* items_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

// ---- Entry list ---------------------------------------------------------

bool readEntries(FieldReader& in, DatabaseEntryTable* table, uint32_t expected) {
  table->clear();
  int32_t e = 0;
  if (!in.scalar(&e)) return false;
  // The header announced the count: a list that disagrees is refused before
  // its entries are read or room is made for them.
  if (e < 0 || (expected != kAnyEntryCount && static_cast<uint32_t>(e) != expected)) return in.fail();
  // Entries collect here and reach the table only after the last one is in; an early return frees
  // them with this array.
  GrowingArray<DatabaseEntry> entries;
  const uint64_t total = static_cast<uint64_t>(e);
  for (uint64_t i = 0; i < total; ++i) {
    if (!entries.reserveFor(1, total)) return in.fail();
    DatabaseEntry entry{kNoneMarker, kNoneId, kNoneMarker, kNoneMarker};
    if (!in.scalar(&entry.sourceIndex) || !in.scalar(&entry.id) || !in.scalar(&entry.key) ||
        !in.scalar(&entry.group)) {
      return false;
    }
    entries.push(entry);
  }
  // For an empty list this stores null with a count of zero, a pair that writeEntries accepts.
  table->entries = entries.take();
  table->count = e;
  return true;
}

// ---- Tree block ---------------------------------------------------------

struct NodeHeader {
  uint32_t type;
  uint32_t nodeWord;
  uint32_t dim;
  uint32_t childCount;
};

// The four leading words of a node record, checked; room is what is left of
// the child pools.
bool readNodeHeader(FieldReader& in, NodeHeader* h, uint64_t room) {
  if (!in.scalar(&h->type) || !in.scalar(&h->nodeWord) || !in.scalar(&h->dim) || !in.scalar(&h->childCount)) {
    return false;
  }
  // Only internal nodes and leaves exist; any other type would pass
  // validation and then be searched as neither.
  if (h->type != kNodeInternal && h->type != kNodeLeaf) return in.fail();
  // The words are unsigned, so a negative stored value appears as a huge one and fails these
  // limits. That makes the later casts of dim and childCount to int32_t exact.
  if (h->dim > kMaxDescriptorDim || h->childCount > kMaxNodeChildren || h->childCount > room) {
    return in.fail();
  }
  return true;
}

// With a nodeCount of 5 the accepted indices are 0 to 4. Index 0 passes here although the root may
// not be a child; checkTreeShape refuses that for a whole tree.
bool childrenInRange(const int32_t* children, uint64_t c, uint64_t nodeCount) {
  for (uint64_t s = 0; s < c; ++s) {
    if (children[s] < 0 || static_cast<uint64_t>(children[s]) >= nodeCount) return false;
  }
  return true;
}

// Reads a single node that gets arrays of its own from init, where readNodes gives the nodes of a
// tree slices of shared pools.
bool readOwnedNode(FieldReader& in, KeypointTreeNode* node, uint32_t nodeCount) {
  node->release();
  NodeHeader h{};
  // No pool limits this node, so the room is set to the per-node maximum and that part of the
  // check never decides.
  if (!readNodeHeader(in, &h, kMaxNodeChildren)) return false;
  const int32_t c = static_cast<int32_t>(h.childCount);
  if (!node->init(c, static_cast<int32_t>(h.dim))) return in.fail();
  node->type = h.type;
  node->nodeWord = h.nodeWord;
  // A node without children has no arrays in the file; its record ends after the four words.
  if (c == 0) return true;
  const uint64_t n = h.childCount;
  if (!in.read(node->refFirst, sizeof(int32_t), n) || !in.read(node->refSecond, sizeof(int32_t), n) ||
      !in.read(node->children, sizeof(int32_t), n)) {
    return false;
  }
  // The indices can be judged only after the read, so a refused node already holds the file's
  // values.
  return childrenInRange(node->children, n, nodeCount) || in.fail();
}

// One node record into the next slices of caller-made pools: c entries of
// each, within the room left; the cursors and the room advance past them.
bool readPooledNode(FieldReader& in, KeypointTreeNode* node, NodePoolCursors* cursors, uint32_t nodeCount) {
  node->release();
  // A negative room has to be caught before the cast below, which would turn -1 into an almost
  // unlimited room.
  if (!cursors || cursors->room < 0) return in.fail();
  NodeHeader h{};
  if (!readNodeHeader(in, &h, static_cast<uint64_t>(cursors->room))) return false;
  const int32_t c = static_cast<int32_t>(h.childCount);
  // The pools matter only to a node with children, so a childless node is accepted with null pool
  // pointers.
  if (c > 0 && (!cursors->refFirst || !cursors->refSecond || !cursors->children || !cursors->centroids)) {
    return in.fail();
  }
  // This has to precede the reads, because initBorrowed resets the slices it is given.
  if (!node->initBorrowed(c, static_cast<int32_t>(h.dim), cursors->refFirst, cursors->refSecond,
                          cursors->children, cursors->centroids)) {
    return in.fail();
  }
  node->type = h.type;
  node->nodeWord = h.nodeWord;
  if (c == 0) return true;
  const uint64_t n = h.childCount;
  if (!in.read(node->refFirst, sizeof(int32_t), n) || !in.read(node->refSecond, sizeof(int32_t), n) ||
      !in.read(node->children, sizeof(int32_t), n)) {
    return false;
  }
  if (!childrenInRange(node->children, n, nodeCount)) return in.fail();
  // The cursors advance only once the whole node is accepted. After a failure they still point to
  // the start of its slices, though the slices may have been partly overwritten.
  cursors->refFirst += c;
  cursors->refSecond += c;
  cursors->children += c;
  cursors->centroids += c;
  cursors->room -= c;
  return true;
}

// The node records. Their child arrays go into the three index pools, which
// grow node by node; the nodes take their slices once every record is in,
// when the pools no longer move.
bool readNodes(FieldReader& in, KeypointTreeIndex* index, uint32_t poolSize) {
  const uint64_t nodeCount = index->nodeCount;
  GrowingArray<NodeHeader> headers;
  GrowingArray<int32_t> refFirst, refSecond, children;
  // Counts the child slots not yet claimed. A pool size of 5 and child counts of 3, 2 and 0 leave
  // 2, 0 and 0; a node asking for more than what is left is refused by readNodeHeader.
  uint64_t room = poolSize;
  for (uint64_t i = 0; i < nodeCount; ++i) {
    if (!headers.reserveFor(1, nodeCount)) return in.fail();
    NodeHeader h{};
    if (!readNodeHeader(in, &h, room)) return false;
    const uint64_t c = h.childCount;
    if (c > 0) {
      // The three pools receive the same run lengths, so they grow in step and one cursor later
      // serves them all.
      if (!refFirst.reserveFor(c, poolSize)) return in.outOfMemory(kSiteRefFirstPool);
      if (!refSecond.reserveFor(c, poolSize)) return in.outOfMemory(kSiteRefSecondPool);
      if (!children.reserveFor(c, poolSize)) return in.outOfMemory(kSiteChildPool);
      // Taken before readRun advances the size, so that the range check covers just the indices of
      // this node.
      const uint64_t first = children.size();
      if (!refFirst.readRun(in, c) || !refSecond.readRun(in, c) || !children.readRun(in, c)) return false;
      if (!childrenInRange(children.data() + first, c, nodeCount)) return in.fail();
      room -= c;
    }
    headers.push(h);
  }
  // The node records must use up the announced pool size exactly. This also guarantees that each
  // block handed over below is poolSize elements long.
  if (room != 0) return in.fail();

  // From here on the allocations are stored in the index at once, so a later failure leaves them
  // with the index and not with this function.
  index->nodes = newCountedArray<KeypointTreeNode>(nodeCount);
  if (!index->nodes) return in.fail();
  index->nodePtrs = allocZeroedArray<KeypointTreeNode*>(nodeCount);
  if (!index->nodePtrs) return in.fail();
  if (poolSize > 0) {
    // Centroid pointers are not part of the node records, so this pool starts out zeroed where the
    // other three are taken from the data read.
    index->centroidPool = allocZeroedArray<const float*>(poolSize);
    if (!index->centroidPool) return in.outOfMemory(kSiteCentroidPool);
    index->refFirstPool = refFirst.take();
    index->refSecondPool = refSecond.take();
    index->childPool = children.take();
  }
  index->poolSize = poolSize;
  // Start of the next node's slice in every pool. Child counts of 3, 0 and 2 give slices at 0,
  // none and 3.
  uint64_t cursor = 0;
  for (uint64_t i = 0; i < nodeCount; ++i) {
    KeypointTreeNode& node = index->nodes[i];
    const NodeHeader& h = headers.data()[i];
    index->nodePtrs[i] = &node;
    node.type = h.type;
    node.nodeWord = h.nodeWord;
    node.dim = static_cast<int32_t>(h.dim);
    if (h.childCount == 0) continue;
    // The slices already hold the file's values, which initBorrowed would
    // reset: the node adopts them directly.
    node.refFirst = index->refFirstPool + cursor;
    node.refSecond = index->refSecondPool + cursor;
    node.children = index->childPool + cursor;
    node.centroids = index->centroidPool + cursor;
    node.childCount = static_cast<int32_t>(h.childCount);
    // Marks the arrays as slices of the index's pools rather than the node's own.
    node.borrowed = 1;
    cursor += h.childCount;
  }
  return true;
}

// Every node is named as a child at most once and the root never, every
// named node hangs below a node that nobody names (no cycles), and no node
// lies more than kMaxTreeDepth below the root: descents then end, and
// their paths fit.
bool checkTreeShape(FieldReader& in, const KeypointTreeIndex* index) {
  // Needs at least one node and child indices already checked by readNodes, since they are used
  // below to index depth without another test.
  const uint64_t n = index->nodeCount;
  GrowingArray<int32_t> scratch;
  // One block serves as two arrays, depth in the first n elements and queue in the second n. They
  // are written in place, so the size of scratch stays zero and only its reserved room counts.
  if (!scratch.reserveFor(2 * n, 2 * n)) return in.fail();
  int32_t* depth = scratch.data();  // -1 not yet reached, -2 named as a child
  int32_t* queue = scratch.data() + n;
  for (uint64_t i = 0; i < n; ++i) depth[i] = -1;
  for (uint64_t i = 0; i < n; ++i) {
    const KeypointTreeNode& node = index->nodes[i];
    for (int32_t s = 0; s < node.childCount; ++s) {
      const int32_t c = node.children[s];
      // Finding -2 means that another slot has named this node already. If node 0 lists 1 and 2,
      // and node 1 lists 2 again, the second mention of 2 is refused.
      if (c == 0 || depth[c] == -2) return in.fail();
      depth[c] = -2;
    }
  }
  uint64_t reached = 0;
  // Breadth-first walk from a node that nobody names. All walks share the queue, each starting
  // where the last one ended. Since every node has at most one parent slot, it enters the queue at
  // most once, so n places suffice and a walk cannot run in circles.
  auto walkFrom = [&](uint64_t root, bool limitDepth) {
    uint64_t head = reached, tail = reached;
    depth[root] = 0;
    queue[tail++] = static_cast<int32_t>(root);
    while (head < tail) {
      const KeypointTreeNode& node = index->nodes[queue[head]];
      const int32_t d = depth[queue[head]] + 1;
      ++head;
      for (int32_t s = 0; s < node.childCount; ++s) {
        const int32_t c = node.children[s];
        // Leaves without updating reached, which is harmless to the caller because it refuses the
        // tree at once.
        if (limitDepth && d > kMaxTreeDepth) return false;
        depth[c] = d;
        queue[tail++] = c;
      }
    }
    reached = tail;
    return true;
  };
  if (!walkFrom(0, true)) return in.fail();
  // A node still at -1 is named by nobody and starts a detached tree. Such trees are accepted at
  // any depth, as the limit applies only to the walk from node 0.
  for (uint64_t i = 1; i < n; ++i) {
    if (depth[i] == -1) walkFrom(i, false);
  }
  // Nodes left unreached are named by a cycle.
  if (reached != n) return in.fail();
  return true;
}

bool readModelVectors(FieldReader& in, KeypointTreeIndex* index) {
  if (!in.scalar(&index->modelCount)) return false;
  // The count sizes the allocation below, so it is bounded first.
  if (index->modelCount > kMaxTreeModels) return in.fail();
  if (index->modelCount == 0) return true;
  index->modelVectors = newCountedArray<BowVector>(index->modelCount);
  if (!index->modelVectors) return in.fail();
  return readModelVectorEntries(in, index->modelVectors, index->modelCount, index->nodeCount);
}

bool readCentroids(FieldReader& in, CentroidTable* table, uint32_t maxRows) {
  table->release();
  uint32_t word0 = 0, word1 = 0, dim = 0;
  int32_t rowCount = 0;
  if (!in.scalar(&word0) || !in.scalar(&word1) || !in.scalar(&dim) || !in.scalar(&rowCount)) return false;
  table->word0 = word0;
  table->word1 = word1;
  if (dim > kMaxDescriptorDim) return in.fail();
  // Each row holds the centroids of one internal node's children.
  if (rowCount < 0 || static_cast<uint32_t>(rowCount) > maxRows) return in.fail();
  table->dim = static_cast<int32_t>(dim);
  // A table without rows ends after its four leading words, and create() is not called.
  if (rowCount == 0) return true;
  GrowingArray<int32_t> counts;
  if (!counts.readAll(in, static_cast<uint64_t>(rowCount), kNoMessage)) return false;
  // Number of floats in all rows. Counts of 2, 0 and 3 with a dimension of 128 give 256 + 0 + 384
  // = 640; a dimension of zero gives 0.
  uint64_t total = 0;
  for (int32_t r = 0; r < rowCount; ++r) {
    const int32_t c = counts.data()[r];
    if (c < 0 || c > static_cast<int32_t>(kMaxNodeChildren)) return in.fail();
    total += static_cast<uint64_t>(c) * dim;
  }
  // The floats arrive row by row before the table's pool is made for them.
  GrowingArray<float> floats;
  // With a dimension of zero the row counts are still stored and kept, but no floats follow them.
  if (dim != 0) {
    for (int32_t r = 0; r < rowCount; ++r) {
      const uint64_t n = static_cast<uint64_t>(counts.data()[r]) * dim;
      if (n == 0) continue;
      if (!floats.reserveFor(n, total)) return in.fail();
      if (!floats.readRun(in, n)) return false;
    }
  }
  if (!table->create(rowCount, static_cast<int32_t>(dim), counts.data())) return in.fail();
  // Assigned after create() so that the file's words stand in the finished table; the earlier
  // assignment serves the return for a table without rows.
  table->word0 = word0;
  table->word1 = word1;
  // A single copy works only if create() lays the rows back to back in the pool, in the order they
  // were read.
  if (total) std::memcpy(table->pool, floats.data(), total * sizeof(float));
  return true;
}

// Holds a record until the final pools exist. It has a flag in place of a descriptor pointer,
// because the staging array of descriptors can move whenever it grows.
struct StagedRecord {
  Keypoint keypoint;
  float windowRadius;
  uint32_t hasDescriptor;
};

// One stored record: the keypoint, the dimension (0 or up to 128, always
// stored as 128 floats) and the window radius. A record with a descriptor
// borrows slot, which takes the 128 floats.
bool readRecord(FieldReader& in, FeatureRecord* record, float* slot) {
  Keypoint keypoint;
  uint32_t dim = 0;
  if (!in.read(&keypoint, sizeof keypoint, 1) || !in.scalar(&dim)) return false;
  if (dim > kMaxDescriptorDim) return in.fail();
  // A null slot is acceptable only for a record without a descriptor.
  if (dim != 0 && !slot) return in.fail();
  // The old descriptor is freed only if the record owns it, and only after the dimension has been
  // accepted; a refusal above leaves the record as it was.
  if (!record->borrowed) freeCountedBlock(record->descriptor);
  record->descriptor = nullptr;
  record->dim = 0;
  record->borrowed = 0;
  record->keypoint = keypoint;
  if (dim != 0) {
    record->descriptor = slot;
    // The stored dimension is not kept: a record marked 64 becomes 128 here, since 128 floats are
    // stored either way.
    record->dim = static_cast<int32_t>(kMaxDescriptorDim);
    record->borrowed = 1;
    if (!in.read(slot, sizeof(float), kMaxDescriptorDim)) return false;
  }
  // The radius follows the descriptor, so for a described record it can be reached only by reading
  // all 128 floats.
  return in.scalar(&record->windowRadius);
}

bool readStore(FieldReader& in, ModelFeatureStore* store, uint32_t expectedModels) {
  store->release();
  uint32_t word0 = 0, word1 = 0;
  int32_t m = 0;
  if (!in.scalar(&word0) || !in.scalar(&word1) || !in.scalar(&m)) return false;
  store->word0 = word0;
  store->word1 = word1;
  // The header's entry count must match; checking it here keeps a bare
  // count from sizing the per-model arrays.
  if (m < 0 || static_cast<uint32_t>(m) != expectedModels) return in.fail();
  if (m == 0) return true;
  // The per-model arrays grow as their values arrive: the count alone sizes
  // nothing, so the model count is bounded by what the file holds.
  const uint64_t models = static_cast<uint64_t>(m);
  // These values are stored by column, all widths, then all heights, then all record counts, and
  // not model by model.
  GrowingArray<uint32_t> widths, heights;
  GrowingArray<int32_t> counts;
  if (!widths.readAll(in, models, kNoMessage) || !heights.readAll(in, models, kNoMessage) ||
      !counts.readAll(in, models, kNoMessage)) {
    return false;
  }
  uint64_t total = 0;
  for (uint64_t i = 0; i < models; ++i) {
    const int32_t c = counts.data()[i];
    // The cap applies to each model on its own; the sum is kept in 64 bits because it may exceed
    // an int32_t.
    if (c < 0 || c > kMaxRecordsPerModel) return in.fail();
    total += static_cast<uint64_t>(c);
  }
  if (!store->init(m)) return in.fail();
  store->word0 = word0;
  store->word1 = word1;
  std::memcpy(store->widths, widths.data(), models * sizeof(uint32_t));
  std::memcpy(store->heights, heights.data(), models * sizeof(uint32_t));
  std::memcpy(store->recordCounts, counts.data(), models * sizeof(int32_t));
  // Records and descriptors are staged as they arrive; the pools are made
  // once every record is in.
  GrowingArray<StagedRecord> staged;
  GrowingArray<float> descriptors;
  for (uint64_t r = 0; r < total; ++r) {
    if (!staged.reserveFor(1, total)) return in.outOfMemory(kSiteRecordPool);
    // The next descriptor's room is made before the record says whether it
    // has one; it is kept only when it does.
    if (!descriptors.reserveFor(kMaxDescriptorDim, total * kMaxDescriptorDim)) {
      return in.outOfMemory(kSiteDescriptorPool);
    }
    FeatureRecord read;
    if (!readRecord(in, &read, descriptors.data() + descriptors.size())) return false;
    const bool described = read.dim != 0;
    // Without this step the next record would overwrite the descriptor just read. For a record
    // without one the size stays, and the reserved slot is offered again.
    if (described) descriptors.grow(kMaxDescriptorDim);
    staged.push({read.keypoint, read.windowRadius, described ? 1u : 0u});
    read.descriptor = nullptr;  // borrowed from the staging array
  }
  // Models may all be without records; the store then counts as pooled although it has no pools.
  if (total == 0) {
    store->pooled = 1;
    return true;
  }
  // Room for the descriptors that arrived, not 128 floats for every record.
  const uint64_t described = descriptors.size() / kMaxDescriptorDim;
  if (described > 0) {
    store->descriptorPool = allocZeroedArray<float>(described * kMaxDescriptorDim);
    if (!store->descriptorPool) return in.outOfMemory(kSiteDescriptorPool);
  }
  store->recordPool = newCountedArray<FeatureRecord>(total);
  if (!store->recordPool) return in.outOfMemory(kSiteRecordPool);
  store->recordPoolCount = total;
  store->pooled = 1;
  // k counts records across all models and d only the described ones, so they drift apart at each
  // record without a descriptor. Flags of 1, 0 and 1 give descriptor 0, none and descriptor 1.
  uint64_t k = 0, d = 0;
  for (uint64_t i = 0; i < models; ++i) {
    const int32_t c = store->recordCounts[i];
    // A model without records keeps the pointer that init gave it, and writeStore skips it by its
    // count.
    if (c == 0) continue;
    store->records[i] = store->recordPool + k;
    for (int32_t j = 0; j < c; ++j, ++k) {
      FeatureRecord& rec = store->recordPool[k];
      const StagedRecord& s = staged.data()[k];
      rec.keypoint = s.keypoint;
      rec.windowRadius = s.windowRadius;
      if (!s.hasDescriptor) continue;
      rec.descriptor = store->descriptorPool + d * kMaxDescriptorDim;
      rec.dim = static_cast<int32_t>(kMaxDescriptorDim);
      // The descriptor belongs to descriptorPool; a record not marked as borrowed would have it
      // freed as its own block by readRecord.
      rec.borrowed = 1;
      std::memcpy(rec.descriptor, descriptors.data() + d * kMaxDescriptorDim,
                  kMaxDescriptorDim * sizeof(float));
      ++d;
    }
  }
  return true;
}

// A centroid table whose vectors are empty cannot rank children.
bool centroidReferencesUsable(const KeypointTreeIndex* index) {
  if (index->centroidTable->dim != 0) return true;
  for (uint32_t i = 0; i < index->nodeCount; ++i) {
    const KeypointTreeNode& node = index->nodes[i];
    if (node.type != kNodeInternal) continue;
    for (int32_t s = 0; s < node.childCount; ++s) {
      // A slot counts as a reference into the centroid table when refFirst is at least
      // kCentroidRowBase and refSecond is not -1. One such slot on an internal node is enough to
      // refuse the tree. Leaves are not examined.
      if (node.refFirst[s] >= kCentroidRowBase && node.refSecond[s] != -1) return false;
    }
  }
  return true;
}

bool readTree(FieldReader& in, KeypointTreeIndex* index, uint32_t expectedModels) {
  index->release();
  uint32_t nodeCount = 0;
  // Values land in the index as they are read, so after a failure it is partly filled.
  if (!in.scalar(&index->word0) || !in.scalar(&index->word1) || !in.scalar(&index->hasKeypointStore) ||
      !in.scalar(&index->hasCentroidTable) || !in.scalar(&index->distType) ||
      !in.scalar(&index->branchFactor) || !in.scalar(&index->depth) ||
      !in.scalar(&index->descriptorThreshold) || !in.scalar(&nodeCount)) {
    return false;
  }
  // The limit comes before anything is sized by the count, and keeps node numbers usable as
  // int32_t child indices.
  if (nodeCount > kMaxTreeNodes) return in.fail();
  // A NaN limit would let every leaf match, a negative one none.
  if (!isFinite(index->descriptorThreshold) || index->descriptorThreshold < 0.0f) return in.fail();
  index->nodeCount = nodeCount;
  // The pool size, the weights and the node records are present only when there are nodes;
  // writeTree leaves them out under the same condition.
  if (nodeCount != 0) {
    int32_t poolSize = 0;
    if (!in.scalar(&poolSize)) return false;
    // At most ten children per node, so the pools cannot outgrow the nodes.
    if (poolSize < 0 || static_cast<uint64_t>(poolSize) > uint64_t{kMaxNodeChildren} * nodeCount) {
      return in.fail();
    }
    GrowingArray<float> weights;
    if (!weights.readAll(in, nodeCount, kNoMessage)) return false;
    if (!weightsUsable(weights.data(), nodeCount)) return in.fail();
    // The weights are handed over only after passing the check, so refused ones are freed with the
    // local array.
    index->nodeWeights = weights.take();
    if (!readNodes(in, index, static_cast<uint32_t>(poolSize))) return false;
    if (!checkTreeShape(in, index)) return false;
  }
  if (!readModelVectors(in, index)) return false;
  if (index->hasCentroidTable != 0) {
    // The index holds the new object before its block is read, so a failed read leaves it attached
    // there and does not leak it.
    index->centroidTable = hookNew<CentroidTable>();
    if (!index->centroidTable) return in.fail();
    // At most one row per node is accepted, which makes the node count the upper bound for the
    // rows.
    if (!readCentroids(in, index->centroidTable, nodeCount)) return false;
  }
  if (index->hasKeypointStore != 0) {
    index->store = hookNew<ModelFeatureStore>();
    if (!index->store) return in.fail();
    if (!readStore(in, index->store, expectedModels)) return false;
  }
  // These steps wait until every block is in and checkTreeShape has ruled out cycles and second
  // parents.
  if (!index->setParents() || !index->linkNodes()) return in.fail();
  if (index->nodeCount != 0 && !centroidReferencesUsable(index)) return in.fail();
  return true;
}

// Later code indexes per-model tables with the keys.
bool keysValid(const DatabaseEntryTable* table, int32_t modelCount) {
  GrowingArray<uint8_t> seen;
  const uint64_t m = static_cast<uint64_t>(modelCount);
  // Without models nothing is allocated, and the null marks are never touched because any key is
  // refused by the range test first.
  if (m != 0 && !seen.reserveFor(m, m)) return false;
  if (m != 0) std::memset(seen.data(), 0, m);
  for (int32_t i = 0; i < table->count; ++i) {
    const int32_t key = table->entries[i].key;
    if (key < 0 || key >= modelCount || seen.data()[key]) return false;
    seen.data()[key] = 1;
  }
  return true;
}

// ---- Writer -------------------------------------------------------------

using FieldWriter = WriteFields;

bool writeEntries(FieldWriter& out, const DatabaseEntryTable* table) {
  // A missing array is noticed before the count goes out; an empty table needs no array.
  if (table->count > 0 && !table->entries) return out.fail();
  out.put<int32_t>(table->count);
  for (int32_t i = 0; i < table->count; ++i) {
    const DatabaseEntry& e = table->entries[i];
    out.put(e.sourceIndex);
    out.put(e.id);
    out.put(e.key);
    out.put(e.group);
  }
  return out.ok();
}

// Stores what readNodeHeader and the three array reads expect. The centroid pointers are left out,
// as addresses mean nothing in a file.
bool writeNode(FieldWriter& out, const KeypointTreeNode* node) {
  const int32_t c = node->childCount;
  if (c > 0 && (!node->refFirst || !node->refSecond || !node->children)) return out.fail();
  out.put(node->type);
  out.put(node->nodeWord);
  // The dimension and the child count are signed here and unsigned in readNodeHeader; both forms
  // take the same four bytes.
  out.put(node->dim);
  out.put(c);
  if (c > 0) {
    out.write(node->refFirst, sizeof(int32_t), static_cast<uint64_t>(c));
    out.write(node->refSecond, sizeof(int32_t), static_cast<uint64_t>(c));
    out.write(node->children, sizeof(int32_t), static_cast<uint64_t>(c));
  }
  return out.ok();
}

bool writeCentroids(FieldWriter& out, const CentroidTable* table) {
  if (table->rowCount > 0 && (!table->rows || !table->counts)) return out.fail();
  out.put(table->word0);
  out.put(table->word1);
  out.put(table->dim);
  out.put(table->rowCount);
  if (table->rowCount <= 0) return out.ok();
  out.write(table->counts, sizeof(int32_t), static_cast<uint64_t>(table->rowCount));
  // The row counts have already gone out at this point, as readCentroids expects them even when no
  // floats follow.
  if (table->dim == 0) return out.ok();
  // Goes through the row pointers and not the pool, so the rows need not lie next to each other in
  // memory.
  for (int32_t r = 0; r < table->rowCount; ++r) {
    const uint64_t n = static_cast<uint64_t>(table->counts[r]) * static_cast<uint64_t>(table->dim);
    if (n == 0) continue;
    if (!table->rows[r]) return out.fail();
    out.write(table->rows[r], sizeof(float), n);
  }
  return out.ok();
}

bool writeRecord(FieldWriter& out, const FeatureRecord* record) {
  // The reader takes any non-zero dimension as 128 floats: a shorter
  // descriptor is padded with zeros, a longer one cannot be stored.
  const int32_t dim = record->dim;
  if (dim < 0 || dim > static_cast<int32_t>(kMaxDescriptorDim) || (dim > 0 && !record->descriptor)) {
    return out.fail();
  }
  out.write(&record->keypoint, sizeof(record->keypoint), 1);
  if (dim == 0) {
    out.put<uint32_t>(0);
  } else {
    // A descriptor of 64 floats goes out with 64 zeros behind it and is announced as 128, so it
    // reads back with dimension 128.
    float padded[kMaxDescriptorDim] = {};
    std::memcpy(padded, record->descriptor, static_cast<size_t>(dim) * sizeof(float));
    out.put<uint32_t>(kMaxDescriptorDim);
    out.write(padded, sizeof(float), kMaxDescriptorDim);
  }
  out.put(record->windowRadius);
  return out.ok();
}

bool writeStore(FieldWriter& out, const ModelFeatureStore* store) {
  const int32_t m = store->modelCount;
  if (m > 0 && (!store->records || !store->recordCounts || !store->widths || !store->heights)) {
    return out.fail();
  }
  out.put(store->word0);
  out.put(store->word1);
  out.put(m);
  if (m <= 0) return out.ok();
  const uint64_t models = static_cast<uint64_t>(m);
  // Column order, matching readStore: the three per-model arrays come first and the records of all
  // models after them.
  out.write(store->widths, sizeof(uint32_t), models);
  out.write(store->heights, sizeof(uint32_t), models);
  out.write(store->recordCounts, sizeof(int32_t), models);
  // Nothing separates one model's records from the next; the reader divides them by the record
  // counts written above.
  for (uint64_t i = 0; i < models; ++i) {
    const int32_t c = store->recordCounts[i];
    if (c == 0) continue;
    if (c < 0 || !store->records[i]) return out.fail();
    for (int32_t j = 0; j < c; ++j) {
      if (!writeRecord(out, &store->records[i][j])) return false;
    }
  }
  return out.ok();
}

bool writeTree(FieldWriter& out, const KeypointTreeIndex* index) {
  // Flags, counts and pointers have to agree before the first field goes out, because a set flag
  // or non-zero count promises a block that must follow.
  if ((index->nodeCount > 0 && (!index->nodes || !index->nodeWeights)) ||
      (index->modelCount > 0 && !index->modelVectors) ||
      (index->hasCentroidTable != 0 && !index->centroidTable) ||
      (index->hasKeypointStore != 0 && !index->store)) {
    return out.fail();
  }
  out.put(index->word0);
  out.put(index->word1);
  out.put(index->hasKeypointStore);
  out.put(index->hasCentroidTable);
  out.put(index->distType);
  out.put(index->branchFactor);
  out.put(index->depth);
  out.put(index->descriptorThreshold);
  out.put(index->nodeCount);
  if (index->nodeCount != 0) {
    // Summed from the nodes instead of taken from index->poolSize, so it matches the child counts
    // written below. readNodes refuses a tree whose two figures differ.
    uint64_t poolSize = 0;
    for (uint32_t i = 0; i < index->nodeCount; ++i) {
      poolSize += static_cast<uint64_t>(std::max(index->nodes[i].childCount, 0));
    }
    // The reader takes this field as a signed 32-bit value.
    if (poolSize > INT32_MAX) return out.fail();
    out.put(static_cast<int32_t>(poolSize));
    out.write(index->nodeWeights, sizeof(float), index->nodeCount);
    for (uint32_t i = 0; i < index->nodeCount; ++i) {
      if (!writeNode(out, &index->nodes[i])) return false;
    }
  }
  out.put(index->modelCount);
  for (uint32_t m = 0; m < index->modelCount; ++m) {
    const BowVector& v = index->modelVectors[m];
    if (v.n > 0 && (!v.ids || !v.weights)) return out.fail();
    out.put(v.n);
    if (v.n > 0) {
      out.write(v.ids, sizeof(int32_t), static_cast<uint64_t>(v.n));
      out.write(v.weights, sizeof(float), static_cast<uint64_t>(v.n));
    }
  }
  // The centroid table comes before the feature store, which is the order readTree relies on.
  if (index->hasCentroidTable != 0 && !writeCentroids(out, index->centroidTable)) return false;
  if (index->hasKeypointStore != 0 && !writeStore(out, index->store)) return false;
  return out.ok();
}

}  // namespace

// ---- RecognitionDatabase ------------------------------------------------

RecognitionDatabase::~RecognitionDatabase() {
  // Parts given through attach() stay the property of the caller; parts made while reading belong
  // to this object.
  if (!notOwned) {
    hookDelete(treeIndex);
    hookDelete(entryTable);
  }
}

// Lends existing parts to an empty database. A database that already holds either part is refused,
// since overwriting it would lose an owned object. The caller must keep the parts alive for as
// long as they are attached.
bool RecognitionDatabase::attach(KeypointTreeIndex* index, DatabaseEntryTable* table) {
  if (treeIndex || entryTable) return false;
  treeIndex = index;
  entryTable = table;
  notOwned = 1;
  return true;
}

// Returns false when there is nothing to let go of, so a second call in a row fails. Attached
// parts are only forgotten, not deleted.
bool RecognitionDatabase::release() {
  if (!treeIndex && !entryTable) return false;
  if (!notOwned) {
    hookDelete(treeIndex);
    hookDelete(entryTable);
  }
  treeIndex = nullptr;
  entryTable = nullptr;
  // Back to the owning state, so that parts read in later are deleted with the database.
  notOwned = 0;
  return true;
}

// Gives 0 when the database, its tree or the store is absent, and also for a negative stored
// count, so the result can bound a loop directly.
int32_t databaseModelCount(const RecognitionDatabase* database) {
  if (!database || !database->treeIndex || !database->treeIndex->store) return 0;
  return std::max(database->treeIndex->store->modelCount, 0);
}

bool readRecognitionDatabase(StreamReader* reader, RecognitionDatabase* database) {
  if (!reader || !database) return false;
  StreamReader::clearError(reader);
  // Borrowed parts are dropped here without being deleted; otherwise the hookDelete calls below
  // would destroy objects that belong to the caller of attach().
  if (database->notOwned) {
    database->treeIndex = nullptr;
    database->entryTable = nullptr;
    database->notOwned = 0;
  }
  FieldReader in(reader);

  uint32_t magic = 0;
  if (!in.scalar(&magic)) return false;
  if (magic != kDatabaseMagic) return in.fail();

  uint8_t header[kDatabaseHeaderSize];
  if (!in.read(header, kDatabaseHeaderSize, 1)) return false;
  uint64_t format = 0;
  // The fields are copied out by byte offset: the format at 0, headerBytes from 8 and the entry
  // count at 64.
  std::memcpy(&format, header, sizeof format);
  // Formats 0 to 7 are accepted.
  if (format >= 8) return in.fail();
  database->format = format;
  std::memcpy(database->headerBytes, header + 8, sizeof database->headerBytes);
  uint32_t headerEntries = 0;
  std::memcpy(&headerEntries, header + 64, sizeof headerEntries);

  // Owned old parts are replaced only when their block comes up. A failure in the magic or header
  // leaves them in place, while a later one leaves a new part possibly half filled.
  hookDelete(database->entryTable);
  database->entryTable = hookNew<DatabaseEntryTable>();
  if (!database->entryTable) return in.fail();
  if (!readEntries(in, database->entryTable, headerEntries)) return false;

  hookDelete(database->treeIndex);
  database->treeIndex = hookNew<KeypointTreeIndex>();
  if (!database->treeIndex) return in.fail();
  KeypointTreeIndex* index = database->treeIndex;
  // The header's entry count is also the number of models the feature store must have.
  if (!readTree(in, index, headerEntries)) return false;

  // Taken before the trailer is read, since that read advances the count. Only the low 32 bits are
  // compared, as the writer stores no more.
  const uint32_t expectedBytes = static_cast<uint32_t>(in.bytes());
  uint32_t trailer = 0;
  if (!in.scalar(&trailer)) return false;
  if (trailer != expectedBytes) return in.fail();

  DatabaseEntryTable* table = database->entryTable;
  // readTree accepts a tree without a feature store, but a complete database must have one, with a
  // model for every entry.
  if (!index->store || static_cast<uint32_t>(index->store->modelCount) != headerEntries) return in.fail();
  // readEntries skips its own comparison if the header count equals kAnyEntryCount; this one
  // applies to every value.
  if (static_cast<uint32_t>(table->count) != headerEntries) return in.fail();
  // The tree's modelCount counts vectors, of which there is one per entry group. With 5 entries
  // and a groupCount() of 2, the store must have 5 models and the tree 2 vectors.
  if (index->modelCount != static_cast<uint32_t>(table->groupCount())) return in.fail();
  if (!table->buildGroups()) return in.fail();
  if (!keysValid(table, index->store->modelCount)) return in.fail();
  if (!index->buildBinaryIndex()) return in.fail();
  return true;
}

bool writeRecognitionDatabase(StreamWriter* writer, const RecognitionDatabase* database) {
  if (!writer || !database) return false;
  StreamWriter::clearError(writer);
  if (!database->treeIndex || !database->entryTable) return false;
  FieldWriter out(writer);
  out.put(kDatabaseMagic);

  // Starts zeroed, so the bytes not filled below are written as zeros.
  uint8_t header[kDatabaseHeaderSize] = {};
  // The output carries the fixed format kDatabaseWrittenFormat, whatever format the database was
  // read with.
  std::memcpy(header, &kDatabaseWrittenFormat, sizeof kDatabaseWrittenFormat);
  // headerBytes began at file offset 8 when read, so its bytes from 8 on came from offset 16 and
  // return to that place. Just these eight are carried over.
  std::memcpy(header + 16, database->headerBytes + 8, 8);
  const uint32_t one = 1;
  std::memcpy(header + 60, &one, sizeof one);
  // The reader looks for the entry count at this offset and compares it with the list and the
  // store.
  std::memcpy(header + 64, &database->entryTable->count, sizeof database->entryTable->count);
  out.write(header, kDatabaseHeaderSize, 1);

  if (!writeEntries(out, database->entryTable)) return false;
  if (!writeTree(out, database->treeIndex)) return false;
  // The argument is evaluated before put runs, so the trailer counts the bytes ahead of it and not
  // itself.
  out.put(static_cast<uint32_t>(out.bytes()));
  return out.ok();
}

// ---- Block entry points -------------------------------------------------

namespace {

// Runs one block on a field stream of its own. The bytes handled are added to the caller's total,
// even after a failure, so successive calls can share one counter; a null pointer skips this.
// Unlike the whole-file functions, it makes no clearError call.
template <typename Stream, typename Fields, typename Body>
bool runBlock(Stream* stream, uint64_t* bytes, Body body) {
  if (!stream) return false;
  Fields fields(stream);
  const bool ok = body(fields);
  if (bytes) *bytes += fields.bytes();
  return ok;
}

}  // namespace

// Pass kAnyEntryCount as expected when no announced count is available.
bool readEntryTable(StreamReader* reader, DatabaseEntryTable* table, uint32_t expected, uint64_t* bytes) {
  if (!table) return false;
  return runBlock<StreamReader, FieldReader>(reader, bytes,
                                             [&](FieldReader& in) { return readEntries(in, table, expected); });
}

// Ends with the checks of readTree; building the binary index and matching the tree with an entry
// table are further steps of readRecognitionDatabase.
bool readKeypointTreeIndex(StreamReader* reader, KeypointTreeIndex* index, uint32_t expectedModels,
                           uint64_t* bytes) {
  if (!index) return false;
  return runBlock<StreamReader, FieldReader>(
      reader, bytes, [&](FieldReader& in) { return readTree(in, index, expectedModels); });
}

// nodeCount bounds the child indices. Cycles and repeated children cannot be seen from one node,
// so they go unchecked here.
bool readKeypointTreeNodeOwned(StreamReader* reader, KeypointTreeNode* node, uint32_t nodeCount,
                               uint64_t* bytes) {
  if (!node) return false;
  return runBlock<StreamReader, FieldReader>(
      reader, bytes, [&](FieldReader& in) { return readOwnedNode(in, node, nodeCount); });
}

// Meant to be called once per node with the same cursors, which move on through the pools. The
// node borrows its slices, so the pools must outlive it.
bool readKeypointTreeNode(StreamReader* reader, KeypointTreeNode* node, NodePoolCursors* cursors,
                          uint32_t nodeCount, uint64_t* bytes) {
  if (!node) return false;
  return runBlock<StreamReader, FieldReader>(
      reader, bytes, [&](FieldReader& in) { return readPooledNode(in, node, cursors, nodeCount); });
}

// slot needs room for 128 floats and must outlive the record, which borrows it. It may be null if
// the stored record has no descriptor.
bool readFeatureRecord(StreamReader* reader, FeatureRecord* record, uint64_t* bytes, float* slot) {
  if (!record) return false;
  return runBlock<StreamReader, FieldReader>(reader, bytes,
                                             [&](FieldReader& in) { return readRecord(in, record, slot); });
}

// maxRows is the caller's bound on the row count; readTree passes its node count.
bool readCentroidTable(StreamReader* reader, CentroidTable* table, uint32_t maxRows, uint64_t* bytes) {
  if (!table) return false;
  return runBlock<StreamReader, FieldReader>(reader, bytes,
                                             [&](FieldReader& in) { return readCentroids(in, table, maxRows); });
}

// The model count must equal expectedModels exactly; there is no wildcard like the one for entry
// tables.
bool readModelFeatureStore(StreamReader* reader, ModelFeatureStore* store, uint32_t expectedModels,
                           uint64_t* bytes) {
  if (!store) return false;
  return runBlock<StreamReader, FieldReader>(
      reader, bytes, [&](FieldReader& in) { return readStore(in, store, expectedModels); });
}

bool writeEntryTable(StreamWriter* writer, const DatabaseEntryTable* table, uint64_t* bytes) {
  if (!table) return false;
  return runBlock<StreamWriter, FieldWriter>(writer, bytes,
                                             [&](FieldWriter& out) { return writeEntries(out, table); });
}

// Writes the tree block alone, without the magic, header and trailer of a complete database.
bool writeKeypointTreeIndex(StreamWriter* writer, const KeypointTreeIndex* index, uint64_t* bytes) {
  if (!index) return false;
  return runBlock<StreamWriter, FieldWriter>(writer, bytes,
                                             [&](FieldWriter& out) { return writeTree(out, index); });
}

// The pool size that precedes the nodes in a tree block is not written here.
bool writeKeypointTreeNode(StreamWriter* writer, const KeypointTreeNode* node, uint64_t* bytes) {
  if (!node) return false;
  return runBlock<StreamWriter, FieldWriter>(writer, bytes,
                                             [&](FieldWriter& out) { return writeNode(out, node); });
}

bool writeCentroidTable(StreamWriter* writer, const CentroidTable* table, uint64_t* bytes) {
  if (!table) return false;
  return runBlock<StreamWriter, FieldWriter>(writer, bytes,
                                             [&](FieldWriter& out) { return writeCentroids(out, table); });
}

bool writeModelFeatureStore(StreamWriter* writer, const ModelFeatureStore* store, uint64_t* bytes) {
  if (!store) return false;
  return runBlock<StreamWriter, FieldWriter>(writer, bytes,
                                             [&](FieldWriter& out) { return writeStore(out, store); });
}

bool writeFeatureRecord(StreamWriter* writer, const FeatureRecord* record, uint64_t* bytes) {
  if (!record) return false;
  return runBlock<StreamWriter, FieldWriter>(writer, bytes,
                                             [&](FieldWriter& out) { return writeRecord(out, record); });
}

}  // namespace vizar
