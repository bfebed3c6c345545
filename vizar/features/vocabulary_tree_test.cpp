/*
 * Builds tiny vocabulary trees by hand and checks them in three stages: in memory, through the
 * stream format, and under retrieval. The builders stack up: a bare tree, then one with weights,
 * references and model vectors, then a database around it, so the file tests know the byte offset
 * of the fields they damage. File tests compare bytes after writing, reading and writing again,
 * then cut, patch or starve the input of memory and expect a failure with the stream's flag set.
 * Retrieval tests use a separate 128-dimensional tree whose centroids differ in one float, so that
 * each descent and weight can be worked out by hand.
 */
#include "vizar/features/vocabulary_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "vizar/core/allocator_hooks.h"
#include "vizar/features/model_feature_store.h"
#include "vizar/features/model_retriever.h"
#include "vizar/features/tree_matcher.h"
#include "vizar/features/vocabulary_database.h"

#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "testing/output_capture.h"

namespace vizar {
namespace {

// Root 0 with three leaf children 1..3 in 2 dimensions; centroids (0,0),
// (4,0), (0,4).
void buildSmallTree(VocabularyTree& t) {
  // The child pool of 3 makes a centroid pool of 2 x 3 = 6 floats, just what the root takes below.
  // An ASSERT that fails returns from this builder only, so the calling test runs on with a
  // half-built tree.
  ASSERT_TRUE(t.init(4, 3, 2, 2, 3, 2));
  ASSERT_TRUE(t.setupNode(0, kVocabularyNodeInternal, 3, 0, 2));
  // The pools are used up by now, but a leaf asks for 0 entries, and 0 does not exceed the 0
  // remaining, so the take succeeds.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(t.setupNode(i, kVocabularyNodeLeaf, 0, 1, 2));
  const int32_t ids[3] = {1, 2, 3};
  const float c[6] = {0, 0, 4, 0, 0, 4};
  ASSERT_TRUE(t.setChildren(0, ids, 3));
  ASSERT_TRUE(t.setCentroids(0, c, 6));
}

// Prints the tree twice, since branch_factor_ and depth_ show their defaults 10 and 30 until init
// replaces them, while dscr_thresh_ keeps its default through init.
TEST(VocabularyTree, DefaultsAndStructurePrint) {
  VocabularyTree t;
  EXPECT_EQ(t.headerWord0, 1);
  EXPECT_EQ(t.headerWord1, -1);
  testing_support::OutputCapture out;
  t.printStructure();
  EXPECT_EQ(out.text(),
            "[PRINT GVT STRUCTURE]\n"
            "dist_type_        = 2\n"
            "branch_factor_    = 10\n"
            "depth_            = 30\n"
            "dim_              = 0\n"
            "dscr_thresh_      = 0.001500\n"
            "number_of_node_   = 0\n"
            "number_of_model_  = 0\n"
            "[PRINT GVT STRUCTURE END]\n");
  buildSmallTree(t);
  out.clear();
  t.print();
  EXPECT_EQ(out.text(),
            "[PRINT GVT STRUCTURE]\n"
            "dist_type_        = 2\n"
            "branch_factor_    = 3\n"
            "depth_            = 2\n"
            "dim_              = 2\n"
            "dscr_thresh_      = 0.001500\n"
            "number_of_node_   = 4\n"
            "number_of_model_  = 0\n"
            "[PRINT GVT STRUCTURE END]\n"
            "[PRINT GVT POOL]\n"
            "child_index_pool_size_ = 3\n"
            "centroid_pool_size_    = 6\n"
            "keypoint_pool_size     = 2\n"
            "[PRINT GVT POOL END]\n");
  EXPECT_EQ(t.keypointPool.base[1].m_scl, -1.0f);  // constructed keypoints
}

TEST(VocabularyTree, NodePrints) {
  VocabularyTree t;
  buildSmallTree(t);
  testing_support::OutputCapture out;
  t.nodes[1].print();
  EXPECT_EQ(out.text(), "depth_ = 1\nstate_ = 2\nnchild_ = 0\ndim_ = 2\n");
  out.clear();
  t.nodes[0].printFull();
  // Child ids come first, then the centroid floats one per line in slot order, so the third and
  // fourth floats are the centroid of slot 1.
  EXPECT_EQ(out.text(),
            "depth_ = 0\nstate_ = 1\nnchild_ = 3\ndim_ = 2\n"
            "child_:0 = 1\nchild_:1 = 2\nchild_:2 = 3\n"
            "0.000000\n0.000000\n4.000000\n0.000000\n0.000000\n4.000000\n");
}

TEST(VocabularyTree, NearestChild) {
  VocabularyTree t;
  buildSmallTree(t);
  float d = -1.0f;
  int32_t slot = -1;
  // Mean squared differences from (3,1) are (9+1)/2 = 5 to slot 0, (1+1)/2 = 1 to slot 1 and
  // (9+9)/2 = 9 to slot 2. The return value is the child id 2, not the slot 1.
  const float q[2] = {3.0f, 1.0f};
  EXPECT_EQ(t.nodes[0].nearestChild(q, &d, &slot), 2);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(d, (1.0f + 1.0f) / 2.0f);
  // Equally near to (4,0) and (0,4): the lower slot.
  const float tie[2] = {2.0f, 2.0f};
  EXPECT_EQ(t.nodes[0].nearestChild(tie, &d, &slot), 1);
  EXPECT_EQ(slot, 0);  // (0,0) is as near as the others: 8/2 each
  // From (3,3) the distances are 9, 5 and 5, so slots 1 and 2 tie for the minimum and the lower
  // one must win.
  const float tie2[2] = {3.0f, 3.0f};
  EXPECT_EQ(t.nodes[0].nearestChild(tie2, &d, &slot), 2);
  EXPECT_EQ(slot, 1);
  // A marker value that no call here would compute, to show that a leaf leaves the distance output
  // alone.
  d = 42.0f;
  EXPECT_EQ(t.nodes[1].nearestChild(q, &d, &slot), -1);
  EXPECT_EQ(d, 42.0f);
}

TEST(VocabularyTree, SetupNodeAndSlices) {
  VocabularyTree t;
  ASSERT_TRUE(t.init(3, 2, 2, 4, 3, 0));
  EXPECT_EQ(t.centroidPool.size, 12u);
  // Takes 2 of the 3 child slots and 8 of the 12 floats, which leaves 1 slot and 4 floats for the
  // refusals below.
  ASSERT_TRUE(t.setupNode(0, kVocabularyNodeInternal, 2, 0, 4));
  EXPECT_FALSE(t.setupNode(0, kVocabularyNodeInternal, 1, 0, 4));  // already has slices
  EXPECT_FALSE(t.setupNode(3, kVocabularyNodeInternal, 1, 0, 4));  // outside the nodes
  EXPECT_FALSE(t.setupNode(-1, kVocabularyNodeInternal, 1, 0, 4));
  // One child slot is left but 1 x 8 floats exceed the 4 remaining.
  EXPECT_FALSE(t.setupNode(1, kVocabularyNodeInternal, 1, 1, 8));
  EXPECT_EQ(t.nodes[1].centroids_, nullptr);
  const int32_t ids[2] = {1, 2};
  // The count must match the slice exactly; a partial fill is refused, because it would leave
  // slots with ids nobody set.
  EXPECT_FALSE(t.setChildren(0, ids, 1));  // slice holds 2
  EXPECT_TRUE(t.setChildren(0, ids, 2));
  // A count below 1 succeeds without reading the source, so a null pointer is accepted here.
  EXPECT_TRUE(t.setChildren(0, nullptr, 0));
  const float c[8] = {};
  // Two children of 4 dimensions need 8 floats; one centroid's worth is refused.
  EXPECT_FALSE(t.setCentroids(0, c, 4));
  EXPECT_TRUE(t.setCentroids(0, c, 8));
  EXPECT_TRUE(t.releaseChildPool());
  EXPECT_EQ(t.nodes[0].child_, nullptr);
  // The same call succeeded before the release. With the slice forgotten there is nowhere to copy
  // to, so it must fail rather than write into the freed pool.
  EXPECT_FALSE(t.setChildren(0, ids, 2));
  EXPECT_TRUE(t.releaseCentroidPool());
  EXPECT_EQ(t.nodes[0].centroids_, nullptr);
  float d;
  int32_t slot;
  // The node is still marked internal, but without slices no slot can be chosen, so the search
  // returns -1 and does not touch freed centroids.
  EXPECT_EQ(t.nodes[0].nearestChild(c, &d, &slot), -1);
}

TEST(VocabularyTree, LeafReferenceOnce) {
  VocabularyTreeNode n;
  n.state_ = kVocabularyNodeLeaf;
  EXPECT_TRUE(n.setLeafRef(7, 3));
  int32_t a, b;
  n.leafRef(&a, &b);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 3);
  // A second reference costs the node its leaf state but does not overwrite the first pair, which
  // leafRef still returns.
  EXPECT_FALSE(n.setLeafRef(8, 4));
  EXPECT_EQ(n.state_, kVocabularyNodeError);
  n.leafRef(&a, &b);
  EXPECT_EQ(a, 7);
}

TEST(VocabularyTree, CollectSubtree) {
  VocabularyTree t;
  buildSmallTree(t);
  uint32_t ids[8] = {};
  // Starts at -1 so that the rows with a capacity below 1 show the count being written as 0 even
  // on refusal.
  int32_t count = -1;
  struct Row {
    int32_t capacity;
    bool ok;
    int32_t count;
  };
  // Three nodes lie below the root, yet a capacity of 3 fails: reaching the capacity counts as
  // overflow even when the last id fitted. A caller needs room for one more id than it expects, as
  // the row with 4 shows.
  for (const Row& r : {Row{3, false, 3}, Row{4, true, 3}, Row{0, false, 0}, Row{-1, false, 0}}) {
    EXPECT_EQ(t.collectSubtree(0, &count, ids, r.capacity), r.ok) << r.capacity;
    EXPECT_EQ(count, r.count) << r.capacity;
  }
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[2], 3u);
  EXPECT_TRUE(t.collectSubtree(2, &count, ids, 4));  // a leaf: nothing below
  EXPECT_EQ(count, 0);
  // Id 4 is the first one past the four nodes.
  EXPECT_FALSE(t.collectSubtree(4, &count, ids, 4));
  // A child id outside the nodes is refused rather than followed.
  t.nodes[0].child_[1] = 9;
  EXPECT_FALSE(t.collectSubtree(0, &count, ids, 8));
  // A cycle ends at the capacity.
  t.nodes[0].child_[1] = 0;
  // The root's children are now 1, 0 and 3, so each visit to the root adds three more ids. The
  // search keeps no record of visited nodes; the capacity is what stops it, with the count at 8.
  EXPECT_FALSE(t.collectSubtree(0, &count, ids, 8));
  EXPECT_EQ(count, 8);
}

