/*
 * Draws random index samples, either plain or confined to a small image neighbourhood. The
 * neighbourhood samplers look for k of the first pool points that lie close to one of them, double
 * the radius when a level finds none, and return the factor reached or -1. One searches a shuffled
 * table exhaustively, the other tests random subsets. They share the generator behind
 * platform::crtRand, so results depend on its seed and on the order of calls.
 */
#include "vizar/geometry/pose_samplers.h"

#include <cmath>

#include "platform/crt_random.h"
#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

constexpr uint64_t kDrawSpan = 1u << 30;
// The radius factor is an int and the estimator squares it: 30 levels is far
// beyond any useful radius and keeps both in range.
constexpr int32_t kMaxLevels = 31;
constexpr int32_t kStackPositions = 256;

bool rowsHold(const RowMatrix* x, int32_t pool) {
  return x != nullptr && x->cols == 2 && pool >= 0 && static_cast<uint32_t>(pool) <= x->rows &&
         (pool == 0 || x->block() != nullptr);
}

// Every member after the first is within less than r of the first in x and y.
bool withinRadius(const float* a, const float* b, float r) {
  // The region is an open square, not a disc: with r = 10 an offset of (9, 9) passes and (10, 0)
  // does not.
  return std::fabs(b[0] - a[0]) < r && std::fabs(b[1] - a[1]) < r;
}

bool allDistinct(const int32_t* v, int32_t k) {
  for (int32_t i = 1; i < k; ++i)
    for (int32_t j = 0; j < i; ++j)
      if (v[i] == v[j]) return false;
  return true;
}

// Some member of the sample has every other member within the radius.
bool sampleIsCluster(const float* pts, const uint32_t* sample, int32_t k, float r) {
  // Closeness to one member is enough. Points at x = 0, 9 and -9 pass for r = 10 although the
  // outer two are 18 apart.
  for (int32_t a = 0; a < k; ++a) {
    const float* seed = pts + 2 * sample[a];
    bool all = true;
    for (int32_t b = 0; b < k && all; ++b) {
      if (b != a) all = withinRadius(seed, pts + 2 * sample[b], r);
    }
    if (all) return true;
  }
  return false;
}

// C(pool, k) capped at limit.
int32_t cappedBinomial(int32_t pool, int32_t k, int32_t limit) {
  if (pool < k) return 0;
  if (k > pool - k) k = pool - k;
  uint64_t c = 1;
  for (int32_t i = 1; i <= k; ++i) {
    // After pass i, c is C(pool - k + i, i), so the division leaves no remainder: for C(6, 2) it
    // runs 5, then 5 * 6 / 2 = 15. Stopping at limit keeps the next product within 64 bits.
    c = c * static_cast<uint64_t>(pool - k + i) / static_cast<uint64_t>(i);
    if (c >= static_cast<uint64_t>(limit)) return limit;
  }
  return static_cast<int32_t>(c);
}

}  // namespace

int32_t randomIndexBelow(int32_t m) {
  // The divisor is the first float above 2^30, so a draw of up to 2^30 stays below m. m must be
  // positive; 0 would return -1.
  const int32_t index =
      static_cast<int32_t>(static_cast<float>(platform::crtRand()) * static_cast<float>(m) /
                           1073741952.0f);
  // Only pools beyond 2^24, where m itself is rounded, could reach m.
  return index < m ? index : m - 1;
}

// m must be at least 4, or the redraw loop never finds a fourth value.
void drawFourDistinct(int32_t m, int32_t out[4]) {
  for (int k = 0; k < 4; ++k) {
    bool repeated;
    do {
      out[k] = randomIndexBelow(m);
      repeated = false;
      for (int j = 0; j < k; ++j) repeated = repeated || out[j] == out[k];
    } while (repeated);
  }
}

// Joins draws as digits in base 2^30 until they cover m, then rejects values from an incomplete
// last block so that each remainder is equally likely. For m = 3, span is 2^30 - 1 = 3 *
// 357913941, so only that top value is redrawn. m = 1 returns 0 without a draw; m = 0 is not
// allowed.
uint32_t uniformIntegerBelow(uint64_t m) {
  for (;;) {
    uint64_t value = 0;
    uint64_t span = 0;
    while (span < m - 1) {
      uint64_t draw;
      do {
        draw = static_cast<uint64_t>(platform::crtRand());
      } while (draw > kDrawSpan - 1);
      value = value * kDrawSpan + draw;
      span = span * kDrawSpan + (kDrawSpan - 1);
    }
    if (value / m < span / m || span % m == m - 1) return static_cast<uint32_t>(value % m);
  }
}

