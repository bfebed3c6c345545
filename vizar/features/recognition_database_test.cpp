/*
 * Builds database files in memory, reads them through a callback stream and checks what the reader
 * accepts, what it refuses and what the write path gives back. Hand-made files start as a
 * `FileDescription`, which `emit` turns into bytes and `readBytes` passes to
 * `readRecognitionDatabase`; a test changes fields in between. Larger files come from the test
 * builder and serve the round-trip, truncation, call-size and allocation tests. `PeakAllocation`
 * and the output sink replace process-wide hooks, so each is put back before its test moves on.
 */
#include "vizar/features/recognition_database.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crt_output.h"
#include "testing/byte_emitter.h"
#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "testing/test_database.h"
#include "vizar/features/tree_matcher.h"

namespace vizar {
namespace {

using testing_support::ByteEmitter;
using testing_support::MemorySource;

// ---- A hand-made database, field by field ---------------------------------

struct NodeDescription {
  // The three arrays are parallel, one element per child slot. A slot with `refFirst` below
  // `kCentroidRowBase` names a model there and a record in `refSecond`; from that base upward it
  // names a row of the centroid table.
  uint32_t type;
  uint32_t dim;
  std::vector<int32_t> refFirst, refSecond, children;
  // Overriding the count changes just the number written. The arrays keep their real length, so
  // whatever follows the node is then out of step with the claimed count.
  int32_t declaredChildren = -1;  // -1: the true count
};

struct RecordDescription {
  // Zero leaves the descriptor out of the record. With a nonzero value `emit` writes 128 floats,
  // so 5 and 129 change the number alone and not the layout.
  uint32_t dim = 128;
};

// Every field of a small valid file, so a table row can change one of them.
// Node 0 is an internal node over node 1, a leaf standing for the only
// record of the only model.
struct FileDescription {
  // Counts are held apart from the arrays they describe, so a test can make them disagree. `emit`
  // loops over the arrays and writes the counts as given.
  uint32_t magic = kDatabaseMagic;
  uint64_t format = 6;
  uint32_t headerEntries = 1;
  int32_t entryCount = 1;
  // The values are source index, id, key and group. Keys must be distinct and lie within the entry
  // count, and groups must run from 0 without gaps; with one entry both can only be 0.
  std::vector<DatabaseEntry> entries{{0, 77, 0, 0}};
  float descriptorThreshold = 0.0015f;
  uint32_t nodeCount = 2;
  std::optional<int32_t> poolSize;  // none: the sum of the child counts
  std::vector<float> weights{0.0f, 1.0f};
  // Slot 0 of the root refers to model 0, record 0, and leads to node 1. That gives a child count
  // sum of 1, which is also the pool size written by default.
  std::vector<NodeDescription> nodes{{kNodeInternal, 128, {0}, {0}, {1}}, {kNodeLeaf, 128, {}, {}, {}}};
  uint32_t modelCount = 1;
  // Node numbers per model vector, strictly ascending and below the node count. Node 1 is the
  // leaf.
  std::vector<std::vector<int32_t>> vectorIds{{1}};
  // Rows are reused in turn when there are more vectors than rows, so one row can serve hundreds
  // of models. It must hold at least one row, since `emit` takes a remainder by its size.
  std::vector<std::vector<float>> vectorWeights{{1.0f}};
  uint32_t centroidDim = 128;
  int32_t centroidRows = 0;
  std::vector<int32_t> centroidCounts;
  int32_t storeModels = 1;
  std::vector<int32_t> recordCounts{1};
  std::vector<RecordDescription> records{RecordDescription{}};
  // Added to the trailer, which otherwise equals the number of bytes in front of it.
  int64_t trailerDelta = 0;
  // Ends the file right after the node count, so the size of the result is the position of the
  // next unread byte.
  bool stopAfterNodeCount = false;
};

// An internal chain root -> 1 -> ... -> depth-1 ending in a leaf at depth
// `depth` below the root, each internal child's centroid in its own row.
FileDescription chainOfDepth(int32_t depth) {
  // For depth 2 there are three nodes: the root uses centroid row 0 and leads to node 1, node 1
  // uses record (0, 0) and leads to node 2, the leaf. One centroid row is enough.
  FileDescription f;
  f.nodeCount = static_cast<uint32_t>(depth + 1);
  f.weights.assign(f.nodeCount, 0.5f);
  f.nodes.clear();
  for (int32_t i = 0; i < depth; ++i) {
    // A slot that leads to a leaf must refer to a record, while a slot that leads to an internal
    // node uses a centroid row here. The last internal node therefore switches from rows to the
    // record.
    const bool lastInternal = i == depth - 1;
    f.nodes.push_back({kNodeInternal, 128, {lastInternal ? 0 : kCentroidRowBase + i}, {0}, {i + 1}});
  }
  f.nodes.push_back({kNodeLeaf, 128, {}, {}, {}});
  f.vectorIds = {{depth}};
  // The last internal node needs no row, so there is one row fewer than internal nodes. Each row
  // holds a single centroid, which matches the single slot of its node.
  f.centroidRows = depth - 1;
  f.centroidCounts.assign(static_cast<size_t>(depth - 1), 1);
  return f;
}

// Writes the description in file order without checking it, so that invalid values reach the
// reader unchanged.
std::vector<uint8_t> emit(const FileDescription& f) {
  ByteEmitter e;
  e.u32(f.magic);
  // The header is written as zeros and then patched at fixed offsets: the format at its start and
  // the entry count 64 bytes in. The offset is taken after the magic, so it is 4.
  const size_t header = e.size();
  e.zeros(kDatabaseHeaderSize);
  e.patchU64(header, f.format);
  e.patchU32(header + 64, f.headerEntries);
  e.i32(f.entryCount);
  for (const DatabaseEntry& x : f.entries) e.i32(x.sourceIndex).u64(x.id).i32(x.key).i32(x.group);
  // Nine four-byte fields, the last being the node count. `expectedCallSizes` relies on the same
  // number.
  e.u32(1).u32(0).u32(1).u32(1).u32(2).u32(10).u32(30).f32(f.descriptorThreshold).u32(f.nodeCount);
  if (f.stopAfterNodeCount) return e.bytes();
  // A file without nodes has no pool size, weights or node records; the model vectors follow the
  // node count directly.
  if (f.nodeCount != 0) {
    int32_t pool = 0;
    // Sums the real array lengths and not the declared counts, so a case that overrides a count
    // has to set the pool size as well if the two should agree.
    for (const NodeDescription& n : f.nodes) pool += static_cast<int32_t>(n.children.size());
    e.i32(f.poolSize.value_or(pool));
    for (float w : f.weights) e.f32(w);
    for (const NodeDescription& n : f.nodes) {
      const int32_t c = n.declaredChildren >= 0 ? n.declaredChildren : static_cast<int32_t>(n.children.size());
      e.u32(n.type).u32(0).u32(n.dim).i32(c);
      // All first references come before all second ones, and the children come last. The order is
      // by array, not by slot.
      for (int32_t v : n.refFirst) e.i32(v);
      for (int32_t v : n.refSecond) e.i32(v);
      for (int32_t v : n.children) e.i32(v);
    }
  }
  e.u32(f.modelCount);
  // Follows the vectors present and not `modelCount`, so a wrong count leaves the body as it was.
  for (size_t m = 0; m < f.vectorIds.size(); ++m) {
    e.i32(static_cast<int32_t>(f.vectorIds[m].size()));
    for (int32_t v : f.vectorIds[m]) e.i32(v);
    for (float v : f.vectorWeights[m % f.vectorWeights.size()]) e.f32(v);
  }
  e.u32(0).u32(0).u32(f.centroidDim).i32(f.centroidRows);
  for (int32_t c : f.centroidCounts) e.i32(c);
  // The row counts form one array ahead of all centroid values. A row of `c` centroids then takes
  // `c` times `centroidDim` floats, and none when the dimension is 0.
  for (int32_t c : f.centroidCounts) {
    for (uint32_t k = 0; k < static_cast<uint32_t>(c) * f.centroidDim; ++k) e.f32(0.25f);
  }
  e.u32(0).u32(0).i32(f.storeModels);
  // The store keeps its per-model values as three whole arrays, not model by model; the records
  // follow in model order.
  for (size_t m = 0; m < f.recordCounts.size(); ++m) e.u32(64);
  for (size_t m = 0; m < f.recordCounts.size(); ++m) e.u32(48);
  for (int32_t c : f.recordCounts) e.i32(c);
  for (const RecordDescription& r : f.records) {
    // Six keypoint floats make 24 bytes. With the dimension, 128 floats and the closing radius a
    // record takes 24 + 4 + 512 + 4 = 544 bytes, or 32 without a descriptor.
    e.f32(10).f32(20).f32(1.5f).f32(0.25f).f32(0.5f).f32(12).u32(r.dim);
    if (r.dim != 0) {
      for (int k = 0; k < 128; ++k) e.f32(static_cast<float>(k) / 128.0f);
    }
    e.f32(4.0f);
  }
  // The size is taken before the trailer is appended, so the trailer does not count its own four
  // bytes.
  e.u32(static_cast<uint32_t>(static_cast<int64_t>(e.size()) + f.trailerDelta));
  return e.bytes();
}

// `failed` holds the reader's flag as reported, 0 or -1, and `position` tells how far the source
// was consumed.
struct ReadResult {
  bool ok;
  int32_t failed;
  uint64_t position;
};

// Each call starts a new source and reader, so no flag or position carries over. The database is
// the caller's and may already hold parts from an earlier read.
ReadResult readBytes(const std::vector<uint8_t>& bytes, RecognitionDatabase* db) {
  MemorySource source(bytes);
  StreamReader reader = source.reader();
  const bool ok = readRecognitionDatabase(&reader, db);
  return {ok, StreamReader::failed(&reader), source.position()};
}

// The database dies before the result is returned, so a test that watches allocations also sees
// them released.
ReadResult readBytes(const std::vector<uint8_t>& bytes) {
  RecognitionDatabase db;
  return readBytes(bytes, &db);
}

TEST(RecognitionDatabaseReader, ReadsTheHandMadeFile) {
  RecognitionDatabase db;
  const ReadResult r = readBytes(emit(FileDescription{}), &db);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.failed, 0);
  ASSERT_NE(db.treeIndex, nullptr);
  EXPECT_EQ(db.treeIndex->nodeCount, 2u);
  EXPECT_EQ(db.treeIndex->nodes[1].parent, 0);
  // The file stores children only, so parents are worked out while reading. The root has none and
  // gets the marker.
  EXPECT_EQ(db.treeIndex->nodes[0].parent, kNoneMarker);
  // Compares addresses: the slot points at the descriptor in the store and holds no copy of it.
  EXPECT_EQ(db.treeIndex->nodes[0].centroid(0), db.treeIndex->store->descriptor(0, 0));
  EXPECT_EQ(db.treeIndex->store->record(0, 0)->dim, 128);
  EXPECT_EQ(db.entryTable->count, 1);
  EXPECT_EQ(db.entryTable->entries[0].id, 77u);
  EXPECT_EQ(db.treeIndex->binaryIndex->maxHamming, 64);
}

TEST(RecognitionDatabaseModelCount, CountsTheStoreAndIsSafeOnMissingParts) {
  EXPECT_EQ(databaseModelCount(nullptr), 0);
  RecognitionDatabase empty;
  EXPECT_EQ(databaseModelCount(&empty), 0);
  RecognitionDatabase db;
  ASSERT_TRUE(readBytes(emit(FileDescription{}), &db).ok);
  EXPECT_EQ(databaseModelCount(&db), db.treeIndex->store->modelCount);
  EXPECT_EQ(databaseModelCount(&db), 1);
  // The store pointer is taken out for one check and put back, so the database is complete again
  // when it is destroyed.
  ModelFeatureStore* store = db.treeIndex->store;
  db.treeIndex->store = nullptr;
  EXPECT_EQ(databaseModelCount(&db), 0);
  db.treeIndex->store = store;
}

// A row may touch several fields. The extra changes keep other checks satisfied, so that the named
// fault is the one that remains.
struct CorruptCase {
  const char* name;
  std::function<void(FileDescription&)> change;
};

// Each row changes one field of the valid file; every row must fail with the
// stream's error flag set.
const CorruptCase kCorruptions[] = {
    {"magic 21", [](FileDescription& f) { f.magic = 21; }},
    {"format 8", [](FileDescription& f) { f.format = 8; }},
    {"format 2^63", [](FileDescription& f) { f.format = 1ull << 63; }},
    {"modelCount 10001", [](FileDescription& f) { f.modelCount = 10001; }},
    {"child count 11",
     [](FileDescription& f) {
       // The pool size is raised with the count. At 11 it stays within ten per node, 20 for two
       // nodes, and leaves room for the claimed children, so the limit on a single node has to
       // refuse the file.
       f.nodes[0].declaredChildren = 11;
       f.poolSize = 11;
     }},
    {"child count above the pool room", [](FileDescription& f) { f.poolSize = 0; }},
    {"child counts add up to P - 1", [](FileDescription& f) { f.poolSize = 2; }},
    {"pool size above ten per node", [](FileDescription& f) { f.poolSize = 21; }},
    {"negative pool size", [](FileDescription& f) { f.poolSize = -5; }},
    {"node dim 129", [](FileDescription& f) { f.nodes[0].dim = 129; }},
    {"node type 3", [](FileDescription& f) { f.nodes[1].type = 3; }},
    {"node type 0", [](FileDescription& f) { f.nodes[0].type = 0; }},
    {"record dim 129", [](FileDescription& f) { f.records[0].dim = 129; }},
    {"centroid row count 11",
     [](FileDescription& f) {
       // The row is written in full, 11 times 128 floats, so the stream does not run short at this
       // point.
       f.centroidRows = 1;
       f.centroidCounts = {11};
     }},
    {"negative centroid row count", [](FileDescription& f) { f.centroidRows = -1; }},
    {"centroid rows above the node count",
     [](FileDescription& f) {
       // Three rows exceed the two nodes. As all of them are empty, the counts are the only bytes
       // added.
       f.centroidRows = 3;
       f.centroidCounts = {0, 0, 0};
     }},
    {"centroid dim 129", [](FileDescription& f) { f.centroidDim = 129; }},
    {"negative store model count",
     [](FileDescription& f) {
       // With both arrays cleared, nothing but the trailer follows the negative count.
       f.storeModels = -1;
       f.recordCounts.clear();
       f.records.clear();
     }},
    {"store model count differs from the header", [](FileDescription& f) { f.storeModels = 2; }},
    {"record count 129", [](FileDescription& f) { f.recordCounts = {129}; }},
    {"negative record count", [](FileDescription& f) { f.recordCounts = {-1}; }},
    {"trailer + 1", [](FileDescription& f) { f.trailerDelta = 1; }},
    {"trailer - 1", [](FileDescription& f) { f.trailerDelta = -1; }},
    {"header N differs from E", [](FileDescription& f) { f.headerEntries = 2; }},
    {"negative entry count", [](FileDescription& f) { f.entryCount = -1; }},
    {"huge entry count",
     [](FileDescription& f) {
       // The header gets the same value, since a mismatch between the two would be refused for a
       // different reason.
       f.entryCount = 0x7fffffff;
       f.headerEntries = 0x7fffffff;
     }},
    {"groups not dense", [](FileDescription& f) { f.entries[0].group = 1; }},
    {"key out of range", [](FileDescription& f) { f.entries[0].key = 1; }},
    {"negative key", [](FileDescription& f) { f.entries[0].key = -3; }},
    {"model vector count differs from the groups",
     [](FileDescription& f) {
       // Both vectors are valid by themselves, but the single entry forms just one group.
       f.modelCount = 2;
       f.vectorIds = {{1}, {1}};
     }},
    {"no model vectors",
     [](FileDescription& f) {
       f.modelCount = 0;
       f.vectorIds.clear();
     }},
    {"no nodes",
     [](FileDescription& f) {
       f.nodeCount = 0;
       // The vector has no ids, because no node number lies below a node count of 0.
       f.vectorIds = {{}};
     }},
    {"child index out of range", [](FileDescription& f) { f.nodes[0].children = {2}; }},
    {"negative child index", [](FileDescription& f) { f.nodes[0].children = {-1}; }},
    {"root named as a child", [](FileDescription& f) { f.nodes[0].children = {0}; }},
    {"node with two parents",
     [](FileDescription& f) {
       // Both slots hold valid references and the index of an existing node. Only the second link
       // to node 1 breaks the tree.
       f.nodes[0] = {kNodeInternal, 128, {0, 0}, {0, 0}, {1, 1}};
     }},
    {"cycle below the root",
     [](FileDescription& f) {
       // Nodes 2 and 3 name each other, so each has exactly one parent and counting parents finds
       // nothing wrong. They show up only because the root cannot reach them.
       f.nodeCount = 4;
       f.weights = {0, 1, 1, 1};
       f.nodes.push_back({kNodeInternal, 128, {-1}, {-1}, {3}});
       f.nodes.push_back({kNodeInternal, 128, {-1}, {-1}, {2}});
     }},
    {"depth 31", [](FileDescription& f) { f = chainOfDepth(31); }},
    {"node dim differs from the record's", [](FileDescription& f) { f.nodes[0].dim = 64; }},
    {"node dim differs from the centroid table's", [](FileDescription& f) {
       // The chain is used because the default file has no centroid row. Here the root refers to
       // row 0, with node dimension 128 against 64 in the table.
       f = chainOfDepth(2);
       f.centroidDim = 64;
     }},
    {"referenced centroid table of dim 0", [](FileDescription& f) {
       f = chainOfDepth(2);
       f.centroidDim = 0;
       // The nodes follow the table to 0, so the two agree and the missing length itself is left
       // to be noticed.
       for (NodeDescription& n : f.nodes) n.dim = 0;
     }},
    {"centroid reference to a leaf", [](FileDescription& f) {
       // The row exists and holds one centroid, so the reference can be resolved. It is refused
       // because child 1 is a leaf, which needs a record.
       f.nodes[0].refFirst = {kCentroidRowBase};
       f.centroidRows = 1;
       f.centroidCounts = {1};
     }},
    {"record reference to a missing record", [](FileDescription& f) { f.nodes[0].refSecond = {1}; }},
    {"record without descriptor", [](FileDescription& f) { f.records[0].dim = 0; }},
    {"NaN node weight", [](FileDescription& f) { f.weights[1] = std::nanf(""); }},
    {"infinite node weight", [](FileDescription& f) { f.weights[0] = INFINITY; }},
    {"NaN vector weight", [](FileDescription& f) { f.vectorWeights = {{std::nanf("")}}; }},
    {"negative node weight", [](FileDescription& f) { f.weights[1] = -0.5f; }},
    {"node weights whose sum overflows", [](FileDescription& f) { f.weights = {3e38f, 3e38f}; }},
    {"negative vector weight", [](FileDescription& f) { f.vectorWeights = {{-1.0f}}; }},
    {"vector weights whose sum overflows", [](FileDescription& f) {
       f.vectorIds = {{0, 1}};
       // Each weight is finite, but 3e38 + 3e38 is past the largest float, about 3.4e38.
       f.vectorWeights = {{3e38f, 3e38f}};
     }},
    {"NaN descriptor threshold", [](FileDescription& f) { f.descriptorThreshold = std::nanf(""); }},
    {"infinite descriptor threshold", [](FileDescription& f) { f.descriptorThreshold = INFINITY; }},
    {"negative descriptor threshold", [](FileDescription& f) { f.descriptorThreshold = -0.001f; }},
    {"vector id not below the node count", [](FileDescription& f) { f.vectorIds = {{2}}; }},
    {"vector ids not ascending", [](FileDescription& f) {
       // Both ids are in range and have a weight; just their order is wrong.
       f.vectorIds = {{1, 0}};
       f.vectorWeights = {{1.0f, 1.0f}};
     }},
    {"duplicate key", [](FileDescription& f) {
       // Everything is raised to two and the groups are 0 and 1, so both entries having key 0 is
       // the only conflict. The second model has no records, which is allowed.
       f.headerEntries = 2;
       f.entryCount = 2;
       f.entries = {{0, 77, 0, 0}, {1, 78, 0, 1}};
       f.modelCount = 2;
       f.vectorIds = {{1}, {1}};
       f.storeModels = 2;
       f.recordCounts = {1, 0};
     }},
    {"vector longer than the tree", [](FileDescription& f) {
       // With two nodes, a third id has to repeat one of the others.
       f.vectorIds = {{0, 1, 1}};
       f.vectorWeights = {{1.0f, 1.0f, 1.0f}};
     }},
};

TEST(RecognitionDatabaseReader, RejectsEachCorruptField) {
  for (const CorruptCase& c : kCorruptions) {
    // A new description for each row keeps one row's change from leaking into the next.
    FileDescription f;
    c.change(f);
    const ReadResult r = readBytes(emit(f));
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.failed, -1) << c.name;
  }
}

