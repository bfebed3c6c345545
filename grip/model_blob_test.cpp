/*
 * Checks validateModel and the offsets reported by CascadeModelView against blobs whose contents
 * are known. Each test describes a small tree, has the builder turn it into bytes, patches those
 * bytes where it needs a broken or unusual blob, and then validates. The layout constants locate
 * the bytes to patch, and the builder's own offset calculation serves as the reference for the
 * view's. A view is read only after validation has returned 0.
 */
#include "grip/model_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "grip/grip.h"
#include "grip/testing/cascade_blob_builder.h"
#include "platform/crt_random.h"

namespace {

using grip::CascadeModelView;
using grip::validateModel;
using grip_testing::buildCascadeBlob;
using grip_testing::CascadeDescription;
using grip_testing::centreSurroundModel;
using grip_testing::NodeDescription;
using grip_testing::patchI32;
namespace blob = grip::blob;

// Byte offset of one field of a node record: the records are of fixed size and lie back to back
// from kNodes.
uint32_t nodeField(int32_t node, uint32_t field) { return blob::kNodes + blob::kNodeSize * node + field; }

// Three nodes: a root splitting into two leaves.
CascadeDescription threeNodeModel() {
  // The root keeps its eight features and gets no split features, and the second leaf is a copy of
  // the first, with no features either. The tests below rely on this: all features in the blob
  // belong to node 0, and node 2 ends right where the trailer begins.
  CascadeDescription cascade = centreSurroundModel(64, 1000.0f);
  cascade.nodes[0].childCount = 2;
  cascade.nodes[0].child[1] = 2;
  cascade.nodes.push_back(cascade.nodes[1]);
  return cascade;
}

TEST(ModelBlob, AcceptsBuiltModelAndReportsItsHeader) {
  const std::vector<uint8_t> bytes = buildCascadeBlob(threeNodeModel());
  CascadeModelView view;
  ASSERT_EQ(validateModel(bytes.data(), &view), 0);
  EXPECT_EQ(view.windowWidth(), 64);
  EXPECT_EQ(view.windowHeight(), 64);
  EXPECT_EQ(view.nodeCount(), 3);
  EXPECT_EQ(view.totalSize(), static_cast<int32_t>(bytes.size()));
  // Features start directly behind the node records, so the first offset depends on the node count
  // alone.
  EXPECT_EQ(view.featureOffset(0), blob::kNodes + 3 * blob::kNodeSize);
}

TEST(ModelBlob, SecondNodeFeaturesFollowFirstNodesFeaturesAndSplits) {
  CascadeDescription cascade;
  cascade.windowWidth = cascade.windowHeight = 24;
  NodeDescription a;
  a.childCount = 2;
  // Both children name node 1. A node reached twice from the same parent is neither a cycle nor an
  // error, and validation has to accept it.
  a.child[0] = 1;
  a.child[1] = 1;
  a.features.resize(3);
  a.splitFeatures.resize(2);
  NodeDescription b;
  b.features.resize(1);
  cascade.nodes = {a, b};
  for (NodeDescription& n : cascade.nodes) {
    for (auto& f : n.features) grip_testing::setRectangle(f, 24, true, 0, 0, 4, 4);
    for (auto& f : n.splitFeatures) grip_testing::setRectangle(f, 24, true, 0, 0, 4, 4);
  }
  const std::vector<uint8_t> bytes = buildCascadeBlob(cascade);
  CascadeModelView view;
  ASSERT_EQ(validateModel(bytes.data(), &view), 0);
  // Node 0 owns 3 features and 2 split features of 32 bytes each, 5 * 32 = 160. A view that left
  // out the split features would report 96 here.
  EXPECT_EQ(view.featureOffset(1), view.featureOffset(0) + 160);
  EXPECT_EQ(view.featureOffsetFrom(0, view.featureOffset(0), 1), view.featureOffset(0) + 160);
}

// Each case breaks one thing in a blob that is otherwise valid, and all of them must give the same
// error code. The name is printed on failure, since the code alone does not tell the cases apart.
TEST(ModelBlob, RefusesCorruptBlobs) {
  struct Case {
    std::string name;
    void (*corrupt)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"misspelt tag", [](std::vector<uint8_t>& b) { b[blob::kTag + 3] = '5'; }},
      {"misspelt magic", [](std::vector<uint8_t>& b) { b[blob::kMagic] = 'h'; }},
      {"trailer one larger",
       [](std::vector<uint8_t>& b) { patchI32(b, static_cast<uint32_t>(b.size() - 4), static_cast<int32_t>(b.size() + 1)); }},
      {"twelve-byte blob",
       [](std::vector<uint8_t>& b) {
         // The total here is 8, so the trailer position, total - 4, falls on the total field
         // itself and the trailer matches. The blob therefore has to be refused for its size and
         // not for a wrong trailer.
         b.assign({'H', 'A', 'N', 'D', 8, 0, 0, 0, 'A', 'C', 'T', '4'});
       }},
      {"negative total size", [](std::vector<uint8_t>& b) { patchI32(b, blob::kTotalSize, -4); }},
      {"no nodes", [](std::vector<uint8_t>& b) { patchI32(b, blob::kNodeCount, 0); }},
      {"nodes beyond the blob", [](std::vector<uint8_t>& b) { patchI32(b, blob::kNodeCount, 1 << 24); }},
      {"zero window", [](std::vector<uint8_t>& b) { patchI32(b, blob::kWindowWidth, 0); }},
      {"child past nodeCount", [](std::vector<uint8_t>& b) { patchI32(b, nodeField(0, blob::kNodeChild1), 3); }},
      {"negative child", [](std::vector<uint8_t>& b) { patchI32(b, nodeField(0, blob::kNodeChild0), -1); }},
      {"two-cycle",
       [](std::vector<uint8_t>& b) {
         // The root already points to node 1, so pointing node 1 back to node 0 closes the loop 0,
         // 1, 0. A walk down such a tree would not end.
         patchI32(b, nodeField(1, blob::kNodeChildCount), 1);
         patchI32(b, nodeField(1, blob::kNodeChild0), 0);
       }},
      {"self loop",
       [](std::vector<uint8_t>& b) {
         // Node 2 is a leaf in the valid model, so it needs a child count as well before its child
         // index is looked at.
         patchI32(b, nodeField(2, blob::kNodeChildCount), 1);
         patchI32(b, nodeField(2, blob::kNodeChild0), 2);
       }},
      {"three children", [](std::vector<uint8_t>& b) { patchI32(b, nodeField(0, blob::kNodeChildCount), 3); }},
      {"calibration count 6",
       [](std::vector<uint8_t>& b) { patchI32(b, nodeField(1, blob::kNodeCalibrationCount), 6); }},
      {"negative feature count", [](std::vector<uint8_t>& b) { patchI32(b, nodeField(1, blob::kNodeFeatureCount), -1); }},
      {"features into the trailer",
       [](std::vector<uint8_t>& b) { patchI32(b, nodeField(2, blob::kNodeFeatureCount), 1); }},
      {"huge feature count",
       [](std::vector<uint8_t>& b) { patchI32(b, nodeField(0, blob::kNodeFeatureCount), 0x7FFFFFFF); }},
      {"cell at dc = W - 1",
       [](std::vector<uint8_t>& b) {
         // In a 64-pixel window a row of cells is 130 wide: columns 0 to 62 are plain and 65 to
         // 127 tilted. 63 is the first column in the gap between them. It goes into the second
         // cell of the first feature.
         const uint16_t k = 63;
         std::memcpy(b.data() + blob::kNodes + 3 * blob::kNodeSize + 2, &k, 2);
       }},
      {"cell at dc = 2W",
       [](std::vector<uint8_t>& b) {
         // One past 127, the last tilted column.
         const uint16_t k = 128;
         std::memcpy(b.data() + blob::kNodes + 3 * blob::kNodeSize, &k, 2);
       }},
      {"cell below the window",
       [](std::vector<uint8_t>& b) {
         // Row 63, column 0. Lanes read up to two rows further down, so the last row allowed is H
         // - 2 = 62.
         const uint16_t k = 63 * 130;
         std::memcpy(b.data() + blob::kNodes + 3 * blob::kNodeSize, &k, 2);
       }},
  };
  const std::vector<uint8_t> good = buildCascadeBlob(threeNodeModel());
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one corruption cannot hide whether the next is detected.
    std::vector<uint8_t> bytes = good;
    c.corrupt(bytes);
    CascadeModelView view;
    EXPECT_EQ(validateModel(bytes.data(), &view), GRIP_ERROR_INVALID_MODEL) << c.name;
  }
  CascadeModelView view;
  EXPECT_EQ(validateModel(nullptr, &view), GRIP_ERROR_INVALID_MODEL);
}

