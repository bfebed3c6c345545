// Learning binary tests from training descriptors: comparison pairs or
// single-element thresholds of high variance whose outcomes are mutually
// uncorrelated.
#pragma once

#include <cstdint>

namespace vizar {

// Plain record: zero-filled by init, every array a counted block.
struct BinaryTestLearner {
  void init();
  void release();

  // Each returns true when the current sizes suffice; otherwise it frees the
  // group and allocates zero-filled arrays of exactly the requested sizes.
  // False, with the group empty, when any part cannot be allocated.
  bool reserveOutcomes(int32_t rows, int32_t columns);
  bool reserveSelectedOutcomes(int32_t rows, int32_t columns);
  bool reserveThresholdTests(int32_t samples, int32_t tests);
  bool reservePairs(int32_t samples, int32_t tests);
  void releaseOutcomes();
  void releaseSelectedOutcomes();
  void releaseThresholdTests();
  void releasePairs();

  // testCount comparison tests (first, second) into pairsOut, 2 per test.
  bool learnTestPairs(const float* const* descriptors, int32_t sampleCount, int32_t dimension, int32_t testCount,
                      int32_t* pairsOut);
  // testCount element indices and their mean thresholds.
  bool learnThresholdTests(const float* const* descriptors, int32_t sampleCount, int32_t dimension,
                           int32_t testCount, int32_t* indicesOut, float* thresholdsOut);

  uint8_t** outcomes;  // one row per training sample, one column per candidate test
  int32_t outcomeRows, outcomeColumns;
  uint8_t** selectedOutcomes;  // one row per selected test, one column per sample
  int32_t selectedRows, selectedColumns;
  int32_t thresholdSamples, thresholdTests;
  float* thresholds;
  int32_t* thresholdIndices;
  int32_t thresholdCapacity;
  int32_t* selectedPairs;
  int32_t pairSamples, pairTests;
};

}  // namespace vizar