// The counterpart of the table above: values right at a limit must pass, so a check that is one
// too strict shows up here.
TEST(RecognitionDatabaseReader, AcceptsTheLimitsThemselves) {
  struct Row {
    const char* name;
    std::function<void(FileDescription&)> change;
  } rows[] = {
      {"format 7", [](FileDescription& f) { f.format = 7; }},
      {"ten children", [](FileDescription& f) {
         // Eleven nodes: a root and ten leaves. Slot `i` refers to record `i` of model 0 and leads
         // to node `i + 1`, so the vector ids run from 1 to 10 in ascending order.
         f.nodeCount = 11;
         f.weights.assign(11, 1.0f);
         f.nodes.assign(11, NodeDescription{kNodeLeaf, 128, {}, {}, {}});
         f.nodes[0] = {kNodeInternal, 128, {}, {}, {}};
         f.vectorIds = {{}};
         for (int32_t i = 0; i < 10; ++i) {
           f.nodes[0].refFirst.push_back(0);
           f.nodes[0].refSecond.push_back(i);
           f.nodes[0].children.push_back(i + 1);
           f.vectorIds[0].push_back(i + 1);
         }
         f.vectorWeights = {std::vector<float>(10, 1.0f)};
         f.recordCounts = {10};
         f.records.assign(10, RecordDescription{});
       }},
      {"depth 30", [](FileDescription& f) { f = chainOfDepth(30); }},
      {"zero descriptor threshold and weights", [](FileDescription& f) {
         // Zero is the lower end for the threshold and the weights; only negative values are
         // refused.
         f.descriptorThreshold = 0.0f;
         f.weights = {0.0f, 0.0f};
         f.vectorWeights = {{0.0f}};
       }},
      {"large weights with finite sums", [](FileDescription& f) {
         // The sum is 3e38, just under the largest float of about 3.4e38.
         f.weights = {1.5e38f, 1.5e38f};
         f.vectorWeights = {{3e38f}};
       }},
      {"two entries, keys swapped", [](FileDescription& f) {
         f.headerEntries = 2;
         f.entryCount = 2;
         // Keys may come in any order as long as each one below the entry count is used once.
         // Groups stay 0 and 1.
         f.entries = {{0, 77, 1, 0}, {1, 78, 0, 1}};
         f.modelCount = 2;
         f.vectorIds = {{1}, {1}};
         f.storeModels = 2;
         f.recordCounts = {1, 0};
       }},
  };
  for (const Row& row : rows) {
    FileDescription f;
    row.change(f);
    const ReadResult r = readBytes(emit(f));
    EXPECT_TRUE(r.ok) << row.name;
    EXPECT_EQ(r.failed, 0) << row.name;
  }
}

