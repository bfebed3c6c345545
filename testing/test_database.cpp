/*
 * Builds two kinds of small database in memory and serialises them to bytes. For a recognition
 * database, pictures are first turned into features, which are copied into the feature store; a
 * tree is then planned in vectors by repeated clustering, and its final sizes are used to allocate
 * the library's nodes, centroid table and model vectors. The plan's node numbers become the node,
 * child and word numbers of the finished index. The vocabulary database skips pictures and
 * clustering and writes a fixed two-level tree with synthetic centroids.
 */
#include "testing/test_database.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "testing/memory_stream.h"
#include "testing/synthetic_image.h"
#include "vizar/features/descriptor_extractor.h"
#include "vizar/features/keypoint_detector.h"

namespace testing_support {

namespace {

using vizar::FeatureRecord;

constexpr int kDim = 128;

// A flat view of one stored record. Its position in the feature list is the id that clustering
// passes around; the descriptor is borrowed from the store, which must outlive the planning.
struct Feature {
  int32_t model;
  int32_t record;
  const float* descriptor;
};

// One node of the tree under construction. Internal nodes own one centroid
// table row whose item s is the mean of child s's features.
struct PlanNode {
  std::vector<int32_t> features;
  std::vector<int32_t> children;
  std::vector<std::vector<float>> centroids;
  int32_t row = -1;
};

float squaredDistance(const float* a, const float* b) {
  float sum = 0.0f;
  for (int k = 0; k < kDim; ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
  return sum;
}

// Splits the features of a node into at most `branch` clusters: seeds are
// spread through the list, each feature joins its nearest seed, and a split
// that leaves everything in one cluster falls back to round robin, so every
// cluster is smaller than its parent.
std::vector<std::vector<int32_t>> split(const std::vector<Feature>& all, const std::vector<int32_t>& ids,
                                        int32_t branch) {
  // With two or more ids and a branch of at least 2, k is at least 2. A branch of 1 would hand
  // back the parent's own list, and the planning loop would not end.
  const size_t k = std::min<size_t>(static_cast<size_t>(branch), ids.size());
  std::vector<std::vector<int32_t>> clusters(k);
  for (int32_t id : ids) {
    size_t best = 0;
    float bestD = INFINITY;
    for (size_t c = 0; c < k; ++c) {
      // Seed c sits at position c * size / k: for 10 ids and k = 4 the seeds are at 0, 2, 5 and 7.
      const float d = squaredDistance(all[id].descriptor, all[ids[c * ids.size() / k]].descriptor);
      // The strict test gives ties to the earlier seed, so a list of identical descriptors lands
      // in cluster 0 as a whole and is split by the fallback below.
      if (d < bestD) {
        bestD = d;
        best = c;
      }
    }
    clusters[best].push_back(id);
  }
  std::erase_if(clusters, [](const std::vector<int32_t>& c) { return c.empty(); });
  if (clusters.size() == 1) {
    clusters.assign(k, {});
    // Five ids over k = 4 become lists of 2, 1, 1 and 1.
    for (size_t i = 0; i < ids.size(); ++i) clusters[i % k].push_back(ids[i]);
  }
  return clusters;
}

std::vector<float> mean(const std::vector<Feature>& all, const std::vector<int32_t>& ids) {
  std::vector<float> m(kDim, 0.0f);
  for (int32_t id : ids) {
    for (int k = 0; k < kDim; ++k) m[k] += all[id].descriptor[k];
  }
  for (float& v : m) v /= static_cast<float>(ids.size());
  return m;
}

bool isGiven(const TestDatabaseOptions& o, int32_t model) {
  return o.givenPicture != nullptr && model == o.givenIndex;
}

int32_t modelWidth(const TestDatabaseOptions& o, int32_t model) {
  return isGiven(o, model) ? o.givenWidth : o.width;
}

int32_t modelHeight(const TestDatabaseOptions& o, int32_t model) {
  return isGiven(o, model) ? o.givenHeight : o.height;
}

// Detected and described features of one picture, best first.
bool describePicture(const TestDatabaseOptions& o, int32_t model, std::vector<FeatureRecord>* out) {
  const int32_t w = modelWidth(o, model), h = modelHeight(o, model);
  Pixels procedural;
  const uint8_t* picture = o.givenPicture;
  if (!isGiven(o, model)) {
    // The generator seed combines the database seed and the model number, so neighbouring models
    // get different pictures: with seed 4, model 1 uses 4 * 7919 + 1 = 31677.
    procedural = makeTexturedPicture(w, h, o.seed * 7919u + static_cast<uint32_t>(model));
    picture = procedural.data();
  }
  vizar::KeypointDetector detector;
  std::vector<vizar::KeypointRecord> keypoints(1000);
  int32_t count = 0;
  if (!detector.detect(picture, w, h, 1, keypoints.data(), &count, 1000)) return false;
  vizar::DescriptorExtractor extractor(8192);
  if (!extractor.extract(keypoints.data(), count, detector.pyramid, detector.levelCount, w, h, 0)) {
    return false;
  }
  // The limit counts accepted records, so a feature skipped for its length does not use up a
  // place.
  for (int32_t i = 0; i < extractor.featureCount && static_cast<int32_t>(out->size()) < o.maxRecordsPerModel;
       ++i) {
    if (extractor.features[i].dim == kDim) out->push_back(extractor.features[i]);
  }
  return !out->empty();
}

}  // namespace

bool buildTestDatabase(const TestDatabaseOptions& o, vizar::RecognitionDatabase* db) {
  using namespace vizar;
  const int32_t m = o.modelCount;
  if (o.givenPicture &&
      (o.givenIndex < 0 || o.givenIndex >= m || o.givenWidth < 16 || o.givenHeight < 16)) {
    return false;
  }
  // Describing comes before the database is touched: the store's pool needs the record count of
  // each model up front, and a picture without features leaves the database unchanged.
  std::vector<std::vector<FeatureRecord>> pictures(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) {
    if (!describePicture(o, i, &pictures[i])) return false;
  }

  db->entryTable = hookNew<DatabaseEntryTable>();
  db->treeIndex = hookNew<KeypointTreeIndex>();
  if (!db->entryTable || !db->treeIndex) return false;
  db->format = kDatabaseWrittenFormat;
  for (int k = 0; k < 16; ++k) db->headerBytes[k] = static_cast<uint8_t>(k < 8 ? 0 : 0xA0 + k);

  // Entry i is picture i, in its own group.
  std::vector<uint32_t> states(static_cast<size_t>(m), 0);
  std::vector<uint64_t> ids(static_cast<size_t>(m));
  std::vector<int32_t> keys(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) {
    ids[i] = 5000 + static_cast<uint64_t>(i);
    keys[i] = i;
  }
  if (!db->entryTable->build(states.data(), ids.data(), keys.data(), keys.data(), m)) return false;

  KeypointTreeIndex& index = *db->treeIndex;
  index.hasKeypointStore = 1;
  index.hasCentroidTable = 1;
  index.store = hookNew<ModelFeatureStore>();
  index.centroidTable = hookNew<CentroidTable>();
  if (!index.store || !index.centroidTable) return false;
  std::vector<int32_t> counts(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) counts[i] = static_cast<int32_t>(pictures[i].size());
  if (!index.store->initPooled(m, kDim, counts.data())) return false;
  std::vector<Feature> features;
  for (int32_t i = 0; i < m; ++i) {
    index.store->setSize(i, static_cast<uint32_t>(modelWidth(o, i)), static_cast<uint32_t>(modelHeight(o, i)));
    for (int32_t r = 0; r < counts[i]; ++r) {
      FeatureRecord* rec = index.store->record(i, r);
      rec->assign(pictures[i][r]);
      features.push_back({i, r, rec->descriptor});
    }
  }

  // Plan the tree breadth first: node 0 holds every feature; a node of one
  // feature is a leaf.
  std::vector<PlanNode> plan(1);
  plan[0].features.resize(features.size());
  std::iota(plan[0].features.begin(), plan[0].features.end(), 0);
  int32_t rows = 0;
  // plan grows while it is walked, so nodes are reached by index: push_back may move the vector
  // and would leave a reference dangling. Each child is smaller than its parent, which ends the
  // loop. A child's number is the plan size just before it is appended.
  for (size_t n = 0; n < plan.size(); ++n) {
    if (plan[n].features.size() == 1) continue;
    const auto clusters = split(features, plan[n].features, o.branchFactor);
    plan[n].row = rows++;
    for (const auto& c : clusters) {
      plan[n].children.push_back(static_cast<int32_t>(plan.size()));
      plan[n].centroids.push_back(mean(features, c));
      PlanNode child;
      child.features = c;
      plan.push_back(std::move(child));
    }
  }

  const uint32_t nodeCount = static_cast<uint32_t>(plan.size());
  index.nodeCount = nodeCount;
  index.nodes = newCountedArray<KeypointTreeNode>(nodeCount);
  index.nodePtrs = allocZeroedArray<KeypointTreeNode*>(nodeCount);
  index.nodeWeights = allocZeroedArray<float>(nodeCount);
  if (!index.nodes || !index.nodePtrs || !index.nodeWeights) return false;
  std::vector<int32_t> rowCounts;
  // Rows were numbered in plan order, so this second walk lists the child counts in row order.
  for (const PlanNode& p : plan) {
    if (p.row >= 0) rowCounts.push_back(static_cast<int32_t>(p.children.size()));
  }
  if (!index.centroidTable->create(rows, kDim, rowCounts.data())) return false;
  // The root's weight is ln 1 = 0; out of 64 features, a node holding 16 weighs ln 4 = 1.39 and a
  // leaf ln 64 = 4.16.
  for (uint32_t n = 0; n < nodeCount; ++n) {
    const PlanNode& p = plan[n];
    KeypointTreeNode& node = index.nodes[n];
    index.nodePtrs[n] = &node;
    // Rarer words weigh more.
    index.nodeWeights[n] = std::log(static_cast<float>(features.size()) / static_cast<float>(p.features.size()));
    node.nodeWord = n;
    if (p.row < 0) {
      node.type = kNodeLeaf;
      node.dim = kDim;
      continue;
    }
    const int32_t c = static_cast<int32_t>(p.children.size());
    if (!node.init(c, kDim)) return false;
    node.type = kNodeInternal;
    node.setChildren(p.children.data(), c);
    for (int32_t s = 0; s < c; ++s) {
      const PlanNode& child = plan[p.children[s]];
      // The reference in slot s tells where the child's vector lies: a leaf child names the model
      // and record of its one feature, an internal child names item s of this node's centroid row,
      // offset by kCentroidRowBase.
      if (child.row < 0) {
        const Feature& f = features[child.features[0]];
        node.setRefs(s, f.model, f.record);
      } else {
        node.setRefs(s, kCentroidRowBase + p.row, s);
        index.centroidTable->set(p.row, s, p.centroids[s].data(), kDim);
      }
    }
  }

  // Each model's vector: every node below the root on its leaves' paths,
  // weighted by node weight times the number of its leaves below.
  index.modelCount = static_cast<uint32_t>(m);
  index.modelVectors = newCountedArray<BowVector>(static_cast<uint64_t>(m));
  if (!index.modelVectors) return false;
  std::vector<int32_t> parent(nodeCount, -1);
  for (uint32_t n = 0; n < nodeCount; ++n) {
    for (int32_t c : plan[n].children) parent[c] = static_cast<int32_t>(n);
  }
  for (int32_t i = 0; i < m; ++i) {
    std::vector<float> hits(nodeCount, 0.0f);
    for (uint32_t n = 0; n < nodeCount; ++n) {
      if (plan[n].row >= 0 || features[plan[n].features[0]].model != i) continue;
      // Adds a node's weight once per leaf of this model below it, the leaf itself included: three
      // such leaves under a node of weight 1.39 give 4.17. The walk stops before node 0, so the
      // root is never a word.
      for (int32_t a = static_cast<int32_t>(n); a > 0; a = parent[a]) hits[a] += index.nodeWeights[a];
    }
    std::vector<int32_t> words;
    for (uint32_t n = 0; n < nodeCount; ++n) {
      // Nodes below the root hold fewer features than the total, so their weights are positive and
      // zero marks a node the model does not reach. The ids come out ascending.
      if (hits[n] > 0.0f) words.push_back(static_cast<int32_t>(n));
    }
    BowVector& v = index.modelVectors[i];
    if (!v.resize(static_cast<int32_t>(words.size()))) return false;
    for (size_t w = 0; w < words.size(); ++w) {
      v.ids[w] = words[w];
      v.weights[w] = hits[words[w]];
    }
  }
  return true;
}

std::vector<uint8_t> writeDatabaseBytes(const vizar::RecognitionDatabase& database) {
  MemorySink sink;
  vizar::StreamWriter writer = sink.writer();
  if (!vizar::writeRecognitionDatabase(&writer, &database)) return {};
  return sink.bytes();
}

std::vector<uint8_t> writeTestDatabase(const TestDatabaseOptions& options) {
  vizar::RecognitionDatabase database;
  if (!buildTestDatabase(options, &database)) return {};
  return writeDatabaseBytes(database);
}

bool buildTestVocabularyDatabase(int32_t leaves, vizar::VocabularyDatabase* database) {
  constexpr uint32_t kVocabularyDim = 8;
  // Leaves go to models by the parity of their number, so two leaves are the fewest that give both
  // models one.
  if (!database || leaves < 2 || leaves > 10) return false;
  database->headerWords[0] = 1;
  database->headerWords[1] = 2;
  if (!vizar::pushBackChecked(database->pairs, vizar::VocabularyPair{0, 1})) return false;
  database->entryTable = vizar::hookNew<vizar::DatabaseEntryTable>();
  if (!database->entryTable) return false;
  const uint32_t states[2] = {0, 0};
  const uint64_t ids[2] = {5000, 5001};
  const int32_t keys[2] = {0, 1};
  const int32_t groups[2] = {0, 1};
  if (!database->entryTable->build(states, ids, keys, groups, 2)) return false;
  database->tree = vizar::hookNew<vizar::VocabularyTree>();
  vizar::VocabularyTree* t = database->tree;
  if (!t) return false;
  // Node 0 is the root and nodes 1 to `leaves` are the leaves, hence the extra one.
  const uint32_t n = static_cast<uint32_t>(leaves) + 1;
  if (!t->init(n, static_cast<uint32_t>(leaves), 2, kVocabularyDim, static_cast<uint64_t>(leaves),
               static_cast<uint64_t>(leaves))) {
    return false;
  }
  t->dscr_thresh_ = 0.25f;
  if (!t->setupNode(0, vizar::kVocabularyNodeInternal, leaves, 0, kVocabularyDim)) return false;
  std::vector<int32_t> children;
  std::vector<float> centroids;
  for (int32_t i = 1; i <= leaves; ++i) {
    if (!t->setupNode(i, vizar::kVocabularyNodeLeaf, 0, 1, kVocabularyDim)) return false;
    children.push_back(i);
    // A centroid is 1 on axis i % 8 and 0 elsewhere; leaf 8 takes axis 0, and leaves 9 and 10
    // repeat the axes of leaves 1 and 2. They are appended in child order, which setCentroids
    // receives as one flat run.
    for (uint32_t k = 0; k < kVocabularyDim; ++k) centroids.push_back(k == static_cast<uint32_t>(i % 8) ? 1.0f : 0.0f);
    // Keypoints count from 0 and leaves from 1: leaf 3 refers to keypoint 2 of the pool and
    // belongs to model 1.
    if (!t->nodes[i].setLeafRef(i % 2, i - 1)) return false;
    t->keypointPool.base[i - 1] = vizar::Keypoint{10.0f * i, 5.0f * i, 1.0f, 0.1f * i, 0.0f, 0.0f};
  }
  if (!t->setChildren(0, children.data(), leaves) ||
      !t->setCentroids(0, centroids.data(), static_cast<int32_t>(centroids.size()))) {
    return false;
  }
  t->nodeWeights = vizar::allocZeroedArray<float>(n);
  t->modelVectors = vizar::newCountedArray<vizar::BowVector>(2);
  if (!t->nodeWeights || !t->modelVectors) return false;
  for (uint32_t i = 1; i < n; ++i) t->nodeWeights[i] = 1.0f;
  t->number_of_model_ = 2;
  // Model m's vector: its own leaves (those of parity m), equally weighted.
  for (int32_t m = 0; m < 2; ++m) {
    std::vector<int32_t> own;
    for (int32_t i = 1; i <= leaves; ++i) {
      if (i % 2 == m) own.push_back(i);
    }
    // With five leaves, model 0 owns 2 and 4 at 1/2 each and model 1 owns 1, 3 and 5 at 1/3 each,
    // so a vector's weights add up to 1.
    const int32_t count = static_cast<int32_t>(own.size());
    if (!t->modelVectors[m].resize(count)) return false;
    for (int32_t e = 0; e < count; ++e) {
      t->modelVectors[m].ids[e] = own[static_cast<size_t>(e)];
      t->modelVectors[m].weights[e] = 1.0f / static_cast<float>(count);
    }
  }
  return true;
}

std::vector<uint8_t> writeTestVocabularyDatabase(int32_t leaves) {
  vizar::VocabularyDatabase db;
  if (!buildTestVocabularyDatabase(leaves, &db)) return {};
  MemorySink sink;
  vizar::StreamWriter writer = sink.writer();
  if (!vizar::writeVocabularyDatabase(&writer, &db)) return {};
  return sink.bytes();
}

}  // namespace testing_support