TEST(ModelBlob, AcceptsLastValidCellsAndLeavesTheBlobUntouched) {
  std::vector<uint8_t> bytes = buildCascadeBlob(threeNodeModel());
  // The root's first feature starts here, and the three edge values replace its first three cells.
  const uint32_t cells = blob::kNodes + 3 * blob::kNodeSize;
  const uint16_t plainEdge = 62 * 130 + 62;    // dr = H - 2, dc = W - 2
  const uint16_t tiltedEdge = 62 * 130 + 127;  // dc = 2W - 1
  const uint16_t tiltedFirst = 65;             // dc = W + 1
  std::memcpy(bytes.data() + cells, &plainEdge, 2);
  std::memcpy(bytes.data() + cells + 2, &tiltedEdge, 2);
  std::memcpy(bytes.data() + cells + 4, &tiltedFirst, 2);
  const std::vector<uint8_t> before = bytes;
  CascadeModelView view;
  ASSERT_EQ(validateModel(bytes.data(), &view), 0);
  // Validating the same bytes again must succeed too, and the comparison below shows that neither
  // call wrote to the blob.
  ASSERT_EQ(validateModel(bytes.data(), &view), 0);
  EXPECT_EQ(bytes, before);
}

TEST(ModelBlob, IgnoresAddressesStoredInTheBlob) {
  // A blob stored after use elsewhere carries its old fix-up state and
  // addresses; they are never followed.
  std::vector<uint8_t> bytes = buildCascadeBlob(threeNodeModel());
  patchI32(bytes, blob::kFixedUp, 1);
  std::memset(bytes.data() + blob::kNodesAddress, 0xEE, 8);
  std::memset(bytes.data() + nodeField(1, blob::kNodeFeatures), 0xEE, 16);
  CascadeModelView view;
  ASSERT_EQ(validateModel(bytes.data(), &view), 0);
  // The root has eight features and node 1 has none, so node 2 starts eight features after node 0.
  // The overwritten address bytes play no part in this.
  EXPECT_EQ(view.featureOffset(2), view.featureOffset(0) + 8 * blob::kFeatureSize);
}