TEST(RecognitionDatabaseReader, ReadsAnyDescriptorDimensionAs128Floats) {
  FileDescription f;
  f.records[0].dim = 5;  // the emitter still writes 128 floats
  RecognitionDatabase db;
  ASSERT_TRUE(readBytes(emit(f), &db).ok);
  const FeatureRecord* rec = db.treeIndex->store->record(0, 0);
  // The dimension is normalised to 128 while reading, which is why the nodes with dimension 128
  // still match this record.
  EXPECT_EQ(rec->dim, 128);
  EXPECT_EQ(rec->borrowed, 1);
  // Exact comparison works because 127/128 has an exact binary form.
  EXPECT_EQ(rec->descriptor[127], 127.0f / 128.0f);
}

TEST(RecognitionDatabaseReader, OwnedNodeRecordsAreCheckedToo) {
  struct Row {
    // The reader is told there are 4 nodes, so child 3 is the last valid index and 4 the first
    // invalid one.
    uint32_t type, dim, c;
    int32_t child;
    bool ok;
  } rows[] = {{kNodeInternal, 128, 2, 3, true}, {kNodeInternal, 128, 2, 4, false}, {kNodeLeaf, 128, 0, 0, true},
              {5, 128, 0, 0, false},          {kNodeInternal, 129, 1, 1, false}, {kNodeInternal, 64, 11, 1, false}};
  for (const Row& row : rows) {
    ByteEmitter e;
    e.u32(row.type).u32(9).u32(row.dim).u32(row.c);
    // All three arrays get the same value; the child index is the one under test.
    for (int k = 0; k < 3; ++k) {
      for (uint32_t s = 0; s < row.c; ++s) e.i32(row.child);
    }
    MemorySource source(e.bytes());
    StreamReader reader = source.reader();
    KeypointTreeNode node;
    uint64_t bytes = 0;
    EXPECT_EQ(readKeypointTreeNodeOwned(&reader, &node, 4, &bytes), row.ok) << row.type << " " << row.c;
    EXPECT_EQ(StreamReader::failed(&reader), row.ok ? 0 : -1);
    if (row.ok) {
      // The counter must match what was written: a node with two children takes 16 bytes of fixed
      // fields and 3 * 2 * 4 of arrays, 40 in all.
      EXPECT_EQ(bytes, e.size());
      EXPECT_EQ(node.childCount, static_cast<int32_t>(row.c));
      // The arrays belong to the node here, unlike those of a node read into pools.
      EXPECT_EQ(node.borrowed, 0);
    }
  }
}

