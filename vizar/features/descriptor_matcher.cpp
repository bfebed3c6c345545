/*
 * Finds for each query record its k nearest candidates and writes them to the buffers in
 * MatchParams. The four public functions are thin entries to matchAll, which is compiled per
 * output kind and with or without the code gate. It reserves room for the largest possible result
 * first, then per query lists the accepted candidates, keeps the k closest and appends copies of
 * both records; a final sort orders the whole output by distance. Because all room is reserved up
 * front, nothing moves while matches are appended, which the pointer list of the feature output
 * depends on.
 */
#include "vizar/features/descriptor_matcher.h"

#include <algorithm>
#include <utility>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"
#include "vizar/core/vector_distance.h"
#include "vizar/features/hamming_distance.h"

namespace vizar {

namespace {

// The steps of every reserve: enough room is kept as it is; otherwise the
// group is dropped (old contents are never carried over) and 2 x n entries
// are allocated, when that fits a signed 32-bit capacity.
template <typename Release, typename Allocate>
bool reserveGroup(int32_t& capacity, int64_t n, Release release, Allocate allocate) {
  // n is 64 bits wide so that signed and unsigned requests compare correctly. A request for 0
  // succeeds even without a buffer, so the pointers may still be null.
  if (capacity >= n) return true;
  release();
  // The largest accepted n is 1073741823, which doubles to 2147483646; one more would exceed
  // INT32_MAX.
  if (n > INT32_MAX / 2) return false;
  if (!allocate(static_cast<uint64_t>(2 * n))) {
    // Needed for groups of two arrays, where one may have been allocated before the other failed.
    // The release functions therefore have to work on an empty group too.
    release();
    return false;
  }
  capacity = static_cast<int32_t>(2 * n);
  return true;
}

// Strict order by distance alone. The sorts using it are not stable, so candidates at equal
// distance may come out in either order.
bool closer(const MatchCandidate& a, const MatchCandidate& b) { return a.distance < b.distance; }

// Copies one record into a match's side; false when the copy could not get
// its descriptor block (assign leaves the side without one).
template <typename Record>
bool copyInto(Record& side, const Record& source) {
  side.assign(source);
  return side.dim == source.dim && (source.dim == 0 || side.descriptor);
}

template <typename Match, typename Record>
bool fillMatch(Match& m, uint32_t queryIndex, float distance, const Record& q, const Record& c) {
  // A failure can leave the slot half filled. The callers advance their count only after success,
  // so such a slot is not part of the result.
  m.queryIndex = queryIndex;
  m.distance = distance;
  return copyInto(m.first, q) && copyInto(m.second, c);
}

// Exchanges two described matches by their fields: the descriptors are owned
// blocks, so their pointers change hands and nothing is allocated.
void swapDescribed(DescribedKeypointMatch& a, DescribedKeypointMatch& b) {
  auto swapRecord = [](DescribedKeypointRecord& x, DescribedKeypointRecord& y) {
    // Copies just the KeypointRecord part. The casts below restrict the assignments to the same
    // part, so the descriptor pointers stay put until they are swapped explicitly.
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
  // Moves an entry down until neither child has a greater distance, keeping the largest at the
  // root. n is at most INT32_MAX, so 2 * root + 1 fits in 32 unsigned bits.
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
  // Also keeps n - 1 from wrapping round when n is 0.
  if (n < 2) return;
  for (uint32_t i = n / 2; i > 0; --i) siftDown(i - 1, n);
  // Takes the largest entry to the end and repairs the shorter heap. Distances 3, 1, 2 become 2,
  // 1, 3 after the first swap and 1, 2, 3 after the second.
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
    if (!fillMatch(m, queryIndex, distance, q, c)) return false;
    // The list points into matches, which holds only as long as matches is not reallocated.
    // Releasing drops both arrays together for the same reason.
    p.sortedMatches[p.matchCount++] = &m;
    return true;
  }
  static void finish(MatchParams& p) {
    // Only pointers are sorted; matches itself stays grouped by query.
    std::sort(p.sortedMatches, p.sortedMatches + p.matchCount,
              [](const FeatureMatch* a, const FeatureMatch* b) { return a->distance < b->distance; });
  }
};

struct DescribedOutput {
  using Record = DescribedKeypointRecord;
  static uint32_t& count(MatchParams& p) { return p.describedMatchCount; }
  static bool reserve(MatchParams& p, uint32_t n) { return p.reserveDescribedMatches(n); }
  static bool append(MatchParams& p, uint32_t queryIndex, float distance, const Record& q, const Record& c) {
    if (!fillMatch(p.describedMatches[p.describedMatchCount], queryIndex, distance, q, c)) return false;
    ++p.describedMatchCount;
    return true;
  }
  static void finish(MatchParams& p) { sortDescribedMatches(p.describedMatches, p.describedMatchCount); }
};

// Candidates gated together: one bit each in a 64-bit mask.
constexpr int32_t kGateChunk = 64;

template <typename Output, bool kGated>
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
  // Formed in 64 bits: two positive 32-bit factors cannot overflow there. With k = 3 and 1000
  // queries, room for 3000 matches is requested.
  const uint64_t wanted = static_cast<uint64_t>(p.k) * static_cast<uint64_t>(q);
  if (wanted > UINT32_MAX) return false;
  // These two sizes are upper bounds, c listed candidates per query and k matches per query, so
  // the loops below write without checking capacity.
  if (!p.reserveCandidates(c) || !Output::reserve(p, static_cast<uint32_t>(wanted))) return false;
  // Reserving keeps the old count when the buffer is large enough, so it has to be cleared here.
  outCount = 0;
  if (q < 1 || c < 1) return true;
  // Missing codes are an error only once there is something to compare; empty sets have already
  // returned successfully.
  if (kGated && (!queryCodes || !candCodes)) return false;
  const float maxDistance = p.maxDistance;
  const int32_t maxHamming = p.maxHamming;
  for (int32_t qi = 0; qi < q; ++qi) {
    const auto& record = query[qi];
    const int32_t n = record.dim;
    int32_t listed = 0;
    auto consider = [&](int32_t index) {
      const auto& cand = cands[index];
      if (cand.dim != n) return;
      // The limit applies to the mean: with 128 dimensions a sum of 64 gives 0.5. The comparison
      // below is false for NaN, so such a pair is not listed.
      const float d = ssdF32Bounded(record.descriptor, cand.descriptor, n, &maxDistance) / static_cast<float>(n);
      if (maxDistance > d) p.candidates[listed++] = {index, d};
    };
    for (int32_t base = 0; base < c; base += kGateChunk) {
      // The last group may be smaller: 150 candidates are taken as 64, 64 and 22.
      const int32_t chunk = std::min(kGateChunk, c - base);
      if (!kGated) {
        for (int32_t j = 0; j < chunk; ++j) consider(base + j);
        continue;
      }
      // Nearly every pair fails the gate: walk only the set bits.
      for (uint64_t within = codesWithin(queryCodes[qi], candCodes + base, chunk, maxHamming); within;
           within &= within - 1) {
        consider(base + __builtin_ctzll(within));
      }
    }
    MatchCandidate* list = p.candidates;
    const int32_t kept = std::min(p.k, listed);
    // When more than k are listed, only the first k places need sorting; the rest are ignored.
    if (kept < listed) {
      std::partial_sort(list, list + kept, list + listed, closer);
    } else {
      std::sort(list, list + listed, closer);
    }
    for (int32_t i = 0; i < kept; ++i) {
      if (!Output::append(p, static_cast<uint32_t>(qi), list[i].distance, record, cands[list[i].index])) {
        // One failed copy discards the matches of earlier queries as well, so a caller does not
        // see a partial result.
        outCount = 0;
        return false;
      }
    }
  }
  // Orders the matches of all queries together, so neighbours in the sorted output may belong to
  // different queries; queryIndex tells them apart.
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

// Frees the buffers and clears their counts but leaves k, maxDistance and maxHamming as set, so
// matching can continue with the same limits.
void MatchParams::release() {
  releaseCandidates();
  releaseMatches();
  releaseDescribedMatches();
}

void MatchParams::releaseCandidates() {
  releaseCountedBlocks(candidates);
  candidateCapacity = 0;
}

void MatchParams::releaseMatches() {
  releaseCountedArray(matches);
  releaseCountedBlocks(sortedMatches);
  matchCount = 0;
  matchCapacity = 0;
}

void MatchParams::releaseDescribedMatches() {
  releaseCountedArray(describedMatches);
  describedMatchCount = 0;
  describedMatchCapacity = 0;
}

bool MatchParams::reserveCandidates(int32_t n) {
  return reserveGroup(candidateCapacity, n, [&] { releaseCandidates(); }, [&](uint64_t capacity) {
    candidates = allocZeroedArray<MatchCandidate>(capacity);
    return candidates != nullptr;
  });
}

// Both arrays share one capacity, so the group counts as allocated only when both exist. The
// matches hold records with descriptors of their own and are created as objects; the list is plain
// pointers.
bool MatchParams::reserveMatches(uint32_t n) {
  return reserveGroup(matchCapacity, n, [&] { releaseMatches(); }, [&](uint64_t capacity) {
    matches = newCountedArray<FeatureMatch>(capacity);
    sortedMatches = allocZeroedArray<FeatureMatch*>(capacity);
    return matches && sortedMatches;
  });
}

bool MatchParams::reserveDescribedMatches(uint32_t n) {
  return reserveGroup(describedMatchCapacity, n, [&] { releaseDescribedMatches(); }, [&](uint64_t capacity) {
    describedMatches = newCountedArray<DescribedKeypointMatch>(capacity);
    return describedMatches != nullptr;
  });
}

bool matchDescriptors(MatchParams& params, const FeatureRecord* query, int32_t queryCount,
                      const FeatureRecord* candidates, int32_t candidateCount) {
  return matchAll<FeatureOutput, false>(params, query, nullptr, queryCount, candidates, nullptr, candidateCount);
}

// Codes are parallel to the records: queryCodes[i] belongs to query[i], and likewise for the
// candidates. The default maxHamming lets every pair through to the distance test.
bool matchDescriptorsGated(MatchParams& params, const FeatureRecord* query, const BinaryCode* queryCodes,
                           int32_t queryCount, const FeatureRecord* candidates, const BinaryCode* candidateCodes,
                           int32_t candidateCount) {
  return matchAll<FeatureOutput, true>(params, query, queryCodes, queryCount, candidates, candidateCodes,
                                       candidateCount);
}

bool matchDescribedKeypoints(MatchParams& params, const DescribedKeypointRecord* query, int32_t queryCount,
                             const DescribedKeypointRecord* candidates, int32_t candidateCount) {
  return matchAll<DescribedOutput, false>(params, query, nullptr, queryCount, candidates, nullptr, candidateCount);
}

bool matchDescribedKeypointsGated(MatchParams& params, const DescribedKeypointRecord* query,
                                  const BinaryCode* queryCodes, int32_t queryCount,
                                  const DescribedKeypointRecord* candidates, const BinaryCode* candidateCodes,
                                  int32_t candidateCount) {
  return matchAll<DescribedOutput, true>(params, query, queryCodes, queryCount, candidates, candidateCodes,
                                         candidateCount);
}

}  // namespace vizar