// A chain of n nodes with 0, 1, 2, 0, 1, 2, ... features.
CascadeDescription chainOf(int32_t n) {
  // The uneven counts make an offset computed as a node index times a constant come out wrong.
  // Node 0 has no features, so nodes 0 and 1 share one offset.
  CascadeDescription cascade;
  cascade.windowWidth = cascade.windowHeight = 8;
  cascade.nodes.resize(n);
  for (int32_t i = 0; i < n; ++i) {
    cascade.nodes[i].features.resize(i % 3);
    for (auto& f : cascade.nodes[i].features) grip_testing::setRectangle(f, 8, true, 0, 0, 2, 2);
    if (i + 1 < n) {
      cascade.nodes[i].childCount = 1;
      cascade.nodes[i].child[0] = i + 1;
    }
  }
  return cascade;
}

TEST(ModelBlob, EveryNodeOffsetMatchesTheWriterWithOrWithoutATable) {
  platform::crtSrand(11);
  // The sizes lie on both sides of kCheckpoints, including the exact limit and one above it,
  // because the view asks for an offset table only beyond that limit.
  for (int32_t n : {1, 2, CascadeModelView::kCheckpoints, CascadeModelView::kCheckpoints + 1, 2049, 5000}) {
    SCOPED_TRACE(n);
    const CascadeDescription cascade = chainOf(n);
    const std::vector<uint8_t> bytes = buildCascadeBlob(cascade);
    CascadeModelView view;
    ASSERT_EQ(validateModel(bytes.data(), &view), 0);
    EXPECT_EQ(view.wantsOffsetTable(), n > CascadeModelView::kCheckpoints);
    std::vector<uint32_t> truth(n);
    for (int32_t i = 0; i < n; ++i) truth[i] = grip_testing::featureOffsetOf(cascade, i);
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(view.featureOffset(i), truth[i]) << i;
      // A random start in [0, i], so the step from a known offset is tried over short and long
      // distances, and also over none when from equals i.
      const int32_t from = static_cast<int32_t>(platform::crtRand() % (i + 1));
      ASSERT_EQ(view.featureOffsetAfter(from, truth[from], i), truth[i]) << from << " -> " << i;
    }
    // The filler is no real offset, so an entry that attachOffsetTable failed to write would show
    // up in the comparison with truth.
    std::vector<uint32_t> table(n, 0xDEADBEEF);
    view.attachOffsetTable(table.data());
    EXPECT_EQ(table, truth);
    // Repeated with the table attached: the answers must be the same as without it, also for the
    // small models that did not ask for one.
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(view.featureOffsetAfter(0, truth[0], i), truth[i]) << i;
  }
}

}  // namespace