// Nodes read one after another into caller pools: each takes the next
// slices, and a node with more children than the room left fails.
TEST(RecognitionDatabaseReader, PooledNodeRecordsTakeTheNextSlices) {
  ByteEmitter e;
  // The first three nodes use 2 + 0 + 3 = 5 slots, exactly the room given.
  const uint32_t counts[] = {2, 0, 3, 2};  // the last one exceeds a room of 5
  for (uint32_t c : counts) {
    e.u32(c ? kNodeInternal : kNodeLeaf).u32(7).u32(128).u32(c);
    for (int k = 0; k < 3; ++k) {
      // The remainder keeps the values below the node count of 4, so they are valid child indices,
      // while `k` still makes the arrays differ.
      for (uint32_t slot = 0; slot < c; ++slot) e.i32(static_cast<int32_t>(10 * k + slot) % 4);
    }
  }
  MemorySource source(e.bytes());
  StreamReader reader = source.reader();
  int32_t first[5] = {}, second[5] = {}, children[5] = {};
  const float* centroids[5] = {};
  // The cursors are shared by the following calls. Each successful read moves them on and lowers
  // the room.
  NodePoolCursors cursors{first, second, children, centroids, 5};
  KeypointTreeNode nodes[4];
  uint64_t bytes = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(readKeypointTreeNode(&reader, &nodes[i], &cursors, 4, &bytes)) << i;
  EXPECT_EQ(cursors.room, 0);
  EXPECT_EQ(cursors.children, children + 5);
  EXPECT_EQ(nodes[0].children, children);
  // Node 1 has no children and takes no slots, so node 2 starts right behind the two slots of node
  // 0.
  EXPECT_EQ(nodes[2].children, children + 2);
  EXPECT_EQ(nodes[2].refSecond, second + 2);
  EXPECT_EQ(nodes[2].centroids, centroids + 2);
  EXPECT_EQ(nodes[2].borrowed, 1);
  EXPECT_EQ(nodes[2].childCount, 3);
  EXPECT_EQ(second[3], 11 % 4);  // the second node with children: slot 1 of refSecond
  EXPECT_EQ(nodes[1].childCount, 0);
  EXPECT_FALSE(readKeypointTreeNode(&reader, &nodes[3], &cursors, 4, &bytes));
  EXPECT_EQ(StreamReader::failed(&reader), -1);
  // The refused node leaves the room as it was.
  EXPECT_EQ(cursors.room, 0);
}

