/*
 * Turns a frame's features into a weighted vector of tree nodes. The match modes collect close
 * leaves in keypointMatches, mark the ones to keep in survivorIndices, and pass their leaves on to
 * have the ancestors gathered in pathList; with too few matches they use the features' whole
 * descent paths instead. Either way vectorFromPaths sorts, merges and normalises pathList. These
 * buffers are members that later calls overwrite, so one matcher cannot serve two calls at the
 * same time.
 */
#include "vizar/features/tree_matcher.h"

#include <algorithm>
#include <cfloat>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/vector_distance.h"
#include "vizar/features/database_entry_table.h"

namespace vizar {

namespace {

// Nodes below the root on one descent path; the reader refuses deeper trees,
// and the cap keeps a hand-made cyclic tree from looping.
constexpr int32_t kMaxPath = 30;
constexpr int32_t kVoteRadius = 10;
constexpr float kVoteRatio = 0.5f;
constexpr uint32_t kFewestTreeMatches = 4;  // 3 or fewer: mode 4 instead
constexpr uint32_t kFewestModelMatches = 4;  // a model with 3 or fewer matches does not vote

// The defaults stand for nothing found: the root as node, no model, an empty path, and a distance
// that exceeds any smaller threshold.
struct Descent {
  int32_t node = 0;
  float distance = FLT_MAX;
  int32_t modelIndex = -1;
  int32_t pathLength = 0;
};

bool usable(const KeypointTreeIndex& index) { return index.nodes && index.nodeCount > 0; }

// A descriptor may be longer than the node's dimension but not shorter, as the comparison covers
// node.dim values. The dimension belongs to the node, so the check is repeated at each one
// visited.
bool hasQuery(const FeatureRecord& f, const KeypointTreeNode& node) {
  return f.descriptor && f.dim >= node.dim;
}

// Descends from the root to the nearest leaf; path (room for kMaxPath) gets
// the nodes reached below the root when given.
Descent descendFrom(const KeypointTreeIndex& index, const FeatureRecord& f, uint32_t* path) {
  Descent d;
  int32_t child = -1, slot = -1;
  if (!hasQuery(f, index.nodes[0]) || !index.nodes[0].nearestChild(f.descriptor, &d.distance, &child, &slot)) {
    return d;
  }
  // The length test also bounds the writes below: path receives at most kMaxPath entries, at
  // indices 0 to 29.
  while (child >= 0 && static_cast<uint32_t>(child) < index.nodeCount && d.pathLength < kMaxPath) {
    // The model reference is stored with the parent's slot, so it must be read while d.node is
    // still the parent, before the step to the child.
    if (index.nodes[child].type == kNodeLeaf) {
      int32_t first = -1, second = -1;
      d.modelIndex = index.nodes[d.node].refs(slot, &first, &second) ? first : -1;
    }
    d.node = child;
    if (path) path[d.pathLength] = static_cast<uint32_t>(child);
    ++d.pathLength;
    const KeypointTreeNode& node = index.nodes[child];
    // Cleared so that a search that sets no child ends the loop instead of entering this node
    // again.
    child = -1;
    if (!hasQuery(f, node) || !node.nearestChild(f.descriptor, &d.distance, &child, &slot)) break;
  }
  return d;
}

// The leaf nearest to f among all leaves that hang under internal nodes.
Descent searchAllLeaves(const KeypointTreeIndex& index, const FeatureRecord& f) {
  // pathLength stays 0 in this search; collectMatches reads only the node, distance and model.
  Descent d;
  for (uint32_t i = 0; i < index.nodeCount; ++i) {
    const KeypointTreeNode& node = index.nodes[i];
    // Requiring a dimension of at least 1 also keeps the division by node.dim below from dividing
    // by zero.
    if (node.type != kNodeInternal || !hasQuery(f, node) || node.dim < 1 || !node.children) continue;
    for (int32_t s = 0; s < node.childCount; ++s) {
      const int32_t child = node.children[s];
      const float* centroid = node.centroid(s);
      if (child < 0 || static_cast<uint32_t>(child) >= index.nodeCount || !centroid ||
          index.nodes[child].type != kNodeLeaf) {
        continue;
      }
      const float dist = ssdF32Bounded(f.descriptor, centroid, node.dim, &d.distance) / static_cast<float>(node.dim);
      // The comparison is strict, so of several equally near leaves the first one met is kept, in
      // order of parent node and then slot.
      if (dist < d.distance) {
        int32_t first = -1, second = -1;
        d.distance = dist;
        d.node = child;
        d.modelIndex = node.refs(s, &first, &second) ? first : -1;
      }
    }
  }
  return d;
}

}  // namespace

TreeMatcher::TreeMatcher() {
  matchWeights = allocZeroedArray<float>(kMaxRecordedMatches);
  // survivorIndices is resized, not just reserved, because the voting writes it through data() and
  // the fallback by index. The other arrays grow by push_back or are resized before use. A failure
  // at any step leaves valid_ false, which the public methods below test before they touch a
  // buffer.
  valid_ = matchWeights && voteBuffer.cells && reserveChecked(pathNodes, kPathEntries) &&
           reserveChecked(pathList, kPathEntries) && reserveChecked(modelVotes, kReservedModels) &&
           reserveChecked(keypointMatches, kMaxRecordedMatches) &&
           resizeChecked(survivorIndices, kMaxRecordedMatches) && reserveChecked(leafIds, kMaxRecordedMatches);
}

TreeMatcher::~TreeMatcher() { freeCountedBlock(matchWeights); }

bool TreeMatcher::collectMatches(const FeatureRecord* features, int32_t count, const KeypointTreeIndex& index,
                                 bool searchAll) {
  keypointMatches.clear();
  // Weight j belongs to keypointMatches[j]: all are cleared here, and each recorded match then
  // sets its own to 1.
  std::fill(matchWeights, matchWeights + kMaxRecordedMatches, 0.0f);
  for (int32_t i = 0; i < count && static_cast<int32_t>(keypointMatches.size()) < kMaxRecordedMatches; ++i) {
    const Descent d = searchAll ? searchAllLeaves(index, features[i]) : descendFrom(index, features[i], nullptr);
    const KeypointTreeNode& leaf = index.nodes[d.node];
    // A distance equal to the threshold still matches. A feature whose search found nothing
    // arrives with the root and FLT_MAX, and normally drops out here.
    if (d.distance > index.descriptorThreshold || leaf.type == kNodeError || !leaf.leafRecord) continue;
    KeypointMatch m;
    m.queryIndex = static_cast<uint32_t>(i);
    m.distance = d.distance;
    m.query = features[i].keypoint;
    m.model = leaf.leafRecord->keypoint;
    m.leafNode = d.node;
    m.modelIndex = d.modelIndex;
    matchWeights[keypointMatches.size()] = 1.0f;
    keypointMatches.push_back(m);  // within the reserved capacity
  }
  return true;
}

// Tallies the matches per store model; those without a model (-1) count for none. Without a store
// the table is sized to zero, and the callers' size checks then treat every model as unsupported.
bool TreeMatcher::countVotes(const KeypointTreeIndex& index, const int32_t* which, int32_t n) {
  // Sized by the store, whatever its model count: a model index is always a
  // store model.
  const int32_t models = index.store ? std::max(index.store->modelCount, 0) : 0;
  if (!resizeChecked(modelVotes, static_cast<size_t>(models))) return false;
  // Resizing keeps the counts of the previous frame, so they are cleared each time.
  std::fill(modelVotes.begin(), modelVotes.end(), 0u);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t model = keypointMatches[which ? which[k] : k].modelIndex;
    if (model >= 0 && model < models) ++modelVotes[model];
  }
  return true;
}