// The helper repeats the body with one allocation refused per run and returns how many allocation
// sites it found.
TEST(VocabularyTree, InitFailsCleanlyOnEveryAllocation) {
  const int64_t sites =
      testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator& alloc) {
        VocabularyTree t;
        const bool ok = t.init(5, 2, 3, 4, 6, 3);
        // A run without a refused allocation passes this by; it serves to count the sites.
        if (alloc.failures() > 0) {
          EXPECT_FALSE(ok);
          EXPECT_EQ(t.number_of_node_, 0u);
          EXPECT_EQ(t.nodes, nullptr);
        }
      });
  // One block for the nodes and one for each of the three pools. A new allocation in init changes
  // this number.
  EXPECT_EQ(sites, 4);
  VocabularyTree t;
  // Almost 2^32 times 2^40 is close to 2^72 and does not fit 64 bits. Without an overflow check
  // the product would wrap to a smaller size and the pool would be too short for its slices.
  EXPECT_FALSE(t.init(1, 2, 3, 0xFFFFFFFFu, uint64_t{1} << 40, 0));  // dim x C overflows
}

TEST(VocabularyTree, NodeAndKeypointWordsRoundTrip) {
  VocabularyTreeNode n;
  n.state_ = 2;
  n.depth_ = 5;
  n.dim_ = 128;
  n.nchild_ = 0;
  n.leafTag = 11;
  n.leafKeypoint = 4;
  const Keypoint k{1.5f, 2.5f, 3.0f, -0.5f, 0.25f, 9.0f};
  testing_support::MemorySink sink;
  StreamWriter w = sink.writer();
  uint64_t bytes = 0;
  ASSERT_TRUE(writeVocabularyNode(&w, &n, &bytes));
  EXPECT_EQ(bytes, 24u);
  ASSERT_TRUE(writeKeypointWords(&w, &k, &bytes));
  // Two records of six 32-bit words, 24 bytes each.
  ASSERT_EQ(sink.bytes().size(), 48u);
  EXPECT_EQ(sink.bytes()[0], 2);  // state_ first, little-endian
  // Byte 8 begins the third word, dim_; 128 fits its lowest byte.
  EXPECT_EQ(sink.bytes()[8], 128);

  testing_support::MemorySource src(sink.bytes());
  StreamReader r = src.reader();
  VocabularyTreeNode back;
  Keypoint kb;
  ASSERT_TRUE(readVocabularyNode(&r, &back, &bytes));
  ASSERT_TRUE(readKeypointWords(&r, &kb, &bytes));
  EXPECT_EQ(back.state_, 2u);
  EXPECT_EQ(back.depth_, 5u);
  EXPECT_EQ(back.dim_, 128);
  EXPECT_EQ(back.leafTag, 11);
  EXPECT_EQ(back.leafKeypoint, 4);
  EXPECT_EQ(kb.m_center_offset, 9.0f);
  EXPECT_EQ(kb.m_ori, -0.5f);

  // Truncated: the read fails and the flag is set.
  testing_support::MemorySource shortSrc(
      std::vector<uint8_t>(sink.bytes().begin(), sink.bytes().begin() + 23));
  // 23 bytes stop one short of a node record, so five words arrive whole and the sixth is cut.
  StreamReader sr = shortSrc.reader();
  EXPECT_FALSE(readVocabularyNode(&sr, &back, &bytes));
  EXPECT_NE(sr.error, 0);
  // A full sink: the write fails.
  testing_support::MemorySink full;
  // Room for two whole words and half of the third, so the refusal comes in the middle of the
  // record.
  full.setLimit(10);
  StreamWriter fw = full.writer();
  EXPECT_FALSE(writeKeypointWords(&fw, &k, &bytes));
}