// A record reads into a slot it then borrows; an owned descriptor it held
// is released, and bad dimensions or a missing slot fail.
TEST(RecognitionDatabaseReader, FeatureRecordsRoundTripThroughASlot) {
  // Lives outside the inner block, so the records are gone and their memory is back when the live
  // blocks are counted.
  testing_support::CountingAllocator counting;
  {
    FeatureRecord written;
    written.keypoint = {10.5f, 20.25f, 1.5f, 0.25f, -0.5f, 12.0f};
    written.windowRadius = 4.0f;
    float values[96];
    for (int k = 0; k < 96; ++k) values[k] = static_cast<float>(k) / 96.0f;
    ASSERT_TRUE(written.setDescriptor(values, 96));  // stored padded to 128
    testing_support::MemorySink sink;
    StreamWriter writer = sink.writer();
    uint64_t out = 0;
    ASSERT_TRUE(writeFeatureRecord(&writer, &written, &out));
    // A record that never got a descriptor is written with dimension 0 and no floats, 32 bytes
    // instead of 544.
    FeatureRecord bare;
    bare.keypoint = written.keypoint;
    ASSERT_TRUE(writeFeatureRecord(&writer, &bare, &out));

    MemorySource source(sink.bytes());
    StreamReader reader = source.reader();
    FeatureRecord read;
    ASSERT_TRUE(read.setDescriptor(values, 8));  // owned: released by the read
    float slot[128];
    uint64_t in = 0;
    ASSERT_TRUE(readFeatureRecord(&reader, &read, &in, slot));
    EXPECT_EQ(read.descriptor, slot);
    EXPECT_EQ(read.borrowed, 1);
    EXPECT_EQ(read.dim, 128);
    // Value 95 is the last real one of the 96; the slot behind it is filled up to 128 with zeros.
    EXPECT_EQ(slot[95], 95.0f / 96.0f);
    EXPECT_EQ(slot[127], 0.0f);
    EXPECT_EQ(read.keypoint.m_srcY, 20.25f);
    EXPECT_EQ(read.windowRadius, 4.0f);
    ASSERT_TRUE(readFeatureRecord(&reader, &read, &in, nullptr));  // no descriptor: no slot needed
    EXPECT_EQ(read.descriptor, nullptr);
    EXPECT_EQ(read.dim, 0);
    // The reader must account for the same bytes as the writer, with and without a descriptor.
    EXPECT_EQ(in, out);
  }
  EXPECT_EQ(counting.liveBlocks(), 0);

  // 129 is refused for its length. 128 is a valid length, but without a slot there is nowhere to
  // put the values. The bytes end after the dimension, as reading should get no further.
  for (uint32_t dim : {129u, 128u}) {
    ByteEmitter e;
    e.f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).u32(dim);
    MemorySource source(e.bytes());
    StreamReader reader = source.reader();
    FeatureRecord read;
    EXPECT_FALSE(readFeatureRecord(&reader, &read, nullptr, nullptr)) << dim;  // too long, or no slot
    EXPECT_EQ(StreamReader::failed(&reader), -1) << dim;
  }
}

TEST(RecognitionDatabaseReader, StopsAtTheFirstOversizedCount) {
  FileDescription f;
  // One above the limit. The file ends at this count, so `end` marks the first byte the reader
  // must not request.
  f.nodeCount = kMaxTreeNodes + 1;
  f.stopAfterNodeCount = true;
  std::vector<uint8_t> bytes = emit(f);
  const size_t end = bytes.size();
  bytes.resize(end + 4096, 0xAB);  // more follows, but nothing more is read
  const ReadResult r = readBytes(bytes);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failed, -1);
  EXPECT_EQ(r.position, end);
}

TEST(RecognitionDatabaseReader, MissingArgumentsLeaveTheFlagAlone) {
  MemorySource source(emit(FileDescription{}));
  StreamReader reader = source.reader();
  // Missing arguments are the caller's error and say nothing about the stream, so the flag must
  // keep its value.
  reader.error = 0;
  EXPECT_FALSE(readRecognitionDatabase(&reader, nullptr));
  EXPECT_EQ(reader.error, 0);
  RecognitionDatabase db;
  EXPECT_FALSE(readRecognitionDatabase(nullptr, &db));
  // With no reader given, the source must not have been called at all.
  EXPECT_EQ(source.calls(), 0);
}