void TreeMatcher::voteOrKeepAll(uint32_t width, uint32_t height, const float* weights) {
  const int32_t count = static_cast<int32_t>(keypointMatches.size());
  const int32_t w = width > INT32_MAX ? -1 : static_cast<int32_t>(width);
  const int32_t h = height > INT32_MAX ? -1 : static_cast<int32_t>(height);
  int32_t survivors = 0;
  float peak = 0.0f;
  const bool voted = voteBuffer.verifyCompactMatches(w, h, keypointMatches.data(), weights, count,
                                                     survivorIndices.data(), &survivors, kMaxRecordedMatches,
                                                     &peak, kVoteRadius, kVoteRatio);
  // The fallback lists every match, including those whose weight was set to 0, so weights
  // influence the voting only.
  if (!voted || survivors < 2) {
    survivors = count;
    for (int32_t j = 0; j < count; ++j) survivorIndices[j] = j;
  }
  // This is the only assignment, so survivorCount() keeps its earlier value when a call goes to
  // descend for lack of matches.
  survivorCount_ = survivors;
}

bool TreeMatcher::matchByTree(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                              const KeypointTreeIndex& index, BowVector* out) {
  if (!valid_ || !out || count < 0 || count > kMaxQueryFeatures || (count > 0 && !features) || !usable(index)) {
    return false;
  }
  collectMatches(features, count, index, false);
  const int32_t matches = static_cast<int32_t>(keypointMatches.size());
  if (static_cast<uint32_t>(matches) < kFewestTreeMatches) return descend(features, count, index, out);
  if (!countVotes(index, nullptr, matches)) return false;
  // Matches of weakly supported models are muted, not removed, so weights and matches keep the
  // same indices. With 5 matches for one model and 3 for another, the latter three get weight 0.
  for (int32_t j = 0; j < matches; ++j) {
    const int32_t model = keypointMatches[j].modelIndex;
    if (model < 0 || static_cast<size_t>(model) >= modelVotes.size() || modelVotes[model] < kFewestModelMatches) {
      matchWeights[j] = 0.0f;
    }
  }
  voteOrKeepAll(width, height, matchWeights);
  // Leaves are not made distinct: one reached by two survivors is listed twice and weighs double
  // in the vector.
  leafIds.clear();
  for (int32_t k = 0; k < survivorCount_; ++k) {
    leafIds.push_back(static_cast<uint32_t>(keypointMatches[survivorIndices[k]].leafNode));
  }
  return buildLeafVector(leafIds.data(), static_cast<int32_t>(leafIds.size()), index, out);
}

