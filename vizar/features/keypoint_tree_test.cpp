/*
 * Tests the pieces of a keypoint tree from the bottom up: first the centroid table and the record
 * store that hold the floats, then single nodes and a whole index. TreeFixture builds a small
 * valid index by hand; linkNodes turns the reference pairs in its slots into pointers, and
 * setParents fills the parent fields from the child lists. The nearest-child search is held
 * against a plain loop over the same centroids. The last test repeats construction while
 * allocations fail.
 */
#include "vizar/features/keypoint_tree.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/database_entry_table.h"

namespace vizar {
namespace {

// Floats per descriptor and centroid, small enough to check pool offsets by hand: two items take 2
// * 4 = 8 floats.
constexpr int32_t kDim = 4;

TEST(CentroidTableTest, CreatesPooledRowsBackToBack) {
  CentroidTable table;
  const int32_t counts[3] = {2, 0, 3};
  ASSERT_TRUE(table.create(3, kDim, counts));
  // Five items of 4 floats make 20. Row 0 takes floats 0 to 7 and the empty row 1 takes none, so
  // rows 1 and 2 start at the same address and only their counts tell them apart.
  EXPECT_EQ(table.poolSize, 20);
  EXPECT_EQ(table.pooled, 1);
  EXPECT_EQ(table.rows[0], table.pool);
  EXPECT_EQ(table.rows[1], table.pool + 8);
  EXPECT_EQ(table.rows[2], table.pool + 8);
  const float v[kDim] = {1, 2, 3, 4};
  // Item 2 of row 2 starts at 8 + 2 * 4 = 16 and is the last in the pool, so its fourth float
  // lands at index 19.
  EXPECT_TRUE(table.set(2, 2, v, kDim));
  EXPECT_EQ(table.at(2, 2), table.pool + 16);
  EXPECT_EQ(table.pool[19], 4.0f);
  // Refused in turn: an item past the row's count, an item in an empty row, a vector of the wrong
  // length and a negative row.
  EXPECT_FALSE(table.set(2, 3, v, kDim));
  EXPECT_FALSE(table.set(1, 0, v, kDim));
  EXPECT_FALSE(table.set(0, 0, v, 3));
  EXPECT_FALSE(table.set(-1, 0, v, kDim));
  // The empty row has a non-null row pointer, yet no item in it can be addressed.
  EXPECT_EQ(table.at(1, 0), nullptr);
  EXPECT_EQ(table.at(3, 0), nullptr);
  EXPECT_EQ(table.at(0, -1), nullptr);
  int32_t n = -1;
  EXPECT_TRUE(table.rowItemCount(2, &n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(table.rowItemCount(3, &n));
  EXPECT_FALSE(table.freeRow(0));  // pooled

  const int32_t negative[1] = {-1};
  EXPECT_FALSE(table.create(1, kDim, negative));
  // Each count fits an int32_t, but the two together times 4 floats come to almost 2^32, which
  // does not.
  const int32_t huge[2] = {INT32_MAX / 4, INT32_MAX / 4};
  EXPECT_FALSE(table.create(2, kDim, huge));
  // Zero rows make a valid table that needs no counts, and its pool is still non-null, so a null
  // pool does not mean an empty table.
  EXPECT_TRUE(table.create(0, kDim, nullptr));
  EXPECT_EQ(table.rowCount, 0);
  EXPECT_NE(table.pool, nullptr);
}

TEST(ModelFeatureStoreTest, PooledRecordsBorrowTheirSlices) {
  ModelFeatureStore store;
  const int32_t counts[3] = {2, 0, 1};
  ASSERT_TRUE(store.initPooled(3, kDim, counts));
  EXPECT_EQ(store.recordPoolCount, 3u);
  EXPECT_EQ(store.modelRecords(0), store.recordPool);
  // Unlike an empty centroid row, an empty model has a null pointer, not the start of the next
  // run.
  EXPECT_EQ(store.modelRecords(1), nullptr);
  EXPECT_EQ(store.modelRecords(2), store.recordPool + 2);
  EXPECT_EQ(store.modelRecords(-1), nullptr);
  EXPECT_EQ(store.modelRecords(3), nullptr);
  // Model 2 begins at pool record 2, whose slice starts at float 2 * 4 = 8.
  EXPECT_EQ(store.descriptor(2, 0), store.descriptorPool + 8);
  EXPECT_EQ(store.record(2, 0)->borrowed, 1);
  EXPECT_EQ(store.record(2, 1), nullptr);
  EXPECT_EQ(store.descriptor(0, -1), nullptr);
  int32_t n = 0;
  // A model without records gives false and leaves n alone; it does not report a count of 0.
  EXPECT_FALSE(store.recordCount(1, &n));
  EXPECT_TRUE(store.recordCount(0, &n));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(store.setSize(2, 640, 480));
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(store.modelSize(2, &w, &h));
  EXPECT_EQ(w, 640u);
  // Model 1 exists, but its size can be read only once it has records.
  EXPECT_FALSE(store.modelSize(1, &w, &h));
  EXPECT_FALSE(store.setSize(3, 1, 1));
  EXPECT_FALSE(store.freeModel(0));  // pooled

  FeatureRecord source[2];
  const float d[kDim] = {1, 2, 3, 4};
  source[0].setDescriptor(d, kDim);
  source[1].setDescriptor(d, kDim);
  EXPECT_TRUE(store.copyRecords(0, source, 2));
  EXPECT_EQ(store.descriptorPool[3], 4.0f);
  // The count must equal the model's 2 records; a shorter copy is refused, not taken as a partial
  // update.
  EXPECT_FALSE(store.copyRecords(0, source, 1));
  source[1].setDimension(8);
  EXPECT_FALSE(store.copyRecords(0, source, 2));  // a borrowed slice keeps its size

  // The earlier pools are gone after this call even though it fails, because the old contents are
  // released before the counts are checked.
  const int32_t bad[1] = {-2};
  EXPECT_FALSE(store.initPooled(1, kDim, bad));
}

TEST(ModelFeatureStoreTest, UnpacksPackedRecords) {
  // Only record 1 gets values, so the checks also cover the step from one packed record to the
  // next.
  PackedFeatureRecord packed[2] = {};
  for (int i = 0; i < 128; ++i) packed[1].descriptor[i] = static_cast<float>(i);
  packed[1].windowRadius = 3.5f;
  packed[1].m_srcX = 10.0f;
  packed[1].m_center_offset = 7.0f;
  FeatureRecord records[2];
  ASSERT_TRUE(unpackFeatureRecords(packed, records, 2));
  EXPECT_EQ(records[1].dim, 128);
  EXPECT_EQ(records[1].descriptor[127], 127.0f);
  EXPECT_EQ(records[1].windowRadius, 3.5f);
  EXPECT_EQ(records[1].keypoint.m_srcX, 10.0f);
  EXPECT_EQ(records[1].keypoint.m_center_offset, 7.0f);
}

// A two-level tree over one model of four records and a centroid table:
//   node 0 (internal): slot 0 -> node 1 (centroid row 0 item 0),
//                      slot 1 -> node 2 (leaf, record 0)
//   node 1 (internal): slot 0 -> node 3 (leaf, record 1),
//                      slot 1 -> node 4 (leaf, record 2)
//   node 5: named by nobody, of no type.
struct TreeFixture {
  KeypointTreeIndex index;

  // Memory comes from the allocator hooks and is handed to the index as raw pointers; the fixture
  // frees nothing itself.
  TreeFixture() {
    index.nodeCount = 6;
    index.modelCount = 1;
    index.nodes = newCountedArray<KeypointTreeNode>(6);
    index.nodePtrs = allocZeroedArray<KeypointTreeNode*>(6);
    index.nodeWeights = allocZeroedArray<float>(6);
    index.modelVectors = newCountedArray<BowVector>(1);
    index.store = hookNew<ModelFeatureStore>();
    index.centroidTable = hookNew<CentroidTable>();
    index.hasKeypointStore = 1;
    index.hasCentroidTable = 1;
    // Both ways of reaching a node, by array element and by pointer, must lead to the same object.
    for (uint32_t i = 0; i < 6; ++i) index.nodePtrs[i] = &index.nodes[i];
    const int32_t counts[1] = {4};
    EXPECT_TRUE(index.store->initPooled(1, kDim, counts));
    // Record r holds r, r + 1, r + 2, r + 3, so no two descriptors are equal.
    for (int32_t r = 0; r < 4; ++r) {
      for (int32_t i = 0; i < kDim; ++i) index.store->descriptor(0, r)[i] = static_cast<float>(r + i);
    }
    // One row with one item: row 0, item 0 is the only valid centroid reference.
    const int32_t rows[1] = {1};
    EXPECT_TRUE(index.centroidTable->create(1, kDim, rows));
    // In a pair, {kCentroidRowBase, 0} means centroid row 0, item 0, while {0, 2} means model 0,
    // record 2.
    internal(0, {1, 2}, {{kCentroidRowBase, 0}, {0, 0}});
    internal(1, {3, 4}, {{0, 1}, {0, 2}});
    // Leaves get a type but no init, because linkNodes rejects a leaf that has child arrays.
    for (int i : {2, 3, 4}) index.nodes[i].type = kNodeLeaf;
  }

  // Makes node i internal with one slot per child. init has to come first, since it fixes the
  // number of slots that setChildren and setRefs are checked against; refs[s] is the pair for slot
  // s.
  void internal(int i, const std::vector<int32_t>& children, const std::vector<std::vector<int32_t>>& refs) {
    KeypointTreeNode& node = index.nodes[i];
    EXPECT_TRUE(node.init(static_cast<int32_t>(children.size()), kDim));
    node.type = kNodeInternal;
    EXPECT_TRUE(node.setChildren(children.data(), static_cast<int32_t>(children.size())));
    for (size_t s = 0; s < refs.size(); ++s) EXPECT_TRUE(node.setRefs(static_cast<int32_t>(s), refs[s][0], refs[s][1]));
  }

  // Overwrites a slot's references (setRefs keeps set ones).
  void setRef(int node, int slot, int32_t first, int32_t second) {
    // This writes straight into the arrays with no range check, so slot must be below the node's
    // child count.
    index.nodes[node].refFirst[slot] = first;
    index.nodes[node].refSecond[slot] = second;
  }
};

TEST(KeypointTreeIndexTest, LinksRecordsAndCentroidsAndParents) {
  TreeFixture f;
  ASSERT_TRUE(f.index.linkNodes());
  KeypointTreeIndex& index = f.index;
  // Addresses are compared, not values: linked slots point into the table and the store, which
  // must therefore stay alive while the nodes are used.
  EXPECT_EQ(index.nodes[0].centroid(0), index.centroidTable->at(0, 0));
  EXPECT_EQ(index.nodes[0].centroid(1), index.store->descriptor(0, 0));
  // A leaf carries no reference of its own. Its record is the one named by the parent slot that
  // leads to it, so node 4 gets record 2 through slot 1 of node 1.
  EXPECT_EQ(index.nodes[2].leafRecord, index.store->record(0, 0));
  EXPECT_EQ(index.nodes[4].leafRecord, index.store->record(0, 2));
  EXPECT_TRUE(index.setParents());
  EXPECT_EQ(index.nodes[0].parent, kNoneMarker);
  EXPECT_EQ(index.nodes[1].parent, 0);
  EXPECT_EQ(index.nodes[4].parent, 1);
  EXPECT_EQ(index.nodes[5].parent, -1);
  // The root stays the root even when named as a child.
  index.nodes[1].children[1] = 0;
  EXPECT_TRUE(index.setParents());
  EXPECT_EQ(index.nodes[0].parent, kNoneMarker);
}

TEST(KeypointTreeIndexTest, LinkNodesRejectsInconsistentTrees) {
  // One way to spoil a valid fixture. The damage is applied before linkNodes runs, and the name
  // labels a failure in the test output.
  struct Case {
    const char* name;
    std::function<void(TreeFixture&)> damage;
  };
  // The numbers sit just past the limits or clash with the node's kind: record 3 exists but an
  // internal node may not take one, record 9 is beyond the four records, centroid item 1 is beyond
  // the single item, child 6 equals nodeCount, and width 8 exceeds the 4 floats stored.
  const Case cases[] = {
      {"centroid reference to a leaf", [](TreeFixture& f) { f.setRef(0, 1, kCentroidRowBase, 0); }},
      {"record reference to an internal node", [](TreeFixture& f) { f.setRef(0, 0, 0, 3); }},
      {"record without a descriptor", [](TreeFixture& f) { f.setRef(1, 1, 0, 9); }},
      {"centroid item outside the table", [](TreeFixture& f) { f.setRef(0, 0, kCentroidRowBase, 1); }},
      {"leaf named twice", [](TreeFixture& f) { f.index.nodes[1].children[1] = 3; }},
      {"child outside the tree", [](TreeFixture& f) { f.index.nodes[1].children[0] = 6; }},
      {"node wider than its records", [](TreeFixture& f) { f.index.nodes[1].dim = 8; }},
      {"node wider than the centroid table", [](TreeFixture& f) { f.index.nodes[0].dim = 8; }},
      {"leaf with child arrays", [](TreeFixture& f) { EXPECT_TRUE(f.index.nodes[2].init(1, kDim)); }},
      {"no centroid table", [](TreeFixture& f) {
         // The pointer is cleared as well, so the index is not left holding a deleted table; slot
         // 0 of node 0 then has nothing to resolve against.
         hookDelete(f.index.centroidTable);
         f.index.centroidTable = nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh tree, since linkNodes changes nodes even when it fails.
    TreeFixture f;
    c.damage(f);
    EXPECT_FALSE(f.index.linkNodes());
  }
  // Both slots of node 1 now lead to node 3 but name different records, 1 and 2. A leaf can hold
  // only one, so it ends up marked as an error.
  TreeFixture twice;
  twice.index.nodes[1].children[1] = 3;
  EXPECT_FALSE(twice.index.linkNodes());
  EXPECT_EQ(twice.index.nodes[3].type, kNodeError);
}

TEST(KeypointTreeNodeTest, NearestChildEqualsBruteForce) {
  platform::crtSrand(17);
  constexpr int32_t kChildren = 7, kQueries = 200;
  std::vector<float> centroids(kChildren * kDim);
  // Whole numbers from 0 to 15 keep the arithmetic exact in float: the sum is at most 4 * 225 =
  // 900 and dividing by 4 loses nothing. That is why the distances below can be compared for
  // equality.
  for (float& v : centroids) v = static_cast<float>(platform::crtRand() % 16);
  KeypointTreeNode node;
  ASSERT_TRUE(node.init(kChildren, kDim));
  node.type = kNodeInternal;
  std::vector<int32_t> children(kChildren);
  // Child numbers start at 100 so that a child returned in place of a slot, or the reverse, would
  // show.
  for (int32_t s = 0; s < kChildren; ++s) children[static_cast<size_t>(s)] = 100 + s;
  ASSERT_TRUE(node.setChildren(children.data(), kChildren));
  for (int32_t s = 0; s < kChildren; ++s) {
    if (s == 3) continue;  // slot 3 has no centroid
    ASSERT_TRUE(node.setCentroid(s, &centroids[static_cast<size_t>(s * kDim)]));
  }
  // The loop below reads this changed value, so the comparison relies on the node keeping the
  // pointer it was given rather than a copy.
  centroids[5 * kDim + 0] = centroids[1 * kDim + 0];  // ties are likely with small integers
  for (int q = 0; q < kQueries; ++q) {
    float query[kDim];
    for (float& v : query) v = static_cast<float>(platform::crtRand() % 16);
    float bestD = FLT_MAX;
    int32_t bestSlot = -1;
    for (int32_t s = 0; s < kChildren; ++s) {
      if (s == 3) continue;
      float sum = 0.0f;
      for (int32_t i = 0; i < kDim; ++i) {
        const float d = query[i] - centroids[static_cast<size_t>(s * kDim + i)];
        sum += d * d;
      }
      // The distance is the mean of the squared differences, not their sum: differences of 2, 0,
      // 0, 0 give 1.
      const float d = sum / kDim;
      // The strict comparison keeps the lowest slot on a tie, which nearestChild has to match.
      if (d < bestD) {
        bestD = d;
        bestSlot = s;
      }
    }
    float distance = -1.0f;
    int32_t child = 0, slot = -1;
    ASSERT_TRUE(node.nearestChild(query, &distance, &child, &slot));
    EXPECT_EQ(slot, bestSlot) << "query " << q;
    EXPECT_EQ(child, 100 + bestSlot);
    EXPECT_EQ(distance, bestD);
  }
  // Two equal centroids: the lower slot wins.
  ASSERT_TRUE(node.setCentroid(6, &centroids[0]));
  float distance = 0.0f;
  int32_t child = 0, slot = 0;
  ASSERT_TRUE(node.nearestChild(&centroids[0], &distance, &child, &slot));
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(distance, 0.0f);
}

TEST(KeypointTreeNodeTest, LeavesAndEmptyNodes) {
  KeypointTreeNode leaf;
  leaf.type = kNodeLeaf;
  const float q[kDim] = {};
  float distance = 5.0f;
  int32_t child = 9, slot = 9;
  // On a leaf the search succeeds with child -1 and leaves slot and distance as the caller set
  // them, so check child before reading the other two.
  EXPECT_TRUE(leaf.nearestChild(q, &distance, &child, &slot));
  EXPECT_EQ(child, -1);
  EXPECT_EQ(slot, 9);
  EXPECT_EQ(distance, 5.0f);
  KeypointTreeNode bare;
  bare.type = kNodeInternal;
  EXPECT_FALSE(bare.nearestChild(q, &distance, &child, &slot));
  ASSERT_TRUE(bare.init(3, kDim));
  EXPECT_FALSE(bare.nearestChild(q, &distance, &child, &slot));  // no centroids
  EXPECT_FALSE(bare.setCentroid(3, q));
  EXPECT_FALSE(bare.setCentroid(-1, q));
  // setRefs also returns true when the slot is already set and the new pair is dropped, so true
  // does not prove that the pair was stored.
  EXPECT_TRUE(bare.setRefs(0, 5, 6));
  EXPECT_TRUE(bare.setRefs(0, 7, 8));  // kept
  int32_t a = 0, b = 0;
  EXPECT_TRUE(bare.refs(0, &a, &b));
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  EXPECT_FALSE(bare.refs(3, &a, &b));
  const int32_t two[2] = {1, 2};
  // The number of children must equal the 3 slots given to init.
  EXPECT_FALSE(bare.setChildren(two, 2));

  FeatureRecord r1, r2;
  KeypointTreeNode once;
  // A leaf record can be set once. A second attempt keeps the first record but marks the node as
  // an error.
  EXPECT_TRUE(once.setLeafRecord(&r1));
  EXPECT_FALSE(once.setLeafRecord(&r2));
  EXPECT_EQ(once.type, kNodeError);
  EXPECT_EQ(once.leafRecord, &r1);
}

TEST(KeypointTreeTest, NoLeakWhenAnAllocationFails) {
  // Results are ignored where a step may fail; the destructors at the end of the lambda must still
  // free whatever was obtained.
  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator&) {
    KeypointTreeNode node;
    node.init(4, kDim);
    CentroidTable table;
    const int32_t counts[2] = {1, 2};
    table.create(2, kDim, counts);
    ModelFeatureStore store;
    store.initPooled(2, kDim, counts);
    KeypointTreeIndex index;
    index.store = hookNew<ModelFeatureStore>();
    // The conditions run left to right, so buildBinaryIndex is tried only on a filled store, and
    // its failure must leave no partial index behind.
    if (index.store && index.store->initPooled(2, 128, counts) && !index.buildBinaryIndex()) {
      EXPECT_EQ(index.binaryIndex, nullptr);
    }
  });
}

}  // namespace
}  // namespace vizar