// buildSmallTree with leaf keypoints, node weights and two model vectors.
void buildFullTree(VocabularyTree& t) {
  // The header words and the threshold are then moved off their defaults; otherwise a reader that
  // skipped them would still pass the round trip.
  buildSmallTree(t);
  t.headerWord0 = 7;
  t.headerWord1 = -9;
  t.dscr_thresh_ = 0.25f;
  // The tree frees this array in clear(), so it has to come from the counted allocation helpers
  // and not from plain new.
  t.nodeWeights = allocZeroedArray<float>(4);
  ASSERT_NE(t.nodeWeights, nullptr);
  for (int i = 0; i < 4; ++i) t.nodeWeights[i] = 0.5f * static_cast<float>(i);
  // Leaf 2 gets no reference and keeps leafKeypoint -1, so the file also carries a leaf without a
  // keypoint.
  ASSERT_TRUE(t.nodes[1].setLeafRef(0, 0));
  ASSERT_TRUE(t.nodes[3].setLeafRef(1, 1));
  t.keypointPool.base[0] = Keypoint{1, 2, 3, 4, 5, 6};
  t.keypointPool.base[1] = Keypoint{-1, -2, -3, -4, -5, -6};
  t.modelVectors = newCountedArray<BowVector>(2);
  ASSERT_NE(t.modelVectors, nullptr);
  // The count is raised once the array exists, because clear() and the writer rely on the two
  // agreeing.
  t.number_of_model_ = 2;
  // Model 1 stays empty, which puts a vector of length 0 in the file. The ids of model 0 are set
  // in ascending order, as the reader demands.
  ASSERT_TRUE(t.modelVectors[0].resize(2));
  t.modelVectors[0].ids[0] = 1;
  t.modelVectors[0].ids[1] = 3;
  t.modelVectors[0].weights[0] = 0.75f;
  t.modelVectors[0].weights[1] = 0.25f;
}

std::vector<uint8_t> treeBytes(const VocabularyTree& t) {
  testing_support::MemorySink sink;
  StreamWriter w = sink.writer();
  uint64_t bytes = 0;
  // EXPECT is used since ASSERT cannot return from a function with a result. The byte count
  // reported by the writer must equal what reached the sink.
  EXPECT_TRUE(writeVocabularyTree(&w, &t, &bytes));
  EXPECT_EQ(bytes, sink.bytes().size());
  return sink.bytes();
}

// The stream lives only inside this helper, so its error flag is copied out for the caller to
// check.
bool readTree(const std::vector<uint8_t>& bytes, VocabularyTree* t, uint8_t* error) {
  testing_support::MemorySource src(bytes);
  StreamReader r = src.reader();
  uint64_t n = 0;
  const bool ok = readVocabularyTree(&r, t, &n);
  *error = r.error;
  return ok;
}

// Offsets of the tree block's fields.
constexpr size_t kDimAt = 20;
// Seven 32-bit words come before the node count, which puts it at 7 x 4 = 28.
constexpr size_t kNodesAt = 28;
constexpr size_t kModelsAt = 32;
// The three pool sizes are 64-bit, hence the steps of 8 from 36 to 44, 52 and the end of the
// header at 60.
constexpr size_t kChildPoolAt = 36;
constexpr size_t kCentroidPoolAt = 44;
constexpr size_t kKeypointPoolAt = 52;
constexpr size_t kWeightsAt = 60;
// This offset and the next hold for four nodes only: 60 + 16 bytes of weights = 76, and 76 + 96
// bytes of records = 172.
constexpr size_t kRecordsAt = kWeightsAt + 4 * 4;
constexpr size_t kChildIdsAt = kRecordsAt + 24 * 4;

