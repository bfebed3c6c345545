// Descents and model ranking over a vocabulary tree, for the matcher and
// retriever that serve the keypoint tree.
#include <algorithm>
#include <cfloat>

#include "platform/crt_output.h"
#include "vizar/features/model_feature_store.h"
#include "vizar/features/model_retriever.h"
#include "vizar/features/tree_matcher.h"
#include "vizar/features/vocabulary_tree.h"

namespace vizar {

namespace {

// Nodes below the root on one descent path; the cap also ends a descent
// through a hand-made cyclic tree.
constexpr int32_t kMaxPath = 30;
constexpr int32_t kVoteRadius = 10;
constexpr float kVoteRatio = 0.5f;
constexpr int32_t kFewestMatches = 4;  // 3 or fewer: the features descend unvoted
// Printed with the out-of-memory message to tell which of the two counting methods ran out.
constexpr int kSiteCountWords = 517;
constexpr int kSiteCountWordsPacked = 612;
constexpr int32_t kPackedDim = 128;

// A descent that goes nowhere keeps these values: the root, FLT_MAX and an empty path. The
// distance belongs to the last step taken and is not a sum over the path.
struct Descent {
  int32_t node = 0;
  float distance = FLT_MAX;
  int32_t pathLength = 0;
};

// descendFrom reads node 0 without a check, so every public entry point must pass this test first.
bool usable(const VocabularyTree& tree) { return tree.nodes && tree.number_of_node_ > 0; }

// From the root to the nearest leaf; path (room for kMaxPath) gets the nodes
// reached below the root. A node is searched only when the query holds its
// dim_ floats; a child id outside the nodes ends the descent.
Descent descendFrom(const VocabularyTree& tree, const float* query, int32_t queryDim, uint32_t* path) {
  Descent d;
  if (!query) return d;
  while (d.pathLength < kMaxPath) {
    const VocabularyTreeNode& node = tree.nodes[d.node];
    if (node.dim_ > queryDim) break;
    float distance = FLT_MAX;
    int32_t slot = -1;
    const int32_t child = node.nearestChild(query, &distance, &slot);
    // This is also the normal way out: nearestChild returns -1 at a leaf. If the root leads to
    // node 3 and then to leaf 17, path holds {3, 17}, pathLength is 2 and distance is the one to
    // node 17.
    if (child < 0 || static_cast<uint32_t>(child) >= tree.number_of_node_) break;
    d.distance = distance;
    d.node = child;
    path[d.pathLength++] = static_cast<uint32_t>(child);
  }
  return d;
}

const float* queryOf(const FeatureRecord& f, int32_t* dim) {
  *dim = f.dim;
  return f.descriptor;
}

// Packed records always report 128 floats, so a node with a larger dim_ ends their descent.
const float* queryOf(const PackedFeatureRecord& f, int32_t* dim) {
  *dim = kPackedDim;
  return f.descriptor;
}

// Appends the path of every feature whose descent ends in a leaf.
template <typename Record>
bool collectPaths(const Record* features, int32_t count, const VocabularyTree& tree, HookVector<uint32_t>* pathList) {
  pathList->clear();
  uint32_t path[kMaxPath];
  for (int32_t i = 0; i < count; ++i) {
    int32_t dim = 0;
    const float* query = queryOf(features[i], &dim);
    const Descent d = descendFrom(tree, query, dim, path);
    // A descent cut short at an inner node, by the path cap or a dimension mismatch, adds nothing.
    // A root that is itself a leaf gives an empty path and is skipped too.
    if (tree.nodes[d.node].state_ != kVocabularyNodeLeaf || d.pathLength == 0) continue;
    for (int32_t k = 0; k < d.pathLength; ++k) {
      if (!pushBackChecked(*pathList, path[k])) return false;
    }
  }
  return true;
}

// Null features are accepted when count is 0; the result is then an empty path list, not an error.
bool validQuery(const void* features, int32_t count, const BowVector* out, const VocabularyTree& tree) {
  return out && count >= 0 && (count == 0 || features) && usable(tree);
}

// Term counts of the sorted path list: one entry per distinct node, 1.0 per
// occurrence.
bool countsFromPaths(HookVector<uint32_t>* pathList, BowVector* out, int site) {
  // Sorting puts equal ids side by side, so comparing neighbours finds the distinct ones. The list
  // {3, 17, 3, 20} becomes {3, 3, 17, 20}, which gives ids {3, 17, 20} with weights {2, 1, 1}.
  std::sort(pathList->begin(), pathList->end());
  size_t distinct = 0;
  for (size_t k = 0; k < pathList->size(); ++k) distinct += k == 0 || (*pathList)[k] != (*pathList)[k - 1];
  if (distinct > static_cast<size_t>(INT32_MAX) || !out->resize(static_cast<int32_t>(distinct)) ||
      (distinct > 0 && (!out->ids || !out->weights))) {
    platform::crtPrintf("OUT_OF_MEMORY at %d\n", site);
    return false;
  }
  // Starts at -1 because the first path entry always opens a new output entry and moves this to 0.
  int32_t entry = -1;
  for (size_t k = 0; k < pathList->size(); ++k) {
    const uint32_t node = (*pathList)[k];
    if (k == 0 || node != (*pathList)[k - 1]) {
      ++entry;
      out->ids[entry] = static_cast<int32_t>(node);
      out->weights[entry] = 0.0f;
    }
    out->weights[entry] += 1.0f;
  }
  return true;
}

}  // namespace

// Only trees with dist_type_ 2 are accepted. The paths go through the shared pathList, which
// collectPaths clears and refills before vectorFromPaths runs, so one matcher cannot serve two
// calls at once.
bool TreeMatcher::descendVocabulary(const FeatureRecord* features, int32_t count, const VocabularyTree& tree,
                                    BowVector* out) {
  if (!valid_ || !validQuery(features, count, out, tree) || count > kMaxQueryFeatures || tree.dist_type_ != 2) {
    return false;
  }
  return collectPaths(features, count, tree, &pathList) && vectorFromPaths(tree.nodeWeights, out);
}

bool TreeMatcher::descendVocabularyPacked(const PackedFeatureRecord* features, int32_t count,
                                          const VocabularyTree& tree, BowVector* out) {
  if (!valid_ || !validQuery(features, count, out, tree) || count > kMaxQueryFeatures || tree.dist_type_ != 2) {
    return false;
  }
  return collectPaths(features, count, tree, &pathList) && vectorFromPaths(tree.nodeWeights, out);
}

// Gives plain occurrence counts without the tree's node weights, and so accepts any dist_type_ and
// has no kMaxQueryFeatures limit. pathEntries gets the length of the path list before equal nodes
// are merged: 4 in the example at countsFromPaths, where out has 3 entries.
bool TreeMatcher::countVocabularyWords(const FeatureRecord* features, int32_t count, const VocabularyTree& tree,
                                       BowVector* out, int32_t* pathEntries) {
  if (!valid_ || !validQuery(features, count, out, tree) || !pathEntries) return false;
  if (!collectPaths(features, count, tree, &pathList)) return false;
  *pathEntries = static_cast<int32_t>(std::min<size_t>(pathList.size(), INT32_MAX));
  return countsFromPaths(&pathList, out, kSiteCountWords);
}

bool TreeMatcher::countVocabularyWordsPacked(const PackedFeatureRecord* features, int32_t count,
                                             const VocabularyTree& tree, BowVector* out, int32_t* pathEntries) {
  if (!valid_ || !validQuery(features, count, out, tree) || !pathEntries) return false;
  if (!collectPaths(features, count, tree, &pathList)) return false;
  *pathEntries = static_cast<int32_t>(std::min<size_t>(pathList.size(), INT32_MAX));
  return countsFromPaths(&pathList, out, kSiteCountWordsPacked);
}

// Works in two passes. The first descends each feature to a leaf and records a match with that
// leaf's keypoint; voting then thins the matches, and the second pass descends only the features
// that were kept to build the vector. The dist_type_ check sits in descendVocabulary, so both ways
// out depend on it.
bool TreeMatcher::matchByVocabulary(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                                    const VocabularyTree& tree, BowVector* out) {
  if (!valid_ || !validQuery(features, count, out, tree) || count > kMaxQueryFeatures) return false;
  // All three buffers get their full size up front, since the code below writes them by index, and
  // survivors can number up to kMaxRecordedMatches.
  if (!resizeChecked(featureMatchesA, kMaxRecordedMatches) || !resizeChecked(featureMatchesB, kMaxRecordedMatches) ||
      !resizeChecked(featureRecords, kMaxRecordedMatches)) {
    return false;
  }
  int32_t matches = 0;
  uint32_t path[kMaxPath];
  for (int32_t i = 0; i < count && matches < kMaxRecordedMatches; ++i) {
    int32_t dim = 0;
    const float* query = queryOf(features[i], &dim);
    const Descent d = descendFrom(tree, query, dim, path);
    const VocabularyTreeNode& leaf = tree.nodes[d.node];
    // Written as a negated <= so that a NaN distance is rejected as well. A tag or keypoint of -1
    // means the leaf was never given a reference.
    if (!(d.distance <= tree.dscr_thresh_) || leaf.state_ == kVocabularyNodeError || leaf.leafTag == -1 ||
        leaf.leafKeypoint == -1) {
      continue;
    }
    // A leaf keypoint outside the pool has no keypoint to vote with.
    if (leaf.leafKeypoint < 0 || static_cast<uint64_t>(leaf.leafKeypoint) >= tree.keypointPool.size ||
        !tree.keypointPool.base) {
      continue;
    }
    FeatureMatch& m = featureMatchesA[matches++];
    m.queryIndex = static_cast<uint32_t>(i);
    m.distance = d.distance;
    m.first = features[i];
    m.second = FeatureRecord();
    m.second.keypoint = tree.keypointPool.base[leaf.leafKeypoint];
    m.leafNode = d.node;
    m.modelIndex = leaf.leafTag;
  }
  // With too few matches to vote on, all the input features descend, including those that found no
  // usable leaf.
  if (matches < kFewestMatches) return descendVocabulary(features, count, tree, out);

  // A size that does not fit an int32_t is passed on as -1 instead of a wrapped value.
  const int32_t w = width > INT32_MAX ? -1 : static_cast<int32_t>(width);
  const int32_t h = height > INT32_MAX ? -1 : static_cast<int32_t>(height);
  int32_t survivors = 0;
  float peak = 0.0f;
  const bool voted = voteBuffer.verifyMatchesUnweighted(w, h, featureMatchesA.data(), matches, featureMatchesB.data(),
                                                        &survivors, kMaxRecordedMatches, &peak, kVoteRadius,
                                                        kVoteRatio);
  const FeatureMatch* kept = featureMatchesB.data();
  // If voting fails or keeps fewer than 2 matches, the whole recorded list is used: 12 matches
  // with 1 survivor go on as 12. Features that were never recorded stay out even then.
  if (!voted || survivors < 2) {
    kept = featureMatchesA.data();
    survivors = matches;
  }
  // descendVocabulary takes a contiguous array of records, so the query side of each kept match is
  // copied out.
  for (int32_t k = 0; k < survivors; ++k) featureRecords[k] = kept[k].first;
  survivorCount_ = survivors;
  return descendVocabulary(featureRecords.data(), survivors, tree, out);
}

// The query vector must be built before scoring, because scoreModels compares it with the tree's
// stored model vectors under the tree's own distance type. A failed match returns before scoring
// starts.
bool ModelRetriever::rankModelsVocabulary(const FeatureRecord* features, int32_t count, uint32_t width,
                                          uint32_t height, const VocabularyTree& tree, uint32_t* models,
                                          float* outScores) {
  if (!valid() || !models || !outScores) return false;
  // The query's arrays stay for the next frame.
  if (!matcher->matchByVocabulary(features, count, width, height, tree, &queryVector)) return false;
  return scoreModels(queryVector, tree.dist_type_, tree.number_of_model_, tree.modelVectors, models, outScores);
}

}  // namespace vizar