bool TreeMatcher::matchByDictionary(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                                    const KeypointTreeIndex& index, BowVector* out) {
  if (!valid_ || !out || count < 0 || count > kMaxQueryFeatures || (count > 0 && !features) || !usable(index)) {
    return false;
  }
  collectMatches(features, count, index, true);
  const int32_t matches = static_cast<int32_t>(keypointMatches.size());
  if (static_cast<uint32_t>(matches) < kFewestTreeMatches) return descend(features, count, index, out);
  // Voting comes before counting here, so a model's count covers survivors only. Survivors of
  // models 4, 4 and 9 leave the two leaves of model 4; survivors of 4, 9 and 12 leave none, and
  // the fallback below takes all three.
  voteOrKeepAll(width, height, nullptr);
  if (!countVotes(index, survivorIndices.data(), survivorCount_)) return false;
  leafIds.clear();
  for (int32_t k = 0; k < survivorCount_; ++k) {
    const KeypointMatch& m = keypointMatches[survivorIndices[k]];
    if (m.modelIndex >= 0 && static_cast<size_t>(m.modelIndex) < modelVotes.size() && modelVotes[m.modelIndex] >= 2) {
      leafIds.push_back(static_cast<uint32_t>(m.leafNode));
    }
  }
  if (leafIds.size() < 2) {
    // Too few agreeing models: every survivor's leaf.
    leafIds.clear();
    for (int32_t k = 0; k < survivorCount_; ++k) {
      leafIds.push_back(static_cast<uint32_t>(keypointMatches[survivorIndices[k]].leafNode));
    }
  }
  return buildLeafVector(leafIds.data(), static_cast<int32_t>(leafIds.size()), index, out);
}

