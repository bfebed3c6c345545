#include "vizar/features/descriptor_matcher.h"

#include <algorithm>
#include <utility>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/vector_distance.h"
#include "vizar/features/hamming_distance.h"

namespace vizar {

namespace {

// Capacity for a request of n: twice n, when that fits a signed 32-bit count.
bool grownCapacity(uint64_t n, int32_t* capacity) {
  if (n > static_cast<uint64_t>(INT32_MAX) / 2) return false;
  *capacity = static_cast<int32_t>(2 * n);
  return true;
}

bool closer(const MatchCandidate& a, const MatchCandidate& b) { return a.distance < b.distance; }

// Copies one record into a match's side; false when the copy could not get
// its descriptor block (assign leaves the side without one).
template <typename Record>
bool copyInto(Record& side, const Record& source) {
  side.assign(source);
  return side.dim == source.dim && (source.dim == 0 || side.descriptor);
}

// Exchanges two described matches by their fields: the descriptors are owned
// blocks, so their pointers change hands and nothing is allocated.
void swapDescribed(DescribedKeypointMatch& a, DescribedKeypointMatch& b) {
  auto swapRecord = [](DescribedKeypointRecord& x, DescribedKeypointRecord& y) {
    KeypointRecord t = x;
    static_cast<KeypointRecord&>(x) = y;
    static_cast<KeypointRecord&>(y) = t;
    std::swap(x.dim, y.dim);
    std::swap(x.descriptor, y.descriptor);
    std::swap(x.windowRadius, y.windowRadius);
    std::swap(x.borrowed, y.borrowed);
  };
  std::swap(a.queryIndex, b.queryIndex);
  std::swap(a.distance, b.distance);
  swapRecord(a.first, b.first);
  swapRecord(a.second, b.second);
  std::swap(a.leafNode, b.leafNode);
  std::swap(a.modelIndex, b.modelIndex);
}

// Heap sort by ascending distance through swapDescribed only: the records'
// copies allocate, so the standard sort's moves cannot be used.
void sortDescribedMatches(DescribedKeypointMatch* m, uint32_t n) {
  auto siftDown = [&](uint32_t root, uint32_t end) {
    for (;;) {
      uint32_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && m[child].distance < m[child + 1].distance) ++child;
      if (!(m[root].distance < m[child].distance)) return;
      swapDescribed(m[root], m[child]);
      root = child;
    }
  };
  if (n < 2) return;
  for (uint32_t i = n / 2; i > 0; --i) siftDown(i - 1, n);
  for (uint32_t end = n - 1; end > 0; --end) {
    swapDescribed(m[0], m[end]);
    siftDown(0, end);
  }
}

// The two output kinds: feature matches with their sorted pointer list, and
// described matches sorted in place.
struct FeatureOutput {
  using Record = FeatureRecord;
  static uint32_t& count(MatchParams& p) { return p.matchCount; }
  static bool reserve(MatchParams& p, uint32_t n) { return p.reserveMatches(n); }
  static bool append(MatchParams& p, uint32_t queryIndex, float distance, const Record& q, const Record& c) {
    FeatureMatch& m = p.matches[p.matchCount];
    m.queryIndex = queryIndex;
    m.distance = distance;
    if (!copyInto(m.first, q) || !copyInto(m.second, c)) return false;
    p.sortedMatches[p.matchCount++] = &m;
    return true;
  }
  static void finish(MatchParams& p) {
    std::sort(p.sortedMatches, p.sortedMatches + p.matchCount,
              [](const FeatureMatch* a, const FeatureMatch* b) { return a->distance < b->distance; });
  }
};

struct DescribedOutput {
  using Record = DescribedKeypointRecord;
  static uint32_t& count(MatchParams& p) { return p.describedMatchCount; }
  static bool reserve(MatchParams& p, uint32_t n) { return p.reserveDescribedMatches(n); }
  static bool append(MatchParams& p, uint32_t queryIndex, float distance, const Record& q, const Record& c) {
    DescribedKeypointMatch& m = p.describedMatches[p.describedMatchCount];
    m.queryIndex = queryIndex;
    m.distance = distance;
    if (!copyInto(m.first, q) || !copyInto(m.second, c)) return false;
    ++p.describedMatchCount;
    return true;
  }
  static void finish(MatchParams& p) { sortDescribedMatches(p.describedMatches, p.describedMatchCount); }
};

// Candidates whose code distances are computed together.
constexpr int32_t kGateChunk = 256;

template <typename Output>
bool matchAll(MatchParams& p, const typename Output::Record* query, const BinaryCode* queryCodes,
              int32_t queryCount, const typename Output::Record* cands, const BinaryCode* candCodes,
              int32_t candCount) {
  uint32_t& outCount = Output::count(p);
  // Nothing can be kept: no buffer is needed, and k x Q must not be formed.
  if (p.k <= 0) {
    outCount = 0;
    return true;
  }
  const int32_t q = queryCount > 0 ? queryCount : 0;
  const int32_t c = candCount > 0 ? candCount : 0;
  const uint64_t wanted = static_cast<uint64_t>(p.k) * static_cast<uint64_t>(q);
  if (wanted > UINT32_MAX) return false;
  if (!p.reserveCandidates(c) || !Output::reserve(p, static_cast<uint32_t>(wanted))) return false;
  outCount = 0;
  if (q < 1 || c < 1) return true;
  const bool gated = queryCodes && candCodes;
  const float maxDistance = p.maxDistance;
  int32_t codeDist[kGateChunk];
  for (int32_t qi = 0; qi < q; ++qi) {
    const auto& record = query[qi];
    const int32_t n = record.dim;
    int32_t listed = 0;
    for (int32_t base = 0; base < c; base += kGateChunk) {
      const int32_t chunk = std::min(kGateChunk, c - base);
      if (gated) codeDistances(queryCodes[qi], candCodes + base, chunk, codeDist);
      for (int32_t j = 0; j < chunk; ++j) {
        if (gated && codeDist[j] > p.maxHamming) continue;
        const auto& cand = cands[base + j];
        if (cand.dim != n) continue;
        const float d = ssdF32Bounded(record.descriptor, cand.descriptor, n, &maxDistance) / static_cast<float>(n);
        if (maxDistance > d) p.candidates[listed++] = {base + j, d};
      }
    }
    MatchCandidate* list = p.candidates;
    const int32_t kept = std::min(p.k, listed);
    if (kept < listed) {
      std::partial_sort(list, list + kept, list + listed, closer);
    } else {
      std::sort(list, list + listed, closer);
    }
    for (int32_t i = 0; i < kept; ++i) {
      if (!Output::append(p, static_cast<uint32_t>(qi), list[i].distance, record, cands[list[i].index])) {
        outCount = 0;
        return false;
      }
    }
  }
  Output::finish(p);
  return true;
}

}  // namespace

