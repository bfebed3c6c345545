/*
 * Ranks a database's models for one frame. rankModels has the matcher turn the frame's features
 * into a bag-of-words vector, kept in queryVector, and scoreModels intersects that vector with
 * each model's, sorts the pairs in the scratch array and splits them into the two outputs. The
 * vector and the scratch array are reused from call to call, so calls on one retriever must not
 * overlap.
 */
#include "vizar/features/model_retriever.h"

#include <algorithm>
#include <cmath>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

bool compareModelScore(const ModelScore& a, const ModelScore& b) {
  // std::sort needs a strict weak order. With a plain greater-than, a NaN would tie with every
  // number and break it; here two NaNs tie with each other and both follow the numbers.
  if (std::isnan(a.score)) return false;
  return std::isnan(b.score) || a.score > b.score;
}

ModelRetriever::ModelRetriever() { matcher = hookNew<TreeMatcher>(); }

ModelRetriever::~ModelRetriever() {
  hookDelete(matcher);
  freeCountedBlock(scores);
}

bool ModelRetriever::reservePairs(int32_t n) {
  if (n <= scoreCapacity) return true;
  // The new block is obtained before the old one is freed, so a failed allocation leaves scores
  // and scoreCapacity as they were. Old entries are not copied.
  ModelScore* grown = allocZeroedArray<ModelScore>(static_cast<uint64_t>(n));
  if (!grown) return false;
  freeCountedBlock(scores);
  scores = grown;
  scoreCapacity = n;
  return true;
}

bool ModelRetriever::buildQueryVector(const FeatureRecord* features, int32_t count, uint32_t width,
                                      uint32_t height, const KeypointTreeIndex& index, BowVector* out,
                                      int32_t mode) {
  if (!valid() || !out) return false;
  switch (mode) {
    case kRetrievalByTree:
      return matcher->matchByTree(features, count, width, height, index, out);
    case kRetrievalByDictionary:
      return matcher->matchByDictionary(features, count, width, height, index, out);
    case kRetrievalByDescent:
      return matcher->descend(features, count, index, out);
    default:
      return false;
  }
}

bool ModelRetriever::rankModels(const FeatureRecord* features, int32_t count, uint32_t width, uint32_t height,
                                const KeypointTreeIndex& index, uint32_t* models, float* outScores,
                                int32_t mode) {
  if (!models || !outScores) return false;
  // The query's arrays stay for the next frame.
  if (!buildQueryVector(features, count, width, height, index, &queryVector, mode)) return false;
  return scoreModels(queryVector, index.distType, index.modelCount, index.modelVectors, models, outScores);
}

bool ModelRetriever::scoreModels(const BowVector& query, uint32_t distType, uint32_t modelCount,
                                 const BowVector* modelVectors, uint32_t* models, float* outScores) {
  if (modelCount > INT32_MAX) return false;
  const int32_t m = static_cast<int32_t>(modelCount);
  if (!reservePairs(m)) return false;
  // Still ahead of the first write to the outputs, which is what leaves them untouched on refusal.
  if (distType != 2 || (m > 0 && !modelVectors)) return false;
  for (int32_t i = 0; i < m; ++i) {
    scores[i] = {static_cast<uint32_t>(i), bowIntersection(query, modelVectors[i])};
  }
  // The sort is not stable: models with equal scores come out in no particular order.
  std::sort(scores, scores + m, compareModelScore);
  for (int32_t i = 0; i < m; ++i) {
    models[i] = scores[i].model;
    outScores[i] = scores[i].score;
  }
  return true;
}

}  // namespace vizar
