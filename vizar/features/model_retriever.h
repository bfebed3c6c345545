// Orders a recognition database's models for one frame: the frame's query
// vector over the keypoint tree is scored against every model's vector by
// histogram intersection.
#pragma once

#include <cstdint>

#include "vizar/features/bow_vector.h"
#include "vizar/features/keypoint.h"
#include "vizar/features/keypoint_tree.h"
#include "vizar/features/tree_matcher.h"

namespace vizar {

class VocabularyTree;

struct ModelScore {
  uint32_t model;
  float score;
};

// Modes of the query vector.
inline constexpr int32_t kRetrievalByTree = 1;
inline constexpr int32_t kRetrievalByDictionary = 3;
inline constexpr int32_t kRetrievalByDescent = 4;

class ModelRetriever {
 public:
  ModelRetriever();
  virtual ~ModelRetriever();
  ModelRetriever(const ModelRetriever&) = delete;
  ModelRetriever& operator=(const ModelRetriever&) = delete;

  // All index.modelCount models by descending score into the two outputs
  // (modelCount entries each). False, outputs untouched, for an unknown
  // mode, a failed query vector, a distance type other than 2, or memory.
  bool rankModels(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                  const KeypointTreeIndex& index, uint32_t* models, float* scores, int32_t mode);
  bool buildQueryVector(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                        const KeypointTreeIndex& index, BowVector* out, int32_t mode);
  // The same over a vocabulary tree, with the query vector of
  // TreeMatcher::matchByVocabulary; tree.number_of_model_ entries each.
  bool rankModelsVocabulary(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                            const VocabularyTree& tree, uint32_t* models, float* scores);
  // Grows scores to exactly n zero-filled entries when smaller.
  bool reservePairs(int32_t n);

  bool valid() const { return matcher && matcher->valid(); }

  TreeMatcher* matcher = nullptr;
  ModelScore* scores = nullptr;  // counted block
  BowVector queryVector;  // the last frame's query, its arrays kept for the next
  int32_t scoreCapacity = 0;

 private:
  // Every model vector scored against query, by descending score into the
  // outputs.
  bool scoreModels(const BowVector& query, uint32_t distType, uint32_t modelCount, const BowVector* modelVectors,
                   uint32_t* models, float* outScores);
};

// a before b when a's score is greater; a NaN score sorts after every number.
bool compareModelScore(const ModelScore& a, const ModelScore& b);

}  // namespace vizar
