/*
 * Checks the tree matcher and the model retriever at two scales. A hand-built tree of four nodes
 * gives leaf vectors that can be worked out on paper, while a generated database of four models
 * checks the ranking in each mode, the refusals, and how the matching modes relate to plain
 * descent. The database is serialized once for the suite and parsed again for each test.
 */
#include "vizar/features/model_retriever.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/memory_stream.h"
#include "testing/test_database.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/recognition_database.h"

namespace vizar {
namespace {

// Root 0 -> internal 1 -> leaves 2 and 3.
struct SmallTree {
  SmallTree() {
    index.nodeCount = 4;
    index.nodes = newCountedArray<KeypointTreeNode>(4);
    index.nodePtrs = allocZeroedArray<KeypointTreeNode*>(4);
    index.nodeWeights = allocZeroedArray<float>(4);
    // Each weight differs, so a vector entry that picked up another node's weight would show in
    // the expected values.
    const float weights[4] = {0.5f, 1.0f, 2.0f, 3.0f};
    for (int i = 0; i < 4; ++i) {
      index.nodePtrs[i] = &index.nodes[i];
      index.nodeWeights[i] = weights[i];
    }
    const int32_t rootChildren[1] = {1}, innerChildren[2] = {2, 3};
    index.nodes[0].init(1, 2);
    index.nodes[0].setChildren(rootChildren, 1);
    index.nodes[0].type = kNodeInternal;
    index.nodes[1].init(2, 2);
    index.nodes[1].setChildren(innerChildren, 2);
    index.nodes[1].type = kNodeInternal;
    index.nodes[2].type = kNodeLeaf;
    index.nodes[3].type = kNodeLeaf;
    index.setParents();
  }
  KeypointTreeIndex index;
};

// Both leaves lie below node 1 and the root, so these two are counted twice. After division by the
// total of 8 the entries are 1/8, 2/8, 2/8 and 3/8, in ascending order of node id.
TEST(TreeMatcher, LeafVectorCountsEveryAncestorOncePerLeaf) {
  SmallTree tree;
  TreeMatcher matcher;
  ASSERT_TRUE(matcher.valid());
  BowVector v;
  const uint32_t leaves[2] = {2, 3};
  ASSERT_TRUE(matcher.buildLeafVector(leaves, 2, tree.index, &v));
  ASSERT_EQ(v.n, 4);
  // Raw 2 x 0.5, 2 x 1, 2, 3 over a total of 8.
  const float expected[4] = {0.125f, 0.25f, 0.25f, 0.375f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v.ids[i], i);
    EXPECT_FLOAT_EQ(v.weights[i], expected[i]);
  }

  // Weights that add up to 0 stay as they are.
  for (int i = 0; i < 4; ++i) tree.index.nodeWeights[i] = 0.0f;
  // Leaf 2 has the path 0, 1, 2 with weights 0, 1 and -1. Their sum is 0, so there is nothing to
  // divide by, and the root keeps its entry although its weight is 0: n is 3.
  tree.index.nodeWeights[1] = 1.0f;
  tree.index.nodeWeights[2] = -1.0f;
  ASSERT_TRUE(matcher.buildLeafVector(leaves, 1, tree.index, &v));
  ASSERT_EQ(v.n, 3);
  EXPECT_EQ(v.weights[1], 1.0f);
  EXPECT_EQ(v.weights[2], -1.0f);

  // Node 1 exists but is no leaf, and 4 is one past the last node; either is refused.
  const uint32_t inner[1] = {1}, outside[1] = {4};
  EXPECT_FALSE(matcher.buildLeafVector(inner, 1, tree.index, &v));
  EXPECT_FALSE(matcher.buildLeafVector(outside, 1, tree.index, &v));
  // The limit counts the leaves passed in, not the distinct ones: 8192 copies of leaf 2 are
  // accepted and one more is not.
  std::vector<uint32_t> many(8193, 2);
  EXPECT_FALSE(matcher.buildLeafVector(many.data(), 8193, tree.index, &v));
  EXPECT_TRUE(matcher.buildLeafVector(many.data(), 8192, tree.index, &v));
  tree.index.distType = 3;
  EXPECT_FALSE(matcher.buildLeafVector(leaves, 2, tree.index, &v));
}

class RetrieverOnTestDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::TestDatabaseOptions options;
    options.modelCount = 4;
    options.maxRecordsPerModel = 64;
    // Kept as bytes, not as a parsed database, so that a test may change its own db without
    // affecting the others.
    bytes_ = new std::vector<uint8_t>(testing_support::writeTestDatabase(options));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    bytes_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(bytes_->empty());
    testing_support::MemorySource source(*bytes_);
    StreamReader reader = source.reader();
    ASSERT_TRUE(readRecognitionDatabase(&reader, &db));
  }
  // Owned copies of a model's records, as frame features.
  std::vector<FeatureRecord> modelFeatures(int32_t model, int32_t limit = 1 << 30) const {
    // The limit lets a test ask for a handful of features; the default of 2^30 takes every record
    // the model has.
    const ModelFeatureStore& store = *db.treeIndex->store;
    std::vector<FeatureRecord> out;
    for (int32_t r = 0; r < store.recordCounts[model] && r < limit; ++r) out.push_back(*store.record(model, r));
    return out;
  }
  static std::vector<uint8_t>* bytes_;
  RecognitionDatabase db;
};
// A static data member that is not inline needs this definition outside the class.
std::vector<uint8_t>* RetrieverOnTestDatabase::bytes_ = nullptr;

