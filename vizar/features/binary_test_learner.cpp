/*
 * Learns which comparisons to use for binary codes from sample descriptors, either between pairs
 * of elements or between elements and their means. Both learners fill a samples by candidates
 * table of 0/1 outcomes, rank the candidates by variance, and pick greedily those whose outcomes
 * correlate little with the ones already picked. The learner object owns the tables and a copy of
 * the chosen tests, and keeps them between calls so that a later run of the same or a smaller size
 * can reuse them. Release gives them back.
 */
#include "vizar/features/binary_test_learner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"
#include "vizar/features/binary_code.h"

namespace vizar {

namespace {

void freeRows(uint8_t**& rows, int32_t& rowCount, int32_t& columnCount) {
  if (rows) {
    // rowCount has to match the allocated pointer array, because it alone bounds this loop.
    for (int32_t r = 0; r < rowCount; ++r) freeCountedBlock(rows[r]);
  }
  releaseCountedBlocks(rows);
  rowCount = 0;
  columnCount = 0;
}

bool reserveRows(uint8_t**& rows, int32_t& rowCount, int32_t& columnCount, int32_t wantRows, int32_t wantColumns) {
  if (wantRows < 0 || wantColumns < 0) return false;
  // The counts are capacities, so a smaller request keeps the larger table and its old contents.
  // Both sizes must fit: a 10 x 20 table asked for 5 x 30 is replaced by one of exactly 5 x 30.
  if (rows && rowCount >= wantRows && columnCount >= wantColumns) return true;
  freeRows(rows, rowCount, columnCount);
  rows = allocZeroedArray<uint8_t*>(static_cast<uint64_t>(wantRows));
  if (!rows) return false;
  // Set before the rows are allocated, so that freeRows can clean up a partly filled table. Rows
  // not reached yet are null from the zeroed allocation.
  rowCount = wantRows;
  columnCount = wantColumns;
  // A row left null would be written by the learners: fail the whole group.
  for (int32_t r = 0; r < wantRows; ++r) {
    rows[r] = allocZeroedArray<uint8_t>(static_cast<uint64_t>(wantColumns));
    if (!rows[r]) {
      freeRows(rows, rowCount, columnCount);
      return false;
    }
  }
  return true;
}

// A candidate's number, which is a pair or an element depending on the learner, with the variance
// it is ranked by. Sorting moves the two together, so the number survives the reordering.
struct KeyedCandidate {
  int32_t index;
  float key;
};

// Sample means and variances of the outcome (or element) columns, in sample
// order, single precision: mean = sum / S, variance = sum of squares / S - mean^2.
template <typename Value>
void columnStatistics(int32_t samples, Value value, float* mean, float* variance) {
  // For 0/1 outcomes the squares equal the values, so the variance is mean - mean^2 and is largest
  // for an even split: 1, 1, 0, 0 gives 0.5 - 0.25 = 0.25, while a constant column gives 0. The
  // caller has to pass at least one sample.
  float sum = 0.0f, squares = 0.0f;
  for (int32_t s = 0; s < samples; ++s) {
    const float v = value(s);
    sum += v;
    squares += v * v;
  }
  *mean = sum / static_cast<float>(samples);
  *variance = squares / static_cast<float>(samples) - *mean * *mean;
}

// Candidates by descending key; the order among equal keys is not defined.
void sortByDescendingKey(KeyedCandidate* c, int32_t n) {
  std::sort(c, c + n, [](const KeyedCandidate& a, const KeyedCandidate& b) { return a.key > b.key; });
}

// Picks tests candidates in sorted order: the first always, then any whose
// outcome column correlates with no selected one above theta (absolute
// value; NaN never rejects), theta doubling after every pass that leaves
// fewer than tests selected. chosen receives candidate indices in selection
// order. False when a temporary cannot be allocated.
bool selectUncorrelated(BinaryTestLearner& l, const KeyedCandidate* order, int32_t candidates, int32_t samples,
                        int32_t tests, int32_t* chosen) {
  uint8_t* column = allocZeroedArray<uint8_t>(static_cast<uint64_t>(samples));
  uint8_t* taken = allocZeroedArray<uint8_t>(static_cast<uint64_t>(candidates));
  if (!column || !taken) {
    freeCountedBlock(column);
    freeCountedBlock(taken);
    return false;
  }
  auto take = [&](int32_t rank, int32_t slot) {
    const int32_t p = order[rank].index;
    // The candidate's column is stored as a row, because nccBytes needs its samples side by side.
    // This is why selectedOutcomes is sized tests by samples, the reverse of outcomes.
    for (int32_t s = 0; s < samples; ++s) l.selectedOutcomes[slot][s] = l.outcomes[s][p];
    taken[rank] = 1;
    chosen[slot] = p;
  };
  int32_t selected = 0;
  // Needs at least one candidate and one test, which both learners check.
  take(0, selected++);
  float theta = 0.01f;
  // The loop ends because a correlation does not exceed about 1 in size: after seven doublings
  // theta is 1.28 and the eighth pass accepts what is left. That requires tests <= candidates,
  // otherwise it would run on with nothing to take.
  while (selected < tests) {
    for (int32_t rank = 0; rank < candidates && selected < tests; ++rank) {
      if (taken[rank]) continue;
      const int32_t p = order[rank].index;
      for (int32_t s = 0; s < samples; ++s) column[s] = l.outcomes[s][p];
      bool accepted = true;
      for (int32_t t = 0; t < selected && accepted; ++t) {
        // Written as a negated comparison so that NaN, which a constant column produces, counts as
        // accepted. Testing for <= theta would reject it in each pass.
        accepted = !(std::fabs(nccBytes(column, l.selectedOutcomes[t], samples)) > theta);
      }
      // The new column counts at once for the candidates that follow in the same pass.
      if (accepted) take(rank, selected++);
    }
    if (selected < tests) theta *= 2.0f;
  }
  freeCountedBlock(column);
  freeCountedBlock(taken);
  return true;
}

}  // namespace

// Overwrites the pointers without freeing them, so it belongs before first use; a learner that
// holds tables needs release instead.
void BinaryTestLearner::init() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

void BinaryTestLearner::release() {
  releaseOutcomes();
  releaseSelectedOutcomes();
  releaseThresholdTests();
  releasePairs();
}

bool BinaryTestLearner::reserveOutcomes(int32_t rows, int32_t columns) {
  return reserveRows(outcomes, outcomeRows, outcomeColumns, rows, columns);
}

bool BinaryTestLearner::reserveSelectedOutcomes(int32_t rows, int32_t columns) {
  return reserveRows(selectedOutcomes, selectedRows, selectedColumns, rows, columns);
}

void BinaryTestLearner::releaseOutcomes() { freeRows(outcomes, outcomeRows, outcomeColumns); }

void BinaryTestLearner::releaseSelectedOutcomes() { freeRows(selectedOutcomes, selectedRows, selectedColumns); }

bool BinaryTestLearner::reserveThresholdTests(int32_t samples, int32_t tests) {
  if (tests < 0) return false;
  // Capacity is kept apart from the current test count, so after 64 tests and then 32, a request
  // for 64 again needs no allocation.
  if (!(thresholds && thresholdIndices && thresholdCapacity >= tests)) {
    releaseThresholdTests();
    thresholds = allocZeroedArray<float>(static_cast<uint64_t>(tests));
    thresholdIndices = allocZeroedArray<int32_t>(static_cast<uint64_t>(tests));
    if (!thresholds || !thresholdIndices) {
      releaseThresholdTests();
      return false;
    }
    // Set once both arrays exist, so a failed reservation leaves capacity 0.
    thresholdCapacity = tests;
  }
  thresholdSamples = samples;
  thresholdTests = tests;
  return true;
}

void BinaryTestLearner::releaseThresholdTests() {
  releaseCountedBlocks(thresholds, thresholdIndices);
  thresholdCapacity = 0;
  thresholdSamples = 0;
  thresholdTests = 0;
}

bool BinaryTestLearner::reservePairs(int32_t samples, int32_t tests) {
  if (tests < 0) return false;
  // Here the current test count doubles as the capacity: after 256 tests and then 128, a request
  // for 256 allocates again.
  if (!(selectedPairs && pairTests >= tests)) {
    releasePairs();
    selectedPairs = allocZeroedArray<int32_t>(2 * static_cast<uint64_t>(tests));
    if (!selectedPairs) return false;
  }
  pairSamples = samples;
  pairTests = tests;
  return true;
}

void BinaryTestLearner::releasePairs() {
  releaseCountedBlocks(selectedPairs);
  pairSamples = 0;
  pairTests = 0;
}

bool BinaryTestLearner::learnTestPairs(const float* const* descriptors, int32_t samples, int32_t dimension,
                                       int32_t tests, int32_t* pairsOut) {
  if (dimension < 1 || samples < 1 || tests < 1 || !descriptors || !pairsOut) return false;
  // Computed in 64 bits because the product can overflow int32. 128 elements give 8128 pairs, and
  // a single element gives none, which the next check refuses.
  const int64_t candidates64 = static_cast<int64_t>(dimension) * (dimension - 1) / 2;
  if (tests > candidates64 || candidates64 > INT32_MAX) return false;
  const int32_t candidates = static_cast<int32_t>(candidates64);
  // Tables reserved before a failure stay with the learner until release.
  if (!reservePairs(samples, tests) || !reserveOutcomes(samples, candidates) ||
      !reserveSelectedOutcomes(tests, samples)) {
    return false;
  }
  // Candidate p is the pair (i, j), i ascending then j ascending.
  int32_t* firsts = allocZeroedArray<int32_t>(static_cast<uint64_t>(candidates));
  int32_t* seconds = allocZeroedArray<int32_t>(static_cast<uint64_t>(candidates));
  KeyedCandidate* order = allocZeroedArray<KeyedCandidate>(static_cast<uint64_t>(candidates));
  int32_t* chosen = allocZeroedArray<int32_t>(static_cast<uint64_t>(tests));
  bool ok = firsts && seconds && order && chosen;
  if (ok) {
    int32_t p = 0;
    for (int32_t i = 0; i < dimension; ++i) {
      // With 4 elements the candidates are (0,1), (0,2), (0,3), (1,2), (1,3), (2,3), so the first
      // index of a pair is the smaller one.
      for (int32_t j = i + 1; j < dimension; ++j, ++p) {
        firsts[p] = i;
        seconds[p] = j;
      }
    }
    for (int32_t s = 0; s < samples; ++s) {
      const float* d = descriptors[s];
      // For values that can be ordered this is the bit binarizeDescriptor writes for the same
      // pair, so the statistics describe real code bits.
      for (p = 0; p < candidates; ++p) outcomes[s][p] = d[seconds[p]] <= d[firsts[p]] ? 1 : 0;
    }
    for (p = 0; p < candidates; ++p) {
      float mean = 0.0f, variance = 0.0f;
      columnStatistics(samples, [&](int32_t s) { return static_cast<float>(outcomes[s][p]); }, &mean, &variance);
      order[p] = {p, variance};
    }
    sortByDescendingKey(order, candidates);
    ok = selectUncorrelated(*this, order, candidates, samples, tests, chosen);
  }
  if (ok) {
    for (int32_t t = 0; t < tests; ++t) {
      // Same layout as the pair table binarizeDescriptor reads, in selection order, so the pair
      // with the highest variance becomes test 0. The caller's array is written on success alone.
      selectedPairs[2 * t] = pairsOut[2 * t] = firsts[chosen[t]];
      selectedPairs[2 * t + 1] = pairsOut[2 * t + 1] = seconds[chosen[t]];
    }
  }
  freeCountedBlock(firsts);
  freeCountedBlock(seconds);
  freeCountedBlock(order);
  freeCountedBlock(chosen);
  return ok;
}

bool BinaryTestLearner::learnThresholdTests(const float* const* descriptors, int32_t samples, int32_t dimension,
                                            int32_t tests, int32_t* indicesOut, float* thresholdsOut) {
  if (dimension < 1 || samples < 1 || tests < 1 || !descriptors || !indicesOut || !thresholdsOut ||
      tests > dimension) {
    return false;
  }
  if (!reserveOutcomes(samples, dimension) || !reserveThresholdTests(samples, tests) ||
      !reserveSelectedOutcomes(tests, samples)) {
    return false;
  }
  float* means = allocZeroedArray<float>(static_cast<uint64_t>(dimension));
  KeyedCandidate* order = allocZeroedArray<KeyedCandidate>(static_cast<uint64_t>(dimension));
  int32_t* chosen = allocZeroedArray<int32_t>(static_cast<uint64_t>(tests));
  bool ok = means && order && chosen;
  if (ok) {
    for (int32_t j = 0; j < dimension; ++j) {
      float variance = 0.0f;
      // The ranking uses the variance of the raw element values, not of the 0/1 outcomes as in
      // learnTestPairs. The mean is kept because it becomes the element's threshold.
      columnStatistics(samples, [&](int32_t s) { return descriptors[s][j]; }, &means[j], &variance);
      order[j] = {j, variance};
    }
    sortByDescendingKey(order, dimension);
    for (int32_t s = 0; s < samples; ++s) {
      // Needs the finished means, so it runs after the statistics loop. A value equal to the mean
      // gives 1, as in binarizeThresholded.
      for (int32_t j = 0; j < dimension; ++j) outcomes[s][j] = means[j] <= descriptors[s][j] ? 1 : 0;
    }
    ok = selectUncorrelated(*this, order, dimension, samples, tests, chosen);
  }
  if (ok) {
    for (int32_t t = 0; t < tests; ++t) {
      // Test t reads element chosen[t] against that element's mean. An element is taken at most
      // once, which is why tests may not exceed dimension.
      thresholdIndices[t] = indicesOut[t] = chosen[t];
      thresholds[t] = thresholdsOut[t] = means[chosen[t]];
    }
  }
  freeCountedBlock(means);
  freeCountedBlock(order);
  freeCountedBlock(chosen);
  return ok;
}

}  // namespace vizar