TEST(RecognitionDatabaseReader, ShortStreamsFail) {
  // None of these lengths holds even the four-byte magic.
  for (size_t n : {0u, 1u, 3u}) {
    const ReadResult r = readBytes(std::vector<uint8_t>(n, 20));
    EXPECT_FALSE(r.ok) << n;
    EXPECT_EQ(r.failed, -1) << n;
  }
}

// ---- Files from the test builder ----------------------------------------

const std::vector<uint8_t>& builtFile() {
  // Built on first use and then shared. Callers take a copy or read it through a const reference.
  static const std::vector<uint8_t> bytes = testing_support::writeTestDatabase({2, 128, 96, 5, 16, 4});
  return bytes;
}

const std::vector<uint8_t>& smallBuiltFile() {
  // The tests that repeat a read for each byte or each allocation use this file, since their cost
  // grows quickly with its size.
  static const std::vector<uint8_t> bytes = testing_support::writeTestDatabase({1, 96, 80, 3, 6, 3});
  return bytes;
}

TEST(RecognitionDatabaseFile, WriteReadWriteIsByteIdentical) {
  const std::vector<uint8_t>& first = builtFile();
  ASSERT_FALSE(first.empty());
  uint64_t format = 0;
  // The format sits at offset 4, behind the magic. The eight header bytes after it must be zero.
  std::memcpy(&format, first.data() + 4, 8);
  EXPECT_EQ(format, kDatabaseWrittenFormat);
  for (int k = 8; k < 16; ++k) EXPECT_EQ(first[4 + k], 0) << k;

  RecognitionDatabase db;
  ASSERT_TRUE(readBytes(first, &db).ok);
  EXPECT_EQ(db.format, kDatabaseWrittenFormat);
  EXPECT_EQ(testing_support::writeDatabaseBytes(db), first);

  // Reading again into the same object replaces both parts.
  ASSERT_TRUE(readBytes(smallBuiltFile(), &db).ok);
  EXPECT_EQ(db.entryTable->count, 1);
  EXPECT_EQ(testing_support::writeDatabaseBytes(db), smallBuiltFile());
}

TEST(RecognitionDatabaseFile, EveryBuiltRecordDescendsToALeafWithinTheDepthLimit) {
  RecognitionDatabase db;
  ASSERT_TRUE(readBytes(builtFile(), &db).ok);
  const KeypointTreeIndex& t = *db.treeIndex;
  // Makes sure the tree has more to it than a root and two children, so the descent below means
  // something.
  ASSERT_GT(t.nodeCount, 3u);
  int32_t ownLeaf = 0, records = 0;
  for (int32_t m = 0; m < t.store->modelCount; ++m) {
    for (int32_t r = 0; r < t.store->recordCounts[m]; ++r, ++records) {
      const FeatureRecord* rec = t.store->record(m, r);
      // Starts at the root and counts the links followed: a leaf directly under the root gives one
      // step.
      int32_t node = 0, steps = 0;
      for (;; ++steps) {
        float distance = 0.0f;
        int32_t child = -1, slot = -1;
        ASSERT_TRUE(t.nodes[node].nearestChild(rec->descriptor, &distance, &child, &slot));
        // A leaf succeeds without naming a child, which ends the descent.
        if (child < 0) break;
        node = child;
      }
      EXPECT_LE(steps, kMaxTreeDepth);
      EXPECT_EQ(t.nodes[node].type, kNodeLeaf);
      // Compares addresses: the leaf must point at this very record in the store, not at one with
      // equal values.
      ownLeaf += t.nodes[node].leafRecord == rec ? 1 : 0;
    }
  }
  // The tree is a coarse clustering, but most records find themselves.
  EXPECT_GT(ownLeaf, records / 2);
}

// The sizes of the callback calls the format prescribes for a database: one
// call per scalar field, one per array, 584 for the header.
std::vector<uint64_t> expectedCallSizes(const RecognitionDatabase& db) {
  // The magic, the header as one block, and the entry count. Each entry then adds four calls of 4,
  // 8, 4 and 4 bytes.
  std::vector<uint64_t> s{4, 584, 4};
  for (int32_t i = 0; i < db.entryTable->count; ++i) s.insert(s.end(), {4, 8, 4, 4});
  const KeypointTreeIndex& t = *db.treeIndex;
  // Nine scalars up to the node count, then the pool size and the weights as one array.
  s.insert(s.end(), 9, 4);
  s.push_back(4);
  s.push_back(4ull * t.nodeCount);
  for (uint32_t i = 0; i < t.nodeCount; ++i) {
    s.insert(s.end(), {4, 4, 4, 4});
    const uint64_t c = static_cast<uint64_t>(t.nodes[i].childCount);
    // A node without children makes no array calls, not even of length zero. With three children
    // it adds three calls of 12 bytes.
    if (c) s.insert(s.end(), {4 * c, 4 * c, 4 * c});
  }
  s.push_back(4);
  for (uint32_t m = 0; m < t.modelCount; ++m) {
    s.push_back(4);
    const uint64_t n = static_cast<uint64_t>(t.modelVectors[m].n);
    if (t.modelVectors[m].n > 0) s.insert(s.end(), {4 * n, 4 * n});
  }
  const CentroidTable& c = *t.centroidTable;
  s.insert(s.end(), {4, 4, 4, 4, 4ull * static_cast<uint64_t>(c.rowCount)});
  for (int32_t r = 0; r < c.rowCount; ++r) {
    // An empty row is skipped; a row of 2 centroids of 128 floats is one call of 1024 bytes.
    if (c.counts[r]) s.push_back(4ull * static_cast<uint64_t>(c.counts[r]) * static_cast<uint64_t>(c.dim));
  }
  const ModelFeatureStore& st = *t.store;
  const uint64_t m = static_cast<uint64_t>(st.modelCount);
  s.insert(s.end(), {4, 4, 4, 4 * m, 4 * m, 4 * m});
  for (uint64_t i = 0; i < m; ++i) {
    // The keypoint arrives as one block of 24 bytes, then the dimension, the 512-byte descriptor
    // and the radius. This holds for records that have a descriptor.
    for (int32_t r = 0; r < st.recordCounts[i]; ++r) s.insert(s.end(), {24, 4, 512, 4});
  }
  s.push_back(4);
  return s;
}

struct RecordingSource {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  std::vector<uint64_t> calls;
  static uint64_t read(void* user, void* buffer, uint64_t n) {
    auto* self = static_cast<RecordingSource*>(user);
    // Records the size asked for, before it is cut to what is left, so a short read would still
    // show the full request.
    self->calls.push_back(n);
    const uint64_t take = std::min<uint64_t>(n, self->bytes.size() - self->position);
    std::memcpy(buffer, self->bytes.data() + self->position, take);
    self->position += take;
    return take;
  }
};