TEST(VocabularyTreeFile, RoundTripIsByteIdentical) {
  VocabularyTree t;
  buildFullTree(t);
  const std::vector<uint8_t> bytes = treeBytes(t);
  // After the 172 bytes come 12 of child ids, 24 of centroids and 48 of keypoints. Model 0 takes 4
  // for its length and 16 for two ids and two weights, and empty model 1 just its length: 280 in
  // total.
  ASSERT_EQ(bytes.size(), kChildIdsAt + 4 * 3 + 4 * 6 + 24 * 2 + (4 + 16) + 4);
  VocabularyTree back;
  uint8_t error = 1;
  ASSERT_TRUE(readTree(bytes, &back, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(back.headerWord0, 7);
  EXPECT_EQ(back.headerWord1, -9);
  EXPECT_EQ(back.dscr_thresh_, 0.25f);
  EXPECT_EQ(back.number_of_node_, 4u);
  EXPECT_EQ(back.number_of_model_, 2u);
  EXPECT_EQ(back.nodeWeights[3], 1.5f);
  // Slice sizes are not part of a node record. The reader has to hand out the slices again from
  // nchild_ and dim_, here 3 slots and 3 x 2 floats.
  EXPECT_EQ(back.nodes[0].childSlots_, 3u);
  EXPECT_EQ(back.nodes[0].centroidFloats_, 6u);
  EXPECT_EQ(back.nodes[0].child_[2], 3);
  EXPECT_EQ(back.nodes[3].leafKeypoint, 1);
  EXPECT_EQ(back.keypointPool.base[1].m_center_offset, -6.0f);
  EXPECT_EQ(back.modelVectors[0].n, 2);
  EXPECT_EQ(back.modelVectors[0].ids[1], 3);
  EXPECT_EQ(back.modelVectors[1].n, 0);
  float d = 0;
  int32_t slot = -1;
  // The distance to (0,4) is (0.25 + 0.25)/2 = 0.25, against 6.25 and 12.25 for the others, so the
  // search works on the slices that were read back.
  const float q[2] = {0.5f, 3.5f};
  EXPECT_EQ(back.nodes[0].nearestChild(q, &d, &slot), 3);
  EXPECT_EQ(treeBytes(back), bytes);
  // Reading again replaces what the tree held.
  ASSERT_TRUE(readTree(bytes, &back, &error));
  EXPECT_EQ(treeBytes(back), bytes);
}

// With zero counts there are no arrays to announce, so null pointers are no error and the block is
// just its 60 header bytes.
TEST(VocabularyTreeFile, EmptyTreeRoundTrips) {
  VocabularyTree t;
  const std::vector<uint8_t> bytes = treeBytes(t);
  EXPECT_EQ(bytes.size(), kWeightsAt);
  VocabularyTree back;
  uint8_t error = 1;
  ASSERT_TRUE(readTree(bytes, &back, &error));
  EXPECT_EQ(treeBytes(back), bytes);
}

TEST(VocabularyTreeFile, RefusesBadCountsAndIdsWithTheFlagSet) {
  VocabularyTree t;
  buildFullTree(t);
  const std::vector<uint8_t> good = treeBytes(t);
  struct Patch {
    const char* what;
    size_t offset;
    uint64_t value;
    int width;
  };
  // The last 4 bytes are the length of empty model 1 and the 20 before them are model 0. Its
  // second id therefore sits at vectorAt + 8.
  const size_t vectorAt = good.size() - 4 - 20;  // model 0: n, ids, weights
  // Many values sit just past a limit of this tree: 41 child slots against 10 x 4, 7 centroid
  // floats against 2 x 3, 5 keypoints against 4 nodes, and leaf keypoint 2 in a pool of 2. The
  // negative leaf keypoint is -2, because -1 means none and occurs in the good file. Setting the
  // second vector id to 1 gives 1, 1, so ids must rise strictly; equal neighbours are refused.
  const Patch patches[] = {
      {"node count above the limit", kNodesAt, kMaxTreeNodes + 1u, 4},
      {"huge node count", kNodesAt, 0xFFFFFFFFu, 4},
      {"model count above the limit", kModelsAt, kMaxTreeModels + 1u, 4},
      {"dim above 128", kDimAt, 129, 4},
      {"child pool beyond ten per node", kChildPoolAt, 41, 8},
      {"huge child pool", kChildPoolAt, UINT64_MAX, 8},
      {"centroid pool beyond dim per child slot", kCentroidPoolAt, 7, 8},
      {"huge centroid pool", kCentroidPoolAt, UINT64_MAX / 2, 8},
      {"keypoint pool beyond one per node", kKeypointPoolAt, 5, 8},
      {"huge keypoint pool", kKeypointPoolAt, UINT64_MAX, 8},
      {"negative child count", kRecordsAt + 12, 0xFFFFFFFFu, 4},
      {"child count beyond the pool", kRecordsAt + 12, 4, 4},
      {"node dim unlike the tree's", kRecordsAt + 8, 3, 4},
      {"leaf keypoint past the pool", kRecordsAt + 24 * 3 + 20, 2, 4},
      {"negative leaf keypoint", kRecordsAt + 24 * 3 + 20, 0xFFFFFFFEu, 4},
      {"child id past the nodes", kChildIdsAt + 4, 4, 4},
      {"negative child id", kChildIdsAt + 4, 0xFFFFFFFFu, 4},
      {"vector longer than the tree", vectorAt, 5, 4},
      {"huge vector", vectorAt, 0x7FFFFFFFu, 4},
      {"vector id past the nodes", vectorAt + 8, 4, 4},
      {"vector ids not ascending", vectorAt + 8, 1, 4},
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bytes = good;
    // For a 32-bit field this copies the low half of the 64-bit value, which comes first in
    // little-endian memory.
    std::memcpy(bytes.data() + p.offset, &p.value, static_cast<size_t>(p.width));
    // Declared before the tree so that it is destroyed after it and still sees the blocks the
    // tree's destructor frees.
    testing_support::CountingAllocator alloc;
    VocabularyTree back;
    uint8_t error = 0;
    EXPECT_FALSE(readTree(bytes, &back, &error)) << p.what;
    EXPECT_NE(error, 0) << p.what;
    // Refused before anything of the claimed size was allocated.
    EXPECT_LT(alloc.lastRequestSize(), 1u << 20) << p.what;
  }
}

// Every prefix of good fails with the stream's flag set and leaves nothing
// allocated.
template <typename Object, typename Read>
void expectEveryPrefixFails(const std::vector<uint8_t>& good, Read read) {
  // Stops before the full size, since the complete input would succeed, and starts with an empty
  // stream, which must set the flag too. Object appears in no parameter, so callers have to name
  // it.
  for (size_t n = 0; n < good.size(); ++n) {
    testing_support::CountingAllocator alloc;
    {
      // The inner scope destroys the partly built object before the live blocks are counted; a
      // failed read may leave it holding memory until then.
      Object back;
      uint8_t error = 0;
      EXPECT_FALSE(read(std::vector<uint8_t>(good.begin(), good.begin() + n), &back, &error)) << n;
      EXPECT_NE(error, 0) << n;
    }
    EXPECT_EQ(alloc.liveBlocks(), 0) << n;
  }
}

// With each allocation of a read failing in turn, the read fails with the
// flag set, or (only where retried says a smaller retry may save it) reads
// everything.
template <typename Object, typename Read, typename BytesOf>
void expectEachAllocationFailureClean(const std::vector<uint8_t>& good, Read read, BytesOf bytesOf, bool retried) {
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& alloc) {
    Object back;
    uint8_t error = 0;
    // A read can succeed in the clean run, or when a smaller retry made up for the refused block.
    // In both cases the content must be complete, not merely free of errors.
    if (read(good, &back, &error)) {
      EXPECT_TRUE(retried || alloc.failures() == 0);
      EXPECT_EQ(error, 0);
      // No further failure, but the count stays: the clean run's count is
      // what the helper fails in turn.
      alloc.failAt(-1);
      EXPECT_EQ(bytesOf(back), good);
    } else {
      // A failure is accepted only when an allocation was refused, so a clean run that fails is
      // caught here.
      EXPECT_GT(alloc.failures(), 0);
      EXPECT_NE(error, 0);
    }
  });
}

