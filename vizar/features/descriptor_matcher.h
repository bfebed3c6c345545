// k-nearest matching of described keypoints by mean squared descriptor
// difference under a distance limit, optionally behind a Hamming gate on
// their binary codes, with the output buffers kept between calls.
#pragma once

#include <cstdint>

#include "vizar/features/binary_code.h"
#include "vizar/features/keypoint.h"

namespace vizar {

// One accepted candidate of the query being matched.
struct MatchCandidate {
  int32_t index;  // position in the candidate set
  float distance;
};

// Parameters and buffers of the matcher. The caller sets k, maxDistance and
// maxHamming; the matching calls only read them. Buffers only grow, to twice
// the largest request, until released.
struct MatchParams {
  MatchParams() = default;
  MatchParams(const MatchParams&) = delete;
  MatchParams& operator=(const MatchParams&) = delete;
  ~MatchParams() { release(); }

  // The defaults on a fresh or released block (init does not free).
  void init();
  void release();
  void releaseCandidates();
  void releaseMatches();
  void releaseDescribedMatches();
  // True when at least n entries are available. Growing drops the old
  // entries (their count becomes 0) and allocates 2 x n; false, with the
  // group empty, when 2 x n does not fit the capacity or the hooks fail.
  bool reserveCandidates(int32_t n);
  bool reserveMatches(uint32_t n);
  bool reserveDescribedMatches(uint32_t n);

  int32_t k = 1;
  float maxDistance = 1.0f;  // kept when the mean squared difference is strictly below
  int32_t maxHamming = 0x7fffffff;  // rejected when the code distance is strictly above
  uint32_t describedMatchCount = 0;
  int32_t describedMatchCapacity = 0;
  DescribedKeypointMatch* describedMatches = nullptr;  // sorted by ascending distance
  uint32_t matchCount = 0;
  int32_t matchCapacity = 0;
  FeatureMatch* matches = nullptr;         // order of production
  FeatureMatch** sortedMatches = nullptr;  // the same, by ascending distance
  int32_t candidateCapacity = 0;
  MatchCandidate* candidates = nullptr;
};

// Each query record's k nearest candidates below maxDistance. Query and
// candidate descriptors are compared over the query's dimension; a candidate
// of another dimension is never a match. The gated forms skip pairs whose
// codes (one per record) differ in more than maxHamming bits. False when a
// buffer or a record copy cannot be allocated; the output count is then 0
// or unchanged.
bool matchDescriptors(MatchParams& params, const FeatureRecord* query, int32_t queryCount,
                      const FeatureRecord* candidates, int32_t candidateCount);
bool matchDescriptorsGated(MatchParams& params, const FeatureRecord* query, const BinaryCode* queryCodes,
                           int32_t queryCount, const FeatureRecord* candidates, const BinaryCode* candidateCodes,
                           int32_t candidateCount);
bool matchDescribedKeypoints(MatchParams& params, const DescribedKeypointRecord* query, int32_t queryCount,
                             const DescribedKeypointRecord* candidates, int32_t candidateCount);
bool matchDescribedKeypointsGated(MatchParams& params, const DescribedKeypointRecord* query,
                                  const BinaryCode* queryCodes, int32_t queryCount,
                                  const DescribedKeypointRecord* candidates, const BinaryCode* candidateCodes,
                                  int32_t candidateCount);

}  // namespace vizar
