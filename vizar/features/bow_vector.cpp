#include "vizar/features/bow_vector.h"

#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"

namespace vizar {

namespace {

// One side of a merge walk; empty when the count is below 1 or an array is
// missing, so a vector left without arrays by a failed resize is never read.
struct BowSpan {
  int32_t count;
  const int32_t* ids;
  const float* weights;
};

BowSpan spanOf(int32_t count, const int32_t* ids, const float* weights) {
  if (count < 1 || !ids || !weights) return {0, nullptr, nullptr};
  return {count, ids, weights};
}

BowSpan spanOf(const BowVector& v) { return spanOf(v.n, v.ids, v.weights); }

// Walks both id lists in ascending order. common(wa, wb) meets each common id;
// onlyA / onlyB meet ids present in one list. With kTails the ids left in one
// list after the other is exhausted are handed to onlyA / onlyB as well.
template <bool kTails, typename Common, typename OnlyA, typename OnlyB>
void mergeWalk(BowSpan a, BowSpan b, Common common, OnlyA onlyA, OnlyB onlyB) {
  int32_t i = 0, j = 0;
  while (i < a.count && j < b.count) {
    if (a.ids[i] == b.ids[j]) {
      common(a.weights[i], b.weights[j]);
      ++i;
      ++j;
    } else if (a.ids[i] < b.ids[j]) {
      onlyA(a.weights[i++]);
    } else {
      onlyB(b.weights[j++]);
    }
  }
  if constexpr (kTails) {
    for (; i < a.count; ++i) onlyA(a.weights[i]);
    for (; j < b.count; ++j) onlyB(b.weights[j]);
  }
}

void ignore(float) {}

float intersection(BowSpan a, BowSpan b) {
  float sum = 0.0f;
  mergeWalk<false>(a, b, [&](float wa, float wb) { sum += wa < wb ? wa : wb; }, ignore, ignore);
  return sum;
}

}  // namespace

BowVector::BowVector(const BowVector& other) { assign(other); }

BowVector::~BowVector() { freeArrays(); }

void BowVector::freeArrays() {
  releaseCountedBlocks(ids, weights);
}

bool BowVector::resize(int32_t count) {
  // The same count keeps the contents, unless an earlier failure left the
  // vector without its arrays: that must not be reported as success.
  if (count == n && (count < 1 || (ids && weights))) return true;
  freeArrays();
  n = count;
  if (count < 1) return true;
  ids = allocZeroedArray<int32_t>(static_cast<uint64_t>(count));
  weights = allocZeroedArray<float>(static_cast<uint64_t>(count));
  return ids && weights;
}

bool BowVector::resizeReusing(int32_t count) {
  if (ids && weights && count >= 1 && countedBlockCount(ids) >= static_cast<uint64_t>(count) &&
      countedBlockCount(weights) >= static_cast<uint64_t>(count)) {
    n = count;
    std::memset(ids, 0, sizeof(int32_t) * static_cast<size_t>(count));
    std::memset(weights, 0, sizeof(float) * static_cast<size_t>(count));
    return true;
  }
  if (count < 1) {
    n = count;  // the arrays stay for a later, larger count
    return true;
  }
  return resize(count);
}

bool BowVector::assign(const BowVector& other) {
  if (this == &other) return true;
  freeArrays();
  n = 0;
  if (other.n < 1) {
    n = other.n;
    return true;
  }
  if (!other.ids || !other.weights) return true;  // an empty source
  if (!resize(other.n)) {
    freeArrays();
    n = 0;
    return false;
  }
  std::memcpy(ids, other.ids, sizeof(int32_t) * static_cast<size_t>(n));
  std::memcpy(weights, other.weights, sizeof(float) * static_cast<size_t>(n));
  return true;
}

float bowIntersection(const BowVector& a, const BowVector& b) {
  return intersection(spanOf(a), spanOf(b));
}

float bowIntersectionParts(const BowVector& a, int32_t count, const int32_t* ids, const float* weights) {
  return intersection(spanOf(a), spanOf(count, ids, weights));
}

float bowDot(const BowVector& a, const BowVector& b) {
  float sum = 0.0f;
  mergeWalk<false>(spanOf(a), spanOf(b), [&](float wa, float wb) { sum += wa * wb; }, ignore, ignore);
  return sum;
}

int32_t bowCommonCount(const BowVector& a, const BowVector& b) {
  int32_t count = 0;
  mergeWalk<false>(spanOf(a), spanOf(b), [&](float, float) { ++count; }, ignore, ignore);
  return count;
}

float bowL1Distance(const BowVector& a, const BowVector& b) {
  const BowSpan sa = spanOf(a), sb = spanOf(b);
  if (sa.count < 1 || sb.count < 1) return 0.0f;
  float sum = 0.0f;
  auto single = [&](float w) { sum += w; };
  mergeWalk<true>(sa, sb, [&](float wa, float wb) { sum += std::fabs(wa - wb); }, single, single);
  return sum;
}

}  // namespace vizar