TEST(RecognitionDatabaseFile, CallbackSeesOneCallPerFieldAndArray) {
  RecordingSource source;
  source.bytes = builtFile();
  StreamReader reader{0, {&source, &RecordingSource::read}};
  RecognitionDatabase db;
  ASSERT_TRUE(readRecognitionDatabase(&reader, &db));
  EXPECT_EQ(source.calls, expectedCallSizes(db));
}

// Tracks the largest single request; forwards to the C runtime.
struct PeakHooks {
  // Static because the hooks are installed with a null user pointer and so have no object to
  // reach.
  static inline uint64_t largest = 0;
  static void* alloc(void*, uint64_t size) {
    largest = std::max(largest, size);
    return std::malloc(size);
  }
  static void release(void*, void* block) { std::free(block); }
};

class PeakAllocation {
 public:
  // Saves the current hooks and puts them back in the destructor. Blocks obtained in between come
  // from `malloc` and go back through `free`, so they should be released while this object is
  // alive.
  PeakAllocation() : previous_(currentAllocatorHooks()) {
    // The peak is static and would otherwise carry over from an earlier use.
    PeakHooks::largest = 0;
    const AllocatorHooks hooks{nullptr, &PeakHooks::alloc, &PeakHooks::release};
    setAllocatorHooks(&hooks);
  }
  ~PeakAllocation() { setAllocatorHooks(&previous_); }
  uint64_t largest() const { return PeakHooks::largest; }

 private:
  AllocatorHooks previous_;
};

TEST(RecognitionDatabaseFile, EveryTruncatedPrefixFailsCleanly) {
  // Fetched before the hooks go in, so building the file does not count towards the peak.
  const std::vector<uint8_t>& file = smallBuiltFile();
  ASSERT_FALSE(file.empty());
  PeakAllocation peak;
  // Stops one byte short of the whole file, so even a file lacking only the last trailer byte has
  // to fail.
  for (size_t n = 0; n < file.size(); ++n) {
    const ReadResult r = readBytes(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(n)));
    ASSERT_FALSE(r.ok) << n;
    ASSERT_EQ(r.failed, -1) << n;
  }
  EXPECT_LE(peak.largest(), 64ull << 20);
}

TEST(RecognitionDatabaseFile, HugeCountsInTinyFilesReserveLittle) {
  FileDescription entries;
  entries.entryCount = 0x7fffffff;
  entries.headerEntries = 0x7fffffff;
  FileDescription nodes = chainOfDepth(2);
  // The highest values the limits permit, so the range checks let them through and only the
  // missing data can stop the read.
  nodes.nodeCount = kMaxTreeNodes;
  nodes.poolSize = static_cast<int32_t>(10 * kMaxTreeNodes);
  PeakAllocation peak;
  for (const FileDescription& f : {entries, nodes}) {
    std::vector<uint8_t> bytes = emit(f);
    // At 700 bytes the file ends soon after the counts. The pool size ends at byte 652, which
    // leaves 48 bytes for the weights of all claimed nodes.
    bytes.resize(std::min<size_t>(bytes.size(), 700));
    EXPECT_FALSE(readBytes(bytes).ok);
  }
  EXPECT_LE(peak.largest(), 1ull << 20);
}

// Records without descriptors, and counts that claim more than the file
// holds, make no block out of proportion to the file: each allocation stays
// within a few times the bytes that arrived.
TEST(RecognitionDatabaseFile, BlocksStayInProportionToTheFile) {
  FileDescription bare;
  constexpr int32_t kModels = 300;
  bare.headerEntries = kModels;
  bare.entryCount = kModels;
  bare.entries.clear();
  for (int32_t i = 0; i < kModels; ++i) bare.entries.push_back({i, uint64_t(100 + i), i, i});
  bare.modelCount = kModels;
  bare.vectorIds.assign(kModels, {1});
  bare.storeModels = kModels;
  // 300 models of 128 records make 38,400 records of 32 bytes. A 512-byte slot for each would need
  // over 19 million bytes, well past four times the file's 1.2 million.
  bare.recordCounts.assign(kModels, 128);
  bare.records.assign(size_t{kModels} * 128, RecordDescription{0});
  const std::vector<uint8_t> bareFile = emit(bare);
  // The same store count, its arrays cut short.
  const std::vector<uint8_t> shortFile(bareFile.begin(), bareFile.end() - (kModels * 128 * 32 + kModels * 12 - 8));
  // The short file loses the trailer, all records and all but 12 bytes of the three store arrays,
  // so it still claims 300 models with next to nothing behind them.
  for (const std::vector<uint8_t>* file : {&bareFile, &shortFile}) {
    // One per file, so the second file is measured from zero.
    PeakAllocation peak;
    EXPECT_FALSE(readBytes(*file).ok);  // a record without a descriptor is refused at the end
    EXPECT_LE(peak.largest(), 4 * file->size()) << file->size();
  }
}

// A store of more models than the matcher reserves counters for: matches of
// model 10,003 are counted in a counter of its own.
TEST(TreeMatcherVotes, CountsModelsPastTheReservedCounters) {
  constexpr int32_t kModels = 10005, kModel = 10003;
  FileDescription f;
  f.headerEntries = kModels;
  f.entryCount = kModels;
  f.entries.clear();
  // Every model its own entry, all in one group: one model vector.
  for (int32_t i = 0; i < kModels; ++i) f.entries.push_back({i, uint64_t(100 + i), i, 0});
  // Points the root's only slot at record 0 of the high model, so reaching the leaf means matching
  // that model.
  f.nodes[0].refFirst = {kModel};
  f.storeModels = kModels;
  f.recordCounts.assign(kModels, 0);
  f.recordCounts[0] = 1;  // the first model must have records for the binary codes
  f.recordCounts[kModel] = 1;
  // Records are stored in model order: the first belongs to model 0, the second to `kModel`.
  f.records.assign(2, RecordDescription{});
  RecognitionDatabase db;
  ASSERT_TRUE(readBytes(emit(f), &db).ok);
  // Guards the premise: if more counters were reserved, this test would no longer exercise the
  // growth.
  ASSERT_GT(db.treeIndex->store->modelCount, TreeMatcher::kReservedModels);

  // Five frame features with the record's own descriptor reach its leaf.
  const FeatureRecord& record = *db.treeIndex->store->record(kModel, 0);
  std::vector<FeatureRecord> frame(5);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(frame[size_t(i)].setDescriptor(record.descriptor, 128));
    frame[size_t(i)].keypoint = record.keypoint;
    // Shifts each feature by one pixel, x from 10 to 14, so the five share a descriptor but not a
    // position.
    frame[size_t(i)].keypoint.m_srcX += static_cast<float>(i);
  }
  TreeMatcher matcher;
  ASSERT_TRUE(matcher.valid());
  BowVector query;
  ASSERT_TRUE(matcher.matchByTree(frame.data(), 5, 160, 120, *db.treeIndex, &query));
  ASSERT_EQ(matcher.keypointMatches.size(), 5u);
  EXPECT_EQ(matcher.keypointMatches[0].modelIndex, kModel);
  // There must be a counter for each model in the store, not just for those that were matched.
  ASSERT_EQ(matcher.modelVotes.size(), static_cast<size_t>(kModels));
  EXPECT_EQ(matcher.modelVotes[kModel], 5u);
  EXPECT_GT(query.n, 0);
}