void MatchParams::init() {
  k = 1;
  maxDistance = 1.0f;
  maxHamming = 0x7fffffff;
  describedMatchCount = 0;
  describedMatchCapacity = 0;
  describedMatches = nullptr;
  matchCount = 0;
  matchCapacity = 0;
  matches = nullptr;
  sortedMatches = nullptr;
  candidateCapacity = 0;
  candidates = nullptr;
}

void MatchParams::release() {
  releaseCandidates();
  releaseMatches();
  releaseDescribedMatches();
}

void MatchParams::releaseCandidates() {
  freeCountedBlock(candidates);
  candidates = nullptr;
  candidateCapacity = 0;
}

void MatchParams::releaseMatches() {
  deleteCountedArray(matches);
  freeCountedBlock(sortedMatches);
  matches = nullptr;
  sortedMatches = nullptr;
  matchCount = 0;
  matchCapacity = 0;
}

void MatchParams::releaseDescribedMatches() {
  deleteCountedArray(describedMatches);
  describedMatches = nullptr;
  describedMatchCount = 0;
  describedMatchCapacity = 0;
}

bool MatchParams::reserveCandidates(int32_t n) {
  if (candidateCapacity >= n) return true;
  releaseCandidates();
  int32_t capacity = 0;
  if (!grownCapacity(static_cast<uint64_t>(n), &capacity)) return false;
  candidates = allocZeroedArray<MatchCandidate>(static_cast<uint64_t>(capacity));
  if (!candidates) return false;
  candidateCapacity = capacity;
  return true;
}

bool MatchParams::reserveMatches(uint32_t n) {
  if (matchCapacity >= 0 && static_cast<uint32_t>(matchCapacity) >= n) return true;
  releaseMatches();
  int32_t capacity = 0;
  if (!grownCapacity(n, &capacity)) return false;
  matches = newCountedArray<FeatureMatch>(static_cast<uint64_t>(capacity));
  sortedMatches = allocZeroedArray<FeatureMatch*>(static_cast<uint64_t>(capacity));
  if (!matches || !sortedMatches) {
    releaseMatches();
    return false;
  }
  matchCapacity = capacity;
  return true;
}

bool MatchParams::reserveDescribedMatches(uint32_t n) {
  if (describedMatchCapacity >= 0 && static_cast<uint32_t>(describedMatchCapacity) >= n) return true;
  releaseDescribedMatches();
  int32_t capacity = 0;
  if (!grownCapacity(n, &capacity)) return false;
  describedMatches = newCountedArray<DescribedKeypointMatch>(static_cast<uint64_t>(capacity));
  if (!describedMatches) return false;
  describedMatchCapacity = capacity;
  return true;
}

bool matchDescriptors(MatchParams& params, const FeatureRecord* query, int32_t queryCount,
                      const FeatureRecord* candidates, int32_t candidateCount) {
  return matchAll<FeatureOutput>(params, query, nullptr, queryCount, candidates, nullptr, candidateCount);
}

bool matchDescriptorsGated(MatchParams& params, const FeatureRecord* query, const BinaryCode* queryCodes,
                           int32_t queryCount, const FeatureRecord* candidates, const BinaryCode* candidateCodes,
                           int32_t candidateCount) {
  if (queryCount > 0 && candidateCount > 0 && (!queryCodes || !candidateCodes)) return false;
  return matchAll<FeatureOutput>(params, query, queryCodes, queryCount, candidates, candidateCodes,
                                 candidateCount);
}

bool matchDescribedKeypoints(MatchParams& params, const DescribedKeypointRecord* query, int32_t queryCount,
                             const DescribedKeypointRecord* candidates, int32_t candidateCount) {
  return matchAll<DescribedOutput>(params, query, nullptr, queryCount, candidates, nullptr, candidateCount);
}

bool matchDescribedKeypointsGated(MatchParams& params, const DescribedKeypointRecord* query,
                                  const BinaryCode* queryCodes, int32_t queryCount,
                                  const DescribedKeypointRecord* candidates, const BinaryCode* candidateCodes,
                                  int32_t candidateCount) {
  if (queryCount > 0 && candidateCount > 0 && (!queryCodes || !candidateCodes)) return false;
  return matchAll<DescribedOutput>(params, query, queryCodes, queryCount, candidates, candidateCodes,
                                   candidateCount);
}

}  // namespace vizar