TEST(VocabularyTreeFile, EveryTruncatedPrefixFailsCleanly) {
  VocabularyTree t;
  buildFullTree(t);
  expectEveryPrefixFails<VocabularyTree>(treeBytes(t), readTree);
}

TEST(VocabularyTreeFile, ReadFailsCleanlyOnEveryAllocation) {
  VocabularyTree t;
  buildFullTree(t);
  expectEachAllocationFailureClean<VocabularyTree>(treeBytes(t), readTree, treeBytes, false);
}

TEST(VocabularyTreeFile, WriterReportsMissingArraysAndRefusedBytes) {
  VocabularyTree t;
  buildFullTree(t);
  const size_t size = treeBytes(t).size();
  // The limits refuse the first byte, cut the third header word, refuse the first node weight
  // after the full header, and cut the very last word.
  for (size_t limit : {size_t{0}, size_t{10}, kWeightsAt, size - 1}) {
    testing_support::MemorySink sink;
    sink.setLimit(limit);
    StreamWriter w = sink.writer();
    uint64_t bytes = 0;
    EXPECT_FALSE(writeVocabularyTree(&w, &t, &bytes)) << limit;
    EXPECT_NE(w.error, 0) << limit;
  }
  // Four nodes announce four weights, so a null array must fail the write. The pointer is kept and
  // put back afterwards, otherwise the tree could not free the block.
  float* weights = t.nodeWeights;
  t.nodeWeights = nullptr;
  testing_support::MemorySink sink;
  StreamWriter w = sink.writer();
  uint64_t bytes = 0;
  EXPECT_FALSE(writeVocabularyTree(&w, &t, &bytes));
  EXPECT_NE(w.error, 0);
  t.nodeWeights = weights;
  EXPECT_FALSE(writeVocabularyTree(nullptr, &t, &bytes));
  EXPECT_FALSE(readVocabularyTree(nullptr, &t, &bytes));
}

// A database around buildFullTree: header words, two pairs, two entries.
void buildDatabase(VocabularyDatabase& db) {
  db.headerWords[0] = 5;
  db.headerWords[1] = 6;
  ASSERT_TRUE(pushBackChecked(db.pairs, VocabularyPair{3, 4}));
  // A default pair goes in beside the set one, to check that its 0xFFFFFFFF survives the file.
  ASSERT_TRUE(pushBackChecked(db.pairs, VocabularyPair{}));
  // No test frees the entry table or the tree; once assigned here they belong to the database.
  db.entryTable = hookNew<DatabaseEntryTable>();
  ASSERT_NE(db.entryTable, nullptr);
  const uint32_t states[2] = {0, 0};
  const uint64_t ids[2] = {11, 12};
  const int32_t keys[2] = {0, 1};
  const int32_t groups[2] = {0, 1};
  ASSERT_TRUE(db.entryTable->build(states, ids, keys, groups, 2));
  db.tree = hookNew<VocabularyTree>();
  ASSERT_NE(db.tree, nullptr);
  buildFullTree(*db.tree);
}

std::vector<uint8_t> databaseBytes(const VocabularyDatabase& db) {
  testing_support::MemorySink sink;
  StreamWriter w = sink.writer();
  EXPECT_TRUE(writeVocabularyDatabase(&w, &db));
  return sink.bytes();
}

bool readDatabase(const std::vector<uint8_t>& bytes, VocabularyDatabase* db, uint8_t* error) {
  testing_support::MemorySource src(bytes);
  StreamReader r = src.reader();
  const bool ok = readVocabularyDatabase(&r, db);
  *error = r.error;
  return ok;
}

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v;
  // Copied rather than read through a cast pointer, as a byte offset need not be aligned for a
  // 32-bit load.
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// The magic and two header words come first, 3 x 4 bytes. The entry count then lies behind the
// pair count and two 8-byte pairs, at 12 + 4 + 16 = 32.
constexpr size_t kPairCountAt = 12;
constexpr size_t kEntryCountAt = kPairCountAt + 4 + 2 * 8;