bool drawDistinctIndices(int32_t lo, int32_t hi, int32_t k, int32_t* out) {
  const int64_t range = static_cast<int64_t>(hi) - lo;
  if (range < k) return false;
  // The whole range is the only possible sample, so it is returned in order, without using the
  // generator.
  if (range == k) {
    for (int32_t i = 0; i < k; ++i) out[i] = lo + i;
    return true;
  }
  if (k <= 0) return true;
  if (range > INT32_MAX) return false;
  // A repeat discards the entire sample. After 1000 failed tries out holds the last rejected draw,
  // without lo added.
  for (int draw = 0; draw < 1000; ++draw) {
    for (int32_t i = 0; i < k; ++i) out[i] = randomIndexBelow(static_cast<int32_t>(range));
    if (allDistinct(out, k)) {
      for (int32_t i = 0; i < k; ++i) out[i] += lo;
      return true;
    }
  }
  return false;
}

int32_t sampleNeighbourhoodWithTable(const RowMatrix* x, int32_t pool, int32_t levels, int32_t k,
                                     uint32_t* out, float radius, uint32_t* positions) {
  if (k < 2) return -1;
  if (!rowsHold(x, pool)) return -1;
  for (int32_t p = 0; p < pool; ++p) positions[p] = static_cast<uint32_t>(p);
  // A Fisher-Yates shuffle: j runs over 0 to i inclusive. The order decides both which seed is
  // tried first and which neighbours are taken.
  for (int32_t i = 1; i < pool; ++i) {
    const uint32_t j = uniformIntegerBelow(static_cast<uint64_t>(i) + 1);
    const uint32_t swap = positions[i];
    positions[i] = positions[j];
    positions[j] = swap;
  }

  const float* pts = x->block();
  float r = radius;
  int32_t factor = 1;
  for (int32_t level = 0; level < levels && level < kMaxLevels; ++level) {
    for (int32_t s = 0; s < pool; ++s) {
      const uint32_t seed = positions[s];
      out[0] = seed;
      int32_t count = 1;
      for (int32_t j = 0; j < pool; ++j) {
        if (j == s) continue;
        const uint32_t candidate = positions[j];
        if (!withinRadius(pts + 2 * seed, pts + 2 * candidate, r)) continue;
        out[count++] = candidate;
        // Returning the factor tells the caller the radius used: a start radius of 10 that
        // succeeds on the third level returns 4, meaning 40. A -1 means that no seed had k - 1
        // neighbours at any level tried.
        if (count == k) return factor;
      }
    }
    r *= 2.0f;
    factor *= 2;
  }
  return -1;
}

int32_t sampleNeighbourhood(const RowMatrix* x, int32_t pool, int32_t levels, int32_t k,
                            uint32_t* out, float radius) {
  if (k < 2 || !rowsHold(x, pool)) return -1;
  uint32_t stackPositions[kStackPositions];
  if (pool <= kStackPositions) {
    return sampleNeighbourhoodWithTable(x, pool, levels, k, out, radius, stackPositions);
  }
  // Pools beyond the stack table: one table sized to the pool.
  uint32_t* positions = static_cast<uint32_t*>(hookAlloc(static_cast<uint64_t>(pool) * 4u));
  if (!positions) return -1;
  const int32_t factor = sampleNeighbourhoodWithTable(x, pool, levels, k, out, radius, positions);
  hookFree(positions);
  return factor;
}

int32_t sampleNeighbourhoodRandom(const RowMatrix* x, int32_t pool, int32_t levels, int32_t k,
                                  uint32_t* out, float radius) {
  if (k < 2 || !rowsHold(x, pool)) return -1;
  // There is no use in more attempts than there are subsets, so small pools get fewer than 1000. A
  // pool smaller than k gets none and ends in -1.
  const int32_t attempts = cappedBinomial(pool, k, 1000);
  const float* pts = x->block();
  float r = radius;
  int32_t factor = 1;
  for (int32_t level = 0; level < levels && level < kMaxLevels; ++level) {
    for (int32_t attempt = 0; attempt < attempts; ++attempt) {
      if (pool == k) {
        for (int32_t i = 0; i < k; ++i) out[i] = static_cast<uint32_t>(i);
      } else {
        bool distinct = false;
        for (int draw = 0; draw < 1000 && !distinct; ++draw) {
          for (int32_t i = 0; i < k; ++i) out[i] = static_cast<uint32_t>(randomIndexBelow(pool));
          distinct = allDistinct(reinterpret_cast<const int32_t*>(out), k);
        }
        // A draw without k distinct indices still uses up an attempt. Since subsets can repeat, -1
        // here does not prove that no cluster exists.
        if (!distinct) continue;
      }
      if (sampleIsCluster(pts, out, k, r)) return factor;
    }
    r *= 2.0f;
    factor *= 2;
  }
  return -1;
}

}  // namespace vizar
