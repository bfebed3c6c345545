// Builds a frame's query bag-of-words vector over the keypoint tree: frame
// features descend to their nearest leaves, close leaves become matches,
// centre voting keeps the matches that agree on a model's position, and the
// tree paths of the surviving leaves form the vector.
#pragma once

#include <cstdint>

#include "vizar/core/hook_allocator.h"
#include "vizar/features/bow_vector.h"
#include "vizar/features/center_vote_buffer.h"
#include "vizar/features/keypoint.h"
#include "vizar/features/keypoint_tree.h"

namespace vizar {

class VocabularyTree;
struct PackedFeatureRecord;

class TreeMatcher {
 public:
  static constexpr int32_t kMaxQueryFeatures = 8192;
  static constexpr int32_t kMaxRecordedMatches = 8192;
  static constexpr int32_t kPathEntries = 30 * 8192;
  static constexpr int32_t kReservedModels = 10000;

  // Reserves every per-frame array; valid() is false when that fails.
  TreeMatcher();
  virtual ~TreeMatcher();
  TreeMatcher(const TreeMatcher&) = delete;
  TreeMatcher& operator=(const TreeMatcher&) = delete;

  // Mode 1: descent, per-model weights, centre voting over a width x height
  // frame, then the survivors' leaf paths.
  bool matchByTree(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                   const KeypointTreeIndex& index, BowVector* out);
  // Mode 3: every leaf searched, unweighted voting, survivors of models with
  // at least two of them.
  bool matchByDictionary(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                         const KeypointTreeIndex& index, BowVector* out);
  // Mode 4: the whole descent path of every feature that reaches a leaf.
  bool descend(const FeatureRecord* features, int32_t count, const KeypointTreeIndex& index, BowVector* out);
  // The normalised vector of the given leaves and all their ancestors.
  bool buildLeafVector(const uint32_t* leaves, int32_t n, const KeypointTreeIndex& index, BowVector* out);

  // Over a vocabulary tree: leaf matches close enough to the leaf's keypoint
  // are centre-voted, and the survivors (or, with 3 matches or fewer, all
  // features) descend to form the vector.
  bool matchByVocabulary(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                         const VocabularyTree& tree, BowVector* out);
  // The whole descent path of every feature that reaches a leaf, weighted by
  // the tree's node weights and normalised; the packed form reads 128-float
  // descriptors.
  bool descendVocabulary(const FeatureRecord* features, int32_t count, const VocabularyTree& tree, BowVector* out);
  bool descendVocabularyPacked(const PackedFeatureRecord* features, int32_t count, const VocabularyTree& tree,
                               BowVector* out);
  // Raw term counts of the descent paths; *pathEntries gets the number of
  // path entries.
  bool countVocabularyWords(const FeatureRecord* features, int32_t count, const VocabularyTree& tree,
                            BowVector* out, int32_t* pathEntries);
  bool countVocabularyWordsPacked(const PackedFeatureRecord* features, int32_t count, const VocabularyTree& tree,
                                  BowVector* out, int32_t* pathEntries);

  bool valid() const { return valid_; }
  int32_t survivorCount() const { return survivorCount_; }

  float* matchWeights = nullptr;  // counted block of kMaxRecordedMatches
  HookVector<uint32_t> pathNodes;
  HookVector<uint32_t> pathList;
  HookVector<uint32_t> modelVotes;  // one counter per model of the store
  HookVector<FeatureMatch> featureMatchesA;
  HookVector<FeatureMatch> featureMatchesB;
  HookVector<FeatureRecord> featureRecords;
  HookVector<KeypointMatch> keypointMatches;
  HookVector<int32_t> survivorIndices;
  HookVector<uint32_t> leafIds;
  CenterVoteBuffer voteBuffer;

 private:
  // The leaf matches of the features (mode 1 descent or mode 3 search).
  bool collectMatches(const FeatureRecord* features, int32_t count, const KeypointTreeIndex& index,
                      bool searchAll);
  // Counts matches per model (only those listed in `which`, or all when
  // null); false when the counters cannot grow.
  bool countVotes(const KeypointTreeIndex& index, const int32_t* which, int32_t n);
  // Survivors of centre voting, or every match when fewer than 2 survive.
  void voteOrKeepAll(uint32_t width, uint32_t height, const float* weights);
  // Sorted pathList into out, normalised to unit sum.
  bool vectorFromPaths(const KeypointTreeIndex& index, BowVector* out);
  // The same with the weights of nodes indexed by every path entry.
  bool vectorFromPaths(const float* nodeWeights, BowVector* out);

  bool valid_ = false;
  int32_t survivorCount_ = 0;
};

}  // namespace vizar