TEST(VocabularyDatabaseFile, RoundTripIsByteIdentical) {
  VocabularyDatabase db;
  buildDatabase(db);
  const std::vector<uint8_t> bytes = databaseBytes(db);
  EXPECT_EQ(u32At(bytes, 0), 30u);
  // The closing word holds the number of bytes before it and does not count itself.
  EXPECT_EQ(u32At(bytes, bytes.size() - 4), bytes.size() - 4);
  VocabularyDatabase back;
  uint8_t error = 1;
  ASSERT_TRUE(readDatabase(bytes, &back, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(back.headerWords[0], 5u);
  EXPECT_EQ(back.headerWords[1], 6u);
  ASSERT_EQ(back.pairs.size(), 2u);
  EXPECT_EQ(back.pairs[0].second, 4u);
  EXPECT_EQ(back.pairs[1].first, 0xFFFFFFFFu);
  ASSERT_EQ(back.entryTable->count, 2);
  EXPECT_EQ(back.entryTable->entries[1].id, 12u);
  EXPECT_EQ(back.tree->number_of_node_, 4u);
  EXPECT_EQ(back.tree->modelVectors[0].weights[0], 0.75f);
  EXPECT_EQ(databaseBytes(back), bytes);
  // Reading again replaces every part.
  ASSERT_TRUE(readDatabase(bytes, &back, &error));
  EXPECT_EQ(back.pairs.size(), 2u);
  EXPECT_EQ(databaseBytes(back), bytes);
}

TEST(VocabularyDatabaseFile, RefusesFormatErrorsWithTheFlagSet) {
  VocabularyDatabase db;
  buildDatabase(db);
  const std::vector<uint8_t> good = databaseBytes(db);
  struct Patch {
    const char* what;
    size_t offset;
    uint32_t value;
  };
  // The tree block begins after the entry count and two 20-byte entries, at 32 + 4 + 40 = 76, so
  // its node count is at 104. The last row leaves the content intact and changes just the closing
  // byte count, which must still fail the read.
  const Patch patches[] = {
      {"magic 20", 0, 20},
      {"magic 31", 0, 31},
      {"negative pair count", kPairCountAt, 0xFFFFFFFFu},
      {"huge pair count", kPairCountAt, 0x7FFFFFFFu},
      {"negative entry count", kEntryCountAt, 0x80000000u},
      {"huge entry count", kEntryCountAt, 0x7FFFFFFFu},
      {"tree node count above the limit", kEntryCountAt + 4 + 2 * 20 + kNodesAt, kMaxTreeNodes + 1u},
      {"byte count one short", good.size() - 4, u32At(good, good.size() - 4) - 1},
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bytes = good;
    std::memcpy(bytes.data() + p.offset, &p.value, 4);
    testing_support::CountingAllocator alloc;
    VocabularyDatabase back;
    uint8_t error = 0;
    EXPECT_FALSE(readDatabase(bytes, &back, &error)) << p.what;
    EXPECT_NE(error, 0) << p.what;
    EXPECT_LT(alloc.lastRequestSize(), 1u << 20) << p.what;
  }
  EXPECT_FALSE(readVocabularyDatabase(nullptr, &db));
  testing_support::MemorySource src(good);
  StreamReader r = src.reader();
  r.error = 1;
  EXPECT_FALSE(readVocabularyDatabase(&r, nullptr));
  EXPECT_EQ(r.error, 1);  // untouched
}

TEST(VocabularyDatabaseFile, EveryTruncatedPrefixFailsCleanly) {
  VocabularyDatabase db;
  buildDatabase(db);
  // The longest prefixes cut only the closing byte count, so a database whose parts were all read
  // is still refused and must release them.
  expectEveryPrefixFails<VocabularyDatabase>(databaseBytes(db), readDatabase);
}

TEST(VocabularyDatabaseFile, FailsCleanlyOnEveryAllocation) {
  VocabularyDatabase db;
  buildDatabase(db);
  // The pair list may retry a failed doubling with a smaller block.
  expectEachAllocationFailureClean<VocabularyDatabase>(databaseBytes(db), readDatabase, databaseBytes, true);
}

TEST(VocabularyDatabaseFile, WriterReportsMissingPartsAndRefusedBytes) {
  VocabularyDatabase db;
  buildDatabase(db);
  const size_t size = databaseBytes(db).size();
  // The cuts fall at the start, just before the pair count, inside the first entry, near the end
  // and in the closing byte count.
  for (size_t limit : {size_t{0}, kPairCountAt, kEntryCountAt + 10, size - 30, size - 1}) {
    testing_support::MemorySink sink;
    sink.setLimit(limit);
    StreamWriter w = sink.writer();
    EXPECT_FALSE(writeVocabularyDatabase(&w, &db)) << limit;
    EXPECT_NE(w.error, 0) << limit;
  }
  // Unlike an empty tree, which can be written, a database without its entry table and tree is an
  // error.
  VocabularyDatabase empty;
  testing_support::MemorySink sink;
  StreamWriter w = sink.writer();
  EXPECT_FALSE(writeVocabularyDatabase(&w, &empty));
  EXPECT_NE(w.error, 0);
  EXPECT_FALSE(writeVocabularyDatabase(nullptr, &db));
}

// A 128-dimensional tree: root 0 over internal nodes 1 and 2; leaves 3 and
// 4 under 1, leaf 5 under 2. Centroids differ in their first float only:
// node 1 at 0, node 2 at 10; leaves 3, 4, 5 at 0, 2, 10. Node i weighs
// i + 1. Leaves 3 and 5 carry keypoints (models 0 and 1); leaf 4 none.
constexpr int32_t kDim = 128;

void setCentroid(VocabularyTree& t, int32_t node, int32_t slot, float x) {
  // Child centroids lie back to back, so a slot starts at slot x 128. The other 127 floats keep
  // the zeros that init put there; the node must already have its slice.
  t.nodes[node].centroids_[slot * kDim] = x;
}

void buildRetrievalTree(VocabularyTree& t) {
  // Five child slots are enough for six nodes, since each node but the root is the child of
  // exactly one other: 2 + 2 + 1.
  ASSERT_TRUE(t.init(6, 2, 2, kDim, 5, 2));
  ASSERT_TRUE(t.setupNode(0, kVocabularyNodeInternal, 2, 0, kDim));
  ASSERT_TRUE(t.setupNode(1, kVocabularyNodeInternal, 2, 1, kDim));
  ASSERT_TRUE(t.setupNode(2, kVocabularyNodeInternal, 1, 1, kDim));
  for (int i = 3; i <= 5; ++i) ASSERT_TRUE(t.setupNode(i, kVocabularyNodeLeaf, 0, 2, kDim));
  const int32_t root[2] = {1, 2}, one[2] = {3, 4}, two[1] = {5};
  ASSERT_TRUE(t.setChildren(0, root, 2));
  ASSERT_TRUE(t.setChildren(1, one, 2));
  ASSERT_TRUE(t.setChildren(2, two, 1));
  // Slot 0 of the root and of node 1 is meant to be at 0 and needs no call, as the pool starts
  // zeroed.
  setCentroid(t, 0, 1, 10.0f);
  setCentroid(t, 1, 1, 2.0f);
  setCentroid(t, 2, 0, 10.0f);
  t.nodeWeights = allocZeroedArray<float>(6);
  ASSERT_NE(t.nodeWeights, nullptr);
  for (int i = 0; i < 6; ++i) t.nodeWeights[i] = static_cast<float>(i + 1);
  ASSERT_TRUE(t.nodes[3].setLeafRef(0, 0));
  ASSERT_TRUE(t.nodes[5].setLeafRef(1, 1));
  // The list holds references, so the assignment reaches the pool; a list of plain keypoints would
  // change copies.
  for (Keypoint& k : {std::ref(t.keypointPool.base[0]), std::ref(t.keypointPool.base[1])}) {
    k = Keypoint{0, 0, 1, 0, 0, 0};  // centre offset 0: a match votes at its own position
  }
  t.modelVectors = newCountedArray<BowVector>(2);
  ASSERT_NE(t.modelVectors, nullptr);
  t.number_of_model_ = 2;
  for (int m = 0; m < 2; ++m) {
    ASSERT_TRUE(t.modelVectors[m].resize(2));
    // Model 0 lists the path to leaf 3 and model 1 the path to leaf 5, with no node in common, so
    // a query in one leaf scores nothing for the other model.
    t.modelVectors[m].ids[0] = m == 0 ? 1 : 2;
    t.modelVectors[m].ids[1] = m == 0 ? 3 : 5;
    t.modelVectors[m].weights[0] = t.modelVectors[m].weights[1] = 0.5f;
  }
}

// A frame feature at (x, y) whose descriptor starts with `first`.
FeatureRecord feature(float first, float x, float y) {
  FeatureRecord f;
  std::vector<float> d(kDim, 0.0f);
  d[0] = first;
  // As the remaining floats are zero here and in the centroids, a distance is the squared
  // difference of the first floats over 128: 9 against 10 gives 1/128.
  EXPECT_TRUE(f.setDescriptor(d.data(), kDim));
  f.keypoint = Keypoint{x, y, 1, 0, 0, 0};
  return f;
}

PackedFeatureRecord packed(const FeatureRecord& f) {
  PackedFeatureRecord p{};
  // Copies the descriptor alone; the keypoint words stay zero. The length is that of the packed
  // array, so f must carry a descriptor at least as long.
  std::memcpy(p.descriptor, f.descriptor, sizeof p.descriptor);
  return p;
}

std::vector<std::pair<int32_t, float>> entries(const BowVector& v) {
  std::vector<std::pair<int32_t, float>> e;
  // Keeps the vector's own order, so comparing two lists also compares the order of their ids.
  for (int32_t k = 0; k < v.n; ++k) e.emplace_back(v.ids[k], v.weights[k]);
  return e;
}

using Entries = std::vector<std::pair<int32_t, float>>;

TEST(VocabularyRetrieval, DescentWeighsEveryPathNodeBelowTheRoot) {
  VocabularyTree t;
  buildRetrievalTree(t);
  TreeMatcher matcher;
  ASSERT_TRUE(matcher.valid());
  // Leaves 3, 4 and 5: paths {1, 3}, {1, 4}, {2, 5}; weights i + 1, total 22.
  const FeatureRecord f[3] = {feature(0.0f, 0, 0), feature(2.0f, 0, 0), feature(9.0f, 0, 0)};
  BowVector v;
  ASSERT_TRUE(matcher.descendVocabulary(f, 3, t, &v));
  // Node 1 lies on two paths and gets 2 + 2 = 4; nodes 2 to 5 get 3, 4, 5 and 6, and the sum 22
  // scales the vector to 1. The entries are compared exactly, so the expected values are products
  // with 1/22; a direct division could differ in the last bit.
  const float s = 1.0f / 22.0f;
  EXPECT_EQ(entries(v), (Entries{{1, 4 * s}, {2, 3 * s}, {3, 4 * s}, {4, 5 * s}, {5, 6 * s}}));
  PackedFeatureRecord p[3] = {packed(f[0]), packed(f[1]), packed(f[2])};
  BowVector vp;
  ASSERT_TRUE(matcher.descendVocabularyPacked(p, 3, t, &vp));
  EXPECT_EQ(entries(vp), entries(v));

  // Term counts: two features in leaf 3, one in leaf 5.
  const FeatureRecord g[3] = {feature(0.0f, 0, 0), feature(0.5f, 0, 0), feature(10.0f, 0, 0)};
  int32_t pathEntries = -1;
  ASSERT_TRUE(matcher.countVocabularyWords(g, 3, t, &v, &pathEntries));
  // Three features pass two nodes each below the root. The counts that follow are raw and not
  // scaled: node 1 and leaf 3 twice, node 2 and leaf 5 once.
  EXPECT_EQ(pathEntries, 6);
  EXPECT_EQ(entries(v), (Entries{{1, 2.0f}, {2, 1.0f}, {3, 2.0f}, {5, 1.0f}}));
  PackedFeatureRecord q[3] = {packed(g[0]), packed(g[1]), packed(g[2])};
  pathEntries = -1;
  ASSERT_TRUE(matcher.countVocabularyWordsPacked(q, 3, t, &vp, &pathEntries));
  EXPECT_EQ(pathEntries, 6);
  EXPECT_EQ(entries(vp), entries(v));

  // A query shorter than the tree's centroids reaches nothing.
  FeatureRecord shortQuery;
  ASSERT_TRUE(shortQuery.setDimension(2));
  // The call succeeds with an empty vector: a query that cannot be compared is skipped, not
  // reported as an error.
  ASSERT_TRUE(matcher.descendVocabulary(&shortQuery, 1, t, &v));
  EXPECT_EQ(v.n, 0);

  // Limits and the distance type.
  std::vector<FeatureRecord> many(TreeMatcher::kMaxQueryFeatures + 1);
  // The feature limit binds descent and voting; counting takes one feature more without complaint.
  EXPECT_FALSE(matcher.descendVocabulary(many.data(), TreeMatcher::kMaxQueryFeatures + 1, t, &v));
  EXPECT_FALSE(matcher.matchByVocabulary(many.data(), TreeMatcher::kMaxQueryFeatures + 1, 100, 100, t, &v));
  EXPECT_TRUE(matcher.countVocabularyWords(many.data(), TreeMatcher::kMaxQueryFeatures + 1, t, &v, &pathEntries));
  t.dist_type_ = 3;
  // Both descents refuse a distance type other than 2, while counting goes ahead without regard to
  // it.
  EXPECT_FALSE(matcher.descendVocabulary(f, 3, t, &v));
  EXPECT_FALSE(matcher.descendVocabularyPacked(p, 3, t, &vp));
  EXPECT_TRUE(matcher.countVocabularyWords(g, 3, t, &v, &pathEntries));
}

TEST(VocabularyRetrieval, CyclicTreeEndsTheDescent) {
  VocabularyTree t;
  buildRetrievalTree(t);
  t.nodes[1].child_[0] = 0;  // node 1 leads back to the root
  TreeMatcher matcher;
  const FeatureRecord f = feature(0.0f, 0, 0);
  BowVector v;
  // A feature at 0 goes from the root to node 1 and back without end unless the descent is
  // bounded. Giving up is not a failure; the feature just adds nothing.
  ASSERT_TRUE(matcher.descendVocabulary(&f, 1, t, &v));
  EXPECT_EQ(v.n, 0);  // never reached a leaf
}

TEST(VocabularyRetrieval, CountingReportsWhenTheVectorCannotGrow) {
  VocabularyTree t;
  buildRetrievalTree(t);
  // Built before the failing allocator is put in place, so that its own construction is not
  // affected.
  TreeMatcher matcher;
  const FeatureRecord f = feature(0.0f, 0, 0);
  const PackedFeatureRecord p = packed(f);
  BowVector v;
  int32_t pathEntries = 0;
  testing_support::OutputCapture out;
  {
    // The scope ends the forced failures before the captured text is compared.
    testing_support::CountingAllocator alloc;
    alloc.failFrom(0);
    EXPECT_FALSE(matcher.countVocabularyWords(&f, 1, t, &v, &pathEntries));
    EXPECT_FALSE(matcher.countVocabularyWordsPacked(&p, 1, t, &v, &pathEntries));
  }
  // One message comes from each variant. The numbers are part of the compared text, so changing
  // either message means changing this line.
  EXPECT_EQ(out.text(), "OUT_OF_MEMORY at 517\nOUT_OF_MEMORY at 612\n");
}

TEST(VocabularyRetrieval, VotingKeepsMatchesThatAgreeOnACentre) {
  VocabularyTree t;
  buildRetrievalTree(t);
  TreeMatcher matcher;
  BowVector byVotes, byDescent;
  // Four matches of leaf 3 voting at (50, 50), one of leaf 5 at (150, 150),
  // and a feature in leaf 4, which has no keypoint.
  std::vector<FeatureRecord> f;
  // Equal descriptors give distance 0, within the default threshold of 0.0015. The positions run
  // from x = 50 to 53, close enough for the four votes to count together.
  for (int i = 0; i < 4; ++i) f.push_back(feature(0.0f, 50.0f + static_cast<float>(i), 50.0f));
  f.push_back(feature(10.0f, 150.0f, 150.0f));
  f.push_back(feature(2.0f, 20.0f, 20.0f));
  ASSERT_TRUE(matcher.matchByVocabulary(f.data(), 6, 200, 200, t, &byVotes));
  EXPECT_EQ(matcher.survivorCount(), 4);
  ASSERT_TRUE(matcher.descendVocabulary(f.data(), 4, t, &byDescent));
  // The lone vote for leaf 5 and the feature without a keypoint are dropped, so the result equals
  // a descent of the first four features alone.
  EXPECT_EQ(entries(byVotes), entries(byDescent));
  EXPECT_EQ(byVotes.n, 2);  // nodes 1 and 3 only

  // Three matches or fewer: every feature descends, the keypoint-less one too.
  ASSERT_TRUE(matcher.matchByVocabulary(f.data() + 2, 4, 200, 200, t, &byVotes));
  ASSERT_TRUE(matcher.descendVocabulary(f.data() + 2, 4, t, &byDescent));
  EXPECT_EQ(entries(byVotes), entries(byDescent));
  EXPECT_EQ(byVotes.n, 5);

  // A match beyond the distance threshold is none.
  t.dscr_thresh_ = -1.0f;
  // A mean of squares is never below 0, so a threshold of -1 rejects even exact matches, and with
  // none left all six features descend.
  ASSERT_TRUE(matcher.matchByVocabulary(f.data(), 6, 200, 200, t, &byVotes));
  ASSERT_TRUE(matcher.descendVocabulary(f.data(), 6, t, &byDescent));
  EXPECT_EQ(entries(byVotes), entries(byDescent));
}

TEST(VocabularyRetrieval, RanksModelsByIntersection) {
  VocabularyTree t;
  buildRetrievalTree(t);
  ModelRetriever retriever;
  ASSERT_TRUE(retriever.valid());
  std::vector<FeatureRecord> f;
  for (int i = 0; i < 4; ++i) f.push_back(feature(0.0f, 50.0f, 50.0f));
  f.push_back(feature(10.0f, 150.0f, 150.0f));
  // One place per model, filled with values no ranking here produces, so that unwritten outputs
  // would show.
  uint32_t models[2] = {9, 9};
  float scores[2] = {-1, -1};
  ASSERT_TRUE(retriever.rankModelsVocabulary(f.data(), 5, 200, 200, t, models, scores));
  // Survivors in leaf 3: weights 1/3 and 2/3 on nodes 1 and 3.
  EXPECT_EQ(models[0], 0u);
  // Four survivors give 4 x 2 = 8 on node 1 and 4 x 4 = 16 on node 3, over 24. The score adds the
  // smaller weight per shared node: min(1/3, 1/2) + min(2/3, 1/2), about 0.833.
  EXPECT_FLOAT_EQ(scores[0], 1.0f / 3.0f + 0.5f);
  EXPECT_EQ(models[1], 1u);
  // The feature in leaf 5 was outvoted, so the query shares no node with model 1 and the score is
  // exactly 0.
  EXPECT_EQ(scores[1], 0.0f);
  t.dist_type_ = 3;
  models[0] = 9;
  // A refused distance type must leave the outputs as they were, which the 9 set just before makes
  // visible.
  EXPECT_FALSE(retriever.rankModelsVocabulary(f.data(), 5, 200, 200, t, models, scores));
  EXPECT_EQ(models[0], 9u);
}

}  // namespace
}  // namespace vizar