TEST_F(RetrieverOnTestDatabase, ModelsOwnFeaturesRankItFirstInEveryMode) {
  ModelRetriever retriever;
  ASSERT_TRUE(retriever.valid());
  const KeypointTreeIndex& index = *db.treeIndex;
  const int32_t m = static_cast<int32_t>(index.modelCount);
  for (int32_t mode : {kRetrievalByTree, kRetrievalByDictionary, kRetrievalByDescent}) {
    for (int32_t model = 0; model < m; ++model) {
      const std::vector<FeatureRecord> features = modelFeatures(model);
      // 99 is no valid model number and -1 no expected score, so an output entry that was never
      // written stands out.
      std::vector<uint32_t> models(m, 99);
      std::vector<float> scores(m, -1.0f);
      ASSERT_TRUE(retriever.rankModels(features.data(), static_cast<int32_t>(features.size()), 160, 120, index,
                                       models.data(), scores.data(), mode));
      EXPECT_EQ(models[0], static_cast<uint32_t>(model)) << "mode " << mode;
      for (int32_t k = 1; k < m; ++k) EXPECT_GE(scores[k - 1], scores[k]);
      // Strictly greater: without it, a ranking that gave each model the same score could pass the
      // order check above.
      EXPECT_GT(scores[0], scores[m - 1]);
    }
  }
}

TEST_F(RetrieverOnTestDatabase, RefusesOversizedQueriesModesAndDistanceTypes) {
  ModelRetriever retriever;
  KeypointTreeIndex& index = *db.treeIndex;
  const int32_t m = static_cast<int32_t>(index.modelCount);
  // Copies of one valid record, so the refusal can only come from the count.
  std::vector<FeatureRecord> many(8193, *index.store->record(0, 0));
  std::vector<uint32_t> models(m, 99);
  std::vector<float> scores(m, -1.0f);
  for (int32_t mode : {kRetrievalByTree, kRetrievalByDictionary, kRetrievalByDescent}) {
    EXPECT_FALSE(retriever.rankModels(many.data(), 8193, 160, 120, index, models.data(), scores.data(), mode));
    EXPECT_TRUE(retriever.rankModels(many.data(), 8192, 160, 120, index, models.data(), scores.data(), mode));
  }
  // 2 lies between the defined modes 1 and 3 but is not one of them.
  EXPECT_FALSE(retriever.rankModels(many.data(), 10, 160, 120, index, models.data(), scores.data(), 2));
  // The successful calls above have overwritten models, so the marker is set again before the
  // check for untouched outputs.
  std::fill(models.begin(), models.end(), 99u);
  index.distType = 3;
  EXPECT_FALSE(retriever.rankModels(many.data(), 10, 160, 120, index, models.data(), scores.data(), 1));
  EXPECT_EQ(models[0], 99u);  // outputs untouched
}

// With three features the tree match yields the same vector as descend. Ids and weights are
// compared for exact equality, without a float tolerance.
TEST_F(RetrieverOnTestDatabase, FewTreeMatchesGiveTheDescentVector) {
  TreeMatcher matcher;
  const std::vector<FeatureRecord> three = modelFeatures(1, 3);
  BowVector byTree, byDescent;
  ASSERT_TRUE(matcher.matchByTree(three.data(), 3, 160, 120, *db.treeIndex, &byTree));
  ASSERT_TRUE(matcher.descend(three.data(), 3, *db.treeIndex, &byDescent));
  // An empty vector would pass the loop below without a comparison and leave no ids[0] for the
  // last check.
  ASSERT_GT(byTree.n, 0);
  ASSERT_EQ(byTree.n, byDescent.n);
  for (int32_t k = 0; k < byTree.n; ++k) {
    EXPECT_EQ(byTree.ids[k], byDescent.ids[k]);
    EXPECT_EQ(byTree.weights[k], byDescent.weights[k]);
  }
  // The descent vector leaves out the root.
  EXPECT_NE(byDescent.ids[0], 0);
}

// Having nothing to match is a success with an empty vector, not a failure; the return value alone
// does not tell a caller that something matched.
TEST_F(RetrieverOnTestDatabase, FeaturesWithoutDescriptorsMatchNothing) {
  TreeMatcher matcher;
  std::vector<FeatureRecord> empty(20);
  // A real keypoint is borrowed from the store, so position and scale are plausible and the
  // missing descriptor is what prevents a match.
  for (FeatureRecord& f : empty) f.keypoint = db.treeIndex->store->record(0, 0)->keypoint;
  BowVector v;
  ASSERT_TRUE(matcher.matchByTree(empty.data(), 20, 160, 120, *db.treeIndex, &v));
  EXPECT_EQ(v.n, 0);
  ASSERT_TRUE(matcher.matchByDictionary(empty.data(), 20, 160, 120, *db.treeIndex, &v));
  EXPECT_EQ(v.n, 0);
}

}  // namespace
}  // namespace vizar