// ---- Allocation failures ------------------------------------------------

struct CapturedOutput {
  std::string text;
  // Appends by length, so the text needs no terminating zero.
  static void sink(void* user, const char* s, size_t n) { static_cast<CapturedOutput*>(user)->text.append(s, n); }
};

TEST(RecognitionDatabaseFile, EachFailedAllocationFailsTheReadAndNamesPoolSites) {
  // Builds the file before allocations start to fail, so only the read is affected.
  const std::vector<uint8_t>& file = smallBuiltFile();
  ASSERT_FALSE(file.empty());
  std::set<std::string> messages;
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& allocator) {
    CapturedOutput out;
    platform::crtSetOutputSink(&CapturedOutput::sink, &out);
    const ReadResult r = readBytes(file);
    // The sink holds a pointer to `out`, so it is removed before `out` goes away.
    platform::crtSetOutputSink(nullptr, nullptr);
    // No failure occurred in this run, so the read must succeed and print nothing.
    if (allocator.failures() == 0) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(out.text, "");
    } else {
      // Result and flag must agree whichever allocation failed. The texts are gathered over all
      // runs, and the set folds repeats.
      EXPECT_EQ(r.ok, r.failed == 0);
      if (!out.text.empty()) messages.insert(out.text);
    }
  });
  const std::set<std::string> expected = {
      "OUT_OF_MEMORY at 1340\n", "OUT_OF_MEMORY at 1343\n", "OUT_OF_MEMORY at 1346\n",
      "OUT_OF_MEMORY at 1349\n", "OUT_OF_MEMORY at 1153\n", "OUT_OF_MEMORY at 1156\n"};
  // Compares the whole set: each text must have appeared in some run and no other may. Changing a
  // number in these messages means changing it here too.
  EXPECT_EQ(messages, expected);
}

// ---- Writer ---------------------------------------------------------------

TEST(RecognitionDatabaseWriter, ReportsRefusedBytesAndMissingParts) {
  RecognitionDatabase db;
  ASSERT_TRUE(readBytes(smallBuiltFile(), &db).ok);
  // The limits refuse the very first byte, a byte inside the header, and the last byte of the
  // trailer.
  for (uint64_t limit : {uint64_t{0}, uint64_t{100}, uint64_t{smallBuiltFile().size() - 1}}) {
    testing_support::MemorySink sink;
    sink.setLimit(limit);
    StreamWriter writer = sink.writer();
    EXPECT_FALSE(writeRecognitionDatabase(&writer, &db)) << limit;
    EXPECT_EQ(StreamWriter::failed(&writer), -1) << limit;
  }
  RecognitionDatabase empty;
  testing_support::MemorySink sink;
  StreamWriter writer = sink.writer();
  EXPECT_FALSE(writeRecognitionDatabase(&writer, &empty));
  EXPECT_FALSE(writeRecognitionDatabase(nullptr, &db));
}

TEST(RecognitionDatabaseWriter, PadsShortDescriptorsAndRefusesLongOnes) {
  FeatureRecord shortRecord;
  // `setDimension` keeps the length at 5, whereas `setDescriptor` would already pad, so the
  // padding seen below is the writer's work.
  ASSERT_TRUE(shortRecord.setDimension(5));
  for (int k = 0; k < 5; ++k) shortRecord.descriptor[k] = static_cast<float>(k + 1);
  testing_support::MemorySink sink;
  StreamWriter writer = sink.writer();
  uint64_t bytes = 0;
  ASSERT_TRUE(writeFeatureRecord(&writer, &shortRecord, &bytes));
  EXPECT_EQ(bytes, 24u + 4 + 512 + 4);
  uint32_t dim = 0;
  std::memcpy(&dim, sink.bytes().data() + 24, 4);
  EXPECT_EQ(dim, 128u);
  float tail = -1.0f;
  // Offset 28 is where the descriptor starts, and 20 bytes further is the first float after the
  // five real ones. Starting `tail` at -1 makes the zero read back meaningful.
  std::memcpy(&tail, sink.bytes().data() + 28 + 5 * 4, 4);
  EXPECT_EQ(tail, 0.0f);

  FeatureRecord longRecord;
  ASSERT_TRUE(longRecord.setDimension(129));
  testing_support::MemorySink sink2;
  StreamWriter writer2 = sink2.writer();
  EXPECT_FALSE(writeFeatureRecord(&writer2, &longRecord, &bytes));
  EXPECT_EQ(StreamWriter::failed(&writer2), -1);
}

TEST(RecognitionDatabase, AttachBorrowsAndReleaseForgets) {
  // Declared first so that they outlive the databases that borrow them. They are local objects, so
  // a database that freed them would break the test.
  KeypointTreeIndex index;
  DatabaseEntryTable table;
  {
    RecognitionDatabase db;
    // There is nothing to release yet, which is reported as false. A second attach is refused too
    // while parts are held.
    EXPECT_FALSE(db.release());
    EXPECT_TRUE(db.attach(&index, &table));
    EXPECT_FALSE(db.attach(&index, &table));
  }  // the borrowed parts survive the database
  RecognitionDatabase db;
  ASSERT_TRUE(db.attach(&index, &table));
  // Reading into a database that borrows its parts forgets them first.
  ASSERT_TRUE(readBytes(emit(FileDescription{}), &db).ok);
  EXPECT_NE(db.treeIndex, &index);
  // The read replaced the borrowed parts with its own, so the database owns what it holds again
  // and the release that follows applies to those.
  EXPECT_EQ(db.notOwned, 0);
  EXPECT_TRUE(db.release());
  EXPECT_EQ(db.treeIndex, nullptr);
}

}  // namespace
}  // namespace vizar