bool TreeMatcher::descend(const FeatureRecord* features, int32_t count, const KeypointTreeIndex& index,
                          BowVector* out) {
  // The match modes do not check distType themselves; they rely on this test and the one in
  // buildLeafVector.
  if (!valid_ || !out || count < 0 || count > kMaxQueryFeatures || (count > 0 && !features) || !usable(index) ||
      index.distType != 2) {
    return false;
  }
  pathList.clear();
  uint32_t path[kMaxPath];
  for (int32_t i = 0; i < count; ++i) {
    const Descent d = descendFrom(index, features[i], path);
    // A descent that stops short of a leaf adds nothing, not even the nodes it passed. The length
    // test covers a tree whose root is itself a leaf.
    if (index.nodes[d.node].type != kNodeLeaf || d.pathLength == 0) continue;
    for (int32_t k = 0; k < d.pathLength; ++k) {
      if (!pushBackChecked(pathList, path[k])) return false;
    }
  }
  return vectorFromPaths(index, out);
}

bool TreeMatcher::buildLeafVector(const uint32_t* leaves, int32_t n, const KeypointTreeIndex& index,
                                  BowVector* out) {
  if (!valid_ || !out || n < 0 || n > kMaxRecordedMatches || (n > 0 && !leaves) || !usable(index) ||
      index.distType != 2) {
    return false;
  }
  pathList.clear();
  // Climbs from each leaf through the parent links. The root is included when the climb reaches
  // it, whereas the paths used by descend begin below the root. An invalid leaf refuses the whole
  // call before out is changed.
  for (int32_t i = 0; i < n; ++i) {
    uint32_t node = leaves[i];
    if (node >= index.nodeCount || index.nodes[node].type != kNodeLeaf) return false;
    if (!pushBackChecked(pathList, node)) return false;
    // The step limit ends the climb if parent links form a cycle. It allows up to 32 entries per
    // leaf, more than the 30 per match reserved, so the pushes may have to grow the list and are
    // checked.
    for (int32_t step = 0; node != 0 && step <= kMaxPath; ++step) {
      const int32_t parent = index.nodes[node].parent;
      if (parent == kNoneMarker || parent < 0 || static_cast<uint32_t>(parent) >= index.nodeCount) break;
      node = static_cast<uint32_t>(parent);
      if (!pushBackChecked(pathList, node)) return false;
    }
  }
  return vectorFromPaths(index, out);
}

bool TreeMatcher::vectorFromPaths(const KeypointTreeIndex& index, BowVector* out) {
  return vectorFromPaths(index.nodeWeights, out);
}

// Each distinct node becomes one entry weighing its number of occurrences times its node weight,
// divided by the total. Paths 2, 5, 2, 9 with node weights 0.5 for 2, 1 for 5 and 2 for 9 give ids
// 2, 5, 9, raw weights 1, 1, 2, total 4 and a result of 0.25, 0.25, 0.5.
bool TreeMatcher::vectorFromPaths(const float* nodeWeights, BowVector* out) {
  if (!nodeWeights) return false;
  std::sort(pathList.begin(), pathList.end());
  pathNodes.clear();
  // The distinct nodes cannot outnumber the path entries, so the copy below never has to grow the
  // array and allocation failure shows up here.
  if (!reserveChecked(pathNodes, pathList.size())) return false;
  std::unique_copy(pathList.begin(), pathList.end(), std::back_inserter(pathNodes));
  if (!out->resizeReusing(static_cast<int32_t>(pathNodes.size()))) return false;
  if (out->n > 0 && (!out->ids || !out->weights)) return false;
  float total = 0.0f;
  int32_t entry = -1;
  for (size_t k = 0; k < pathList.size(); ++k) {
    const uint32_t node = pathList[k];
    // Sorting put equal nodes side by side, so a change of value starts a new entry. There are as
    // many changes as pathNodes has elements, which keeps entry below out->n and the ids strictly
    // ascending.
    if (k == 0 || node != pathList[k - 1]) {
      ++entry;
      out->ids[entry] = static_cast<int32_t>(node);
      out->weights[entry] = 0.0f;
    }
    out->weights[entry] += nodeWeights[node];
    total += nodeWeights[node];
  }
  // An empty list or all-zero node weights give a total of 0; the weights then stay unscaled
  // instead of becoming NaN.
  if (total != 0.0f) {
    const float scale = 1.0f / total;
    for (int32_t e = 0; e < out->n; ++e) out->weights[e] *= scale;
  }
  return true;
}

}  // namespace vizar
