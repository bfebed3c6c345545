#include "vizar/features/fast_corner.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "platform/cpu_features.h"
#include "vizar/core/allocator_hooks.h"

namespace vizar {

void FastWorkState::init() {
  stride = 0;
  rowStart = nullptr;
  rowStartCapacity = 0;
}

void FastWorkState::release() {
  freeCountedBlock(rowStart);
  rowStart = nullptr;
  rowStartCapacity = 0;
}

void computeFastCircleOffsets(FastWorkState& state, int32_t stride) {
  if (state.stride == stride) return;
  for (int i = 0; i < 16; ++i) state.offsets[i] = kFastCircleDy[i] * stride + kFastCircleDx[i];
  state.stride = stride;
}

namespace {

// True when the 16-bit ring mask holds a cyclic run of kFastArcLength ones.
inline bool hasArc(uint32_t mask16) {
  uint32_t m = mask16 | (mask16 << 16);
  uint32_t a = m & (m >> 1);  // runs of 2 starting at each bit
  a &= a >> 2;                // runs of 4
  a &= a >> 4;                // runs of 8
  a &= a >> 2;                // runs of 10
  return a != 0;
}

// Integer form of the float band: c > v + t exactly when c - v >= bright,
// and c < v - t exactly when v - c >= dark, for every v of 0..255. Holds for
// the thresholds the detector uses; other thresholds take the reference test.
struct IntegerBand {
  bool exact = false;
  int bright = 0;
  int dark = 0;
};

IntegerBand integerBand(float t) {
  IntegerBand band;
  if (!(std::fabs(t) < 512.0f)) return band;
  const float t0 = t;
  band.bright = static_cast<int>(std::floor(0.0f + t0)) + 1;
  band.dark = static_cast<int>(std::floor(t0)) + 1;
  if (band.bright < 1 || band.bright > 255 || band.dark < 1 || band.dark > 255) return band;
  for (int v = 0; v < 256; ++v) {
    const float hi = static_cast<float>(v) + t;
    const float lo = static_cast<float>(v) - t;
    // Smallest c above hi and largest c below lo, as the float test sees them.
    const int firstBright = static_cast<int>(std::floor(hi)) + 1;
    const int lastDark = static_cast<int>(std::ceil(lo)) - 1;
    if (firstBright != v + band.bright || lastDark != v - band.dark) return band;
  }
  band.exact = true;
  return band;
}

inline bool isCornerInteger(const uint8_t* p, const int32_t offsets[16], int bright, int dark) {
  const int v = p[0];
  uint32_t brighter = 0;
  uint32_t darker = 0;
  for (int i = 0; i < 16; ++i) {
    const int c = p[offsets[i]];
    brighter |= static_cast<uint32_t>(c - v >= bright) << i;
    darker |= static_cast<uint32_t>(v - c >= dark) << i;
  }
  return hasArc(brighter) || hasArc(darker);
}

// Lanes whose 16 masks hold a cyclic run of 10: runs of 2, 4, 8, then 8 + 2.
inline __m128i arcLanes(const __m128i b[16]) {
  __m128i r2[16], r4[16];
  for (int k = 0; k < 16; ++k) r2[k] = _mm_and_si128(b[k], b[(k + 1) & 15]);
  for (int k = 0; k < 16; ++k) r4[k] = _mm_and_si128(r2[k], r2[(k + 2) & 15]);
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 16; ++k) {
    const __m128i r8 = _mm_and_si128(r4[k], r4[(k + 4) & 15]);
    any = _mm_or_si128(any, _mm_and_si128(r8, r2[(k + 8) & 15]));
  }
  return any;
}

// a >= k per unsigned byte lane.
inline __m128i atLeast(__m128i a, __m128i k) { return _mm_cmpeq_epi8(_mm_max_epu8(a, k), a); }

// Bit i set when pixel p + i is a corner, for 16 pixels of one row.
inline uint32_t cornerMask16(const uint8_t* p, const int32_t offsets[16], __m128i bright,
                             __m128i dark) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i c[16];
  for (int k = 0; k < 16; k += 4) {
    c[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offsets[k]));
  }
  // A 10-arc covers two neighbouring compass pixels; most pixels fail here.
  __m128i bq[4], dq[4];
  for (int q = 0; q < 4; ++q) {
    bq[q] = atLeast(_mm_subs_epu8(c[4 * q], v), bright);
    dq[q] = atLeast(_mm_subs_epu8(v, c[4 * q]), dark);
  }
  __m128i maybe = _mm_setzero_si128();
  for (int q = 0; q < 4; ++q) {
    maybe = _mm_or_si128(maybe, _mm_and_si128(bq[q], bq[(q + 1) & 3]));
    maybe = _mm_or_si128(maybe, _mm_and_si128(dq[q], dq[(q + 1) & 3]));
  }
  if (_mm_movemask_epi8(maybe) == 0) return 0;

  for (int k = 0; k < 16; ++k) {
    if ((k & 3) != 0) c[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offsets[k]));
  }
  __m128i b[16];
  for (int k = 0; k < 16; ++k) b[k] = atLeast(_mm_subs_epu8(c[k], v), bright);
  const __m128i brighter = arcLanes(b);
  for (int k = 0; k < 16; ++k) b[k] = atLeast(_mm_subs_epu8(v, c[k]), dark);
  const __m128i darker = arcLanes(b);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(brighter, darker)));
}

// The same for 32 pixels with 256-bit lanes.
__attribute__((target("avx2"))) inline __m256i atLeast256(__m256i a, __m256i k) {
  return _mm256_cmpeq_epi8(_mm256_max_epu8(a, k), a);
}

__attribute__((target("avx2"))) inline __m256i arcLanes256(const __m256i b[16]) {
  __m256i r2[16], r4[16];
  for (int k = 0; k < 16; ++k) r2[k] = _mm256_and_si256(b[k], b[(k + 1) & 15]);
  for (int k = 0; k < 16; ++k) r4[k] = _mm256_and_si256(r2[k], r2[(k + 2) & 15]);
  __m256i any = _mm256_setzero_si256();
  for (int k = 0; k < 16; ++k) {
    const __m256i r8 = _mm256_and_si256(r4[k], r4[(k + 4) & 15]);
    any = _mm256_or_si256(any, _mm256_and_si256(r8, r2[(k + 8) & 15]));
  }
  return any;
}

__attribute__((target("avx2"))) uint32_t cornerMask32(const uint8_t* p, const int32_t offsets[16],
                                                      int bright8, int dark8) {
  const __m256i bright = _mm256_set1_epi8(static_cast<char>(bright8));
  const __m256i dark = _mm256_set1_epi8(static_cast<char>(dark8));
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i c[16];
  for (int k = 0; k < 16; k += 4) {
    c[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + offsets[k]));
  }
  __m256i bq[4], dq[4];
  for (int q = 0; q < 4; ++q) {
    bq[q] = atLeast256(_mm256_subs_epu8(c[4 * q], v), bright);
    dq[q] = atLeast256(_mm256_subs_epu8(v, c[4 * q]), dark);
  }
  __m256i maybe = _mm256_setzero_si256();
  for (int q = 0; q < 4; ++q) {
    maybe = _mm256_or_si256(maybe, _mm256_and_si256(bq[q], bq[(q + 1) & 3]));
    maybe = _mm256_or_si256(maybe, _mm256_and_si256(dq[q], dq[(q + 1) & 3]));
  }
  if (_mm256_movemask_epi8(maybe) == 0) return 0;
  for (int k = 0; k < 16; ++k) {
    if ((k & 3) != 0) c[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + offsets[k]));
  }
  __m256i b[16];
  for (int k = 0; k < 16; ++k) b[k] = atLeast256(_mm256_subs_epu8(c[k], v), bright);
  const __m256i brighter = arcLanes256(b);
  for (int k = 0; k < 16; ++k) b[k] = atLeast256(_mm256_subs_epu8(v, c[k]), dark);
  const __m256i darker = arcLanes256(b);
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(brighter, darker)));
}

struct ScanRange {
  int32_t xBegin, xEnd, yBegin, yEnd;
  bool empty() const { return yBegin >= yEnd || xBegin >= xEnd; }
};

ScanRange scanRange(int32_t x0, int32_t y0, int32_t width, int32_t height, int32_t cellW,
                    int32_t cellH) {
  ScanRange r;
  r.yBegin = y0 > 3 ? y0 : 3;
  const int64_t yLimit = static_cast<int64_t>(y0) + cellH;
  r.yEnd = static_cast<int32_t>(yLimit < height - 3 ? yLimit : height - 3);
  r.xBegin = x0 > 3 ? x0 : 3;
  const int64_t xLimit = static_cast<int64_t>(x0) + cellW;
  r.xEnd = static_cast<int32_t>(xLimit < width - 3 ? xLimit : width - 3);
  return r;
}

}  // namespace

bool isFastCornerReference(const uint8_t* p, const int32_t offsets[16], float t) {
  const float v = static_cast<float>(p[0]);
  bool brighter[16], darker[16];
  for (int i = 0; i < 16; ++i) {
    const float c = static_cast<float>(p[offsets[i]]);
    brighter[i] = c > v + t;
    darker[i] = c < v - t;
  }
  for (int start = 0; start < 16; ++start) {
    bool allBright = true, allDark = true;
    for (int k = 0; k < kFastArcLength; ++k) {
      allBright = allBright && brighter[(start + k) & 15];
      allDark = allDark && darker[(start + k) & 15];
    }
    if (allBright || allDark) return true;
  }
  return false;
}

float fastScore(const uint8_t* p, const int32_t offsets[16], float t) {
  const float v = static_cast<float>(p[0]);
  const float hi = v + t;
  const float lo = v - t;
  // c > hi exactly when c - hi > 0, and adding +0 to a non-negative sum
  // changes nothing: the max form is the conditional sum, without branches.
  float sumBright = 0.0f, sumDark = 0.0f;
  for (int i = 0; i < 16; ++i) {
    const float c = static_cast<float>(p[offsets[i]]);
    const float above = c - hi;
    const float below = lo - c;
    sumBright += above > 0.0f ? above : 0.0f;
    sumDark += below > 0.0f ? below : 0.0f;
  }
  return sumBright > sumDark ? sumBright : sumDark;
}

FastScorer::FastScorer(float t) : t_(t), whole_(-1) {
  if (t >= 0.0f && t <= 255.0f && t == std::floor(t)) whole_ = static_cast<int32_t>(t);
}

float FastScorer::operator()(const uint8_t* p, const int32_t offsets[16]) const {
  if (whole_ < 0) return fastScore(p, offsets, t_);
  const int v = p[0];
  // Band limits clamped to the byte range: a limit outside it has no pixel
  // beyond it, and the saturating differences are then all 0 as well.
  const int hi = v + whole_ < 255 ? v + whole_ : 255;
  const int lo = v - whole_ > 0 ? v - whole_ : 0;
  // The sums are exact integers, so their order is free: the circle is read
  // as seven 8-byte row windows and its pixels picked by masks. Rows above
  // the last start at x - 3, the last at x - 4, so no window reaches past
  // the plane's first or last byte.
  const int32_t stride = offsets[0] / 3;
  const uint8_t* top = p - 3 * static_cast<ptrdiff_t>(stride) - 3;
  auto rowAt = [&](int k, int shift) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + k * static_cast<ptrdiff_t>(stride) - shift));
  };
  const __m128i rows01 = _mm_unpacklo_epi64(rowAt(0, 0), rowAt(1, 0));
  const __m128i rows23 = _mm_unpacklo_epi64(rowAt(2, 0), rowAt(3, 0));
  const __m128i rows45 = _mm_unpacklo_epi64(rowAt(4, 0), rowAt(5, 0));
  const __m128i row6 = rowAt(6, 1);
  const __m128i m01 = _mm_setr_epi8(0, 0, -1, -1, -1, 0, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0);
  const __m128i m23 = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, -1, 0, -1, 0, 0, 0, 0, 0, -1, 0);
  const __m128i m45 = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0);
  const __m128i m6 = _mm_setr_epi8(0, 0, 0, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i hiV = _mm_set1_epi8(static_cast<char>(hi));
  const __m128i loV = _mm_set1_epi8(static_cast<char>(lo));
  const __m128i zero = _mm_setzero_si128();
  auto sums = [&](__m128i rowsV, __m128i mask, __m128i& bright, __m128i& dark) {
    bright = _mm_add_epi64(bright, _mm_sad_epu8(_mm_and_si128(_mm_subs_epu8(rowsV, hiV), mask), zero));
    dark = _mm_add_epi64(dark, _mm_sad_epu8(_mm_and_si128(_mm_subs_epu8(loV, rowsV), mask), zero));
  };
  __m128i bright = zero, dark = zero;
  sums(rows01, m01, bright, dark);
  sums(rows23, m23, bright, dark);
  sums(rows45, m45, bright, dark);
  sums(row6, m6, bright, dark);
  const int sumBright = _mm_cvtsi128_si32(bright) + _mm_extract_epi32(bright, 2);
  const int sumDark = _mm_cvtsi128_si32(dark) + _mm_extract_epi32(dark, 2);
  return static_cast<float>(sumBright > sumDark ? sumBright : sumDark);
}

namespace {

// The corners of one scan, in raster order. Up to capacity they are kept as
// they come; past it the scan keeps the `capacity` strongest by FAST score
// (the earlier in raster order among equal scores) in a heap over out, and
// puts them back in raster order at the end, so a textured level is not cut
// off below the row where the room ran out.
class CornerSink {
 public:
  CornerSink(KeypointRecord* out, int32_t* count, int32_t capacity, const uint8_t* image, int32_t width,
             const int32_t offsets[16], float t)
      : out_(out), count_(count), capacity_(capacity), image_(image), width_(width), offsets_(offsets),
        score_(t) {}

  void add(int32_t x, int32_t y) {
    if (capacity_ <= 0) return;
    if (*count_ < capacity_) {
      out_[*count_].x = static_cast<float>(x);
      out_[*count_].y = static_cast<float>(y);
      ++*count_;
      return;
    }
    if (!full_) startHeap();
    const float s = scoreAt(x, y);
    // A later corner loses a tie: only a strictly higher score enters.
    if (!(s > out_[0].score)) return;
    std::pop_heap(out_, out_ + capacity_, stronger);
    KeypointRecord& slot = out_[capacity_ - 1];
    slot.x = static_cast<float>(x);
    slot.y = static_cast<float>(y);
    slot.score = s;
    std::push_heap(out_, out_ + capacity_, stronger);
  }

  // Back to raster order once the heap was used.
  void finish() {
    if (!full_) return;
    std::sort(out_, out_ + capacity_, [](const KeypointRecord& a, const KeypointRecord& b) {
      return a.y < b.y || (a.y == b.y && a.x < b.x);
    });
  }

 private:
  // The heap's top is its weakest corner: lowest score, latest in raster
  // order among equal ones.
  static bool stronger(const KeypointRecord& a, const KeypointRecord& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.y < b.y || (a.y == b.y && a.x < b.x);
  }
  float scoreAt(int32_t x, int32_t y) const {
    return score_(image_ + static_cast<int64_t>(y) * width_ + x, offsets_);
  }
  void startHeap() {
    full_ = true;
    for (int32_t i = 0; i < capacity_; ++i) {
      out_[i].score = scoreAt(static_cast<int32_t>(out_[i].x), static_cast<int32_t>(out_[i].y));
    }
    std::make_heap(out_, out_ + capacity_, stronger);
  }

  KeypointRecord* out_;
  int32_t* count_;
  int32_t capacity_;
  const uint8_t* image_;
  int32_t width_;
  const int32_t* offsets_;
  FastScorer score_;
  bool full_ = false;
};

}  // namespace

bool detectFastCandidatesReference(FastWorkState& state, const uint8_t* image, int32_t x0,
                                   int32_t y0, int32_t width, int32_t height, float t,
                                   int32_t cellW, int32_t cellH, KeypointRecord* out,
                                   int32_t* count, int32_t capacity) {
  if (!count) return false;
  *count = 0;
  if (!image || !out) return false;
  computeFastCircleOffsets(state, width);
  const ScanRange r = scanRange(x0, y0, width, height, cellW, cellH);
  if (r.empty()) return true;
  CornerSink sink(out, count, capacity, image, width, state.offsets, t);
  for (int32_t y = r.yBegin; y < r.yEnd; ++y) {
    const uint8_t* row = image + static_cast<int64_t>(y) * width;
    for (int32_t x = r.xBegin; x < r.xEnd; ++x) {
      if (isFastCornerReference(row + x, state.offsets, t)) sink.add(x, y);
    }
  }
  sink.finish();
  return true;
}

bool detectFastCandidates(FastWorkState& state, const uint8_t* image, int32_t x0, int32_t y0,
                          int32_t width, int32_t height, float t, int32_t cellW, int32_t cellH,
                          KeypointRecord* out, int32_t* count, int32_t capacity) {
  const IntegerBand band = integerBand(t);
  if (!band.exact) {
    return detectFastCandidatesReference(state, image, x0, y0, width, height, t, cellW, cellH,
                                         out, count, capacity);
  }
  if (!count) return false;
  *count = 0;
  if (!image || !out) return false;
  computeFastCircleOffsets(state, width);
  const ScanRange r = scanRange(x0, y0, width, height, cellW, cellH);
  if (r.empty()) return true;
  const __m128i bright = _mm_set1_epi8(static_cast<char>(band.bright));
  const __m128i dark = _mm_set1_epi8(static_cast<char>(band.dark));
  const bool avx2 = platform::cpuHasAvx2();
  CornerSink sink(out, count, capacity, image, width, state.offsets, t);
  for (int32_t y = r.yBegin; y < r.yEnd; ++y) {
    const uint8_t* row = image + static_cast<int64_t>(y) * width;
    int32_t x = r.xBegin;
    // 32 or 16 pixels per step; the loads stay inside the row's 3-pixel
    // margin.
    if (avx2) {
      for (; x + 32 <= r.xEnd; x += 32) {
        uint32_t mask = cornerMask32(row + x, state.offsets, band.bright, band.dark);
        while (mask) {
          const int bit = __builtin_ctz(mask);
          mask &= mask - 1;
          sink.add(x + bit, y);
        }
      }
    }
    for (; x + 16 <= r.xEnd; x += 16) {
      uint32_t mask = cornerMask16(row + x, state.offsets, bright, dark);
      while (mask) {
        const int bit = __builtin_ctz(mask);
        mask &= mask - 1;
        sink.add(x + bit, y);
      }
    }
    for (; x < r.xEnd; ++x) {
      if (isCornerInteger(row + x, state.offsets, band.bright, band.dark)) sink.add(x, y);
    }
  }
  sink.finish();
  return true;
}

bool scoreAndSuppressFast(FastWorkState& state, const uint8_t* image, int32_t width,
                          int32_t height, float t, KeypointRecord* candidates, int32_t n,
                          KeypointRecord* out, int32_t* outCount, int32_t capacity) {
  if (!outCount) return false;
  *outCount = 0;
  if (!image || !candidates || !out || height < 0) return false;
  if (state.rowStartCapacity < height) {
    freeCountedBlock(state.rowStart);
    state.rowStartCapacity = 0;
    state.rowStart = allocZeroedArray<int32_t>(static_cast<uint64_t>(height));
    if (!state.rowStart) return false;
    state.rowStartCapacity = height;
  }
  computeFastCircleOffsets(state, width);
  if (n < 5) return true;

  // One pass indexes the rows and scores the candidates, which must be
  // raster-ordered circle centres of this plane (the index and the score
  // read the image at them).
  int32_t* rowStart = state.rowStart;
  for (int32_t y = 0; y < height; ++y) rowStart[y] = -1;
  const FastScorer score(t);
  const float xLimit = static_cast<float>(width - 3), yLimit = static_cast<float>(height - 3);
  int32_t lastRow = -1;
  for (int32_t i = 0; i < n; ++i) {
    const float cx = candidates[i].x, cy = candidates[i].y;
    if (!(cx >= 3.0f && cx < xLimit && cy >= 3.0f && cy < yLimit)) return false;
    if (i > 0 && (cy < candidates[i - 1].y || (cy == candidates[i - 1].y && cx <= candidates[i - 1].x))) {
      return false;
    }
    const int32_t row = static_cast<int32_t>(cy + 0.5f);
    if (row != lastRow) {
      rowStart[row] = i;
      lastRow = row;
    }
    const int32_t ix = static_cast<int32_t>(cx), iy = static_cast<int32_t>(cy);
    candidates[i].score = score(image + static_cast<int64_t>(iy) * width + ix, state.offsets);
    // The integer position, kept in the level fields for the neighbour
    // search below.
    candidates[i].levelX = ix;
    candidates[i].levelY = iy;
  }

  auto col = [&](int32_t j) { return candidates[j].levelX; };
  auto rowOf = [&](int32_t j) { return candidates[j].levelY; };
  int32_t pointAbove = 0;
  int32_t pointBelow = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = col(i);
    const int32_t y = rowOf(i);
    const float s = candidates[i].score;
    auto beats = [&](int32_t j) { return candidates[j].score > s; };

    if (i > 0 && rowOf(i - 1) == y && col(i - 1) == x - 1 && beats(i - 1)) continue;
    if (i < n - 1 && rowOf(i + 1) == y && col(i + 1) == x + 1 && beats(i + 1)) continue;

    bool dropped = false;
    if (y != 0 && rowStart[y - 1] != -1) {
      if (rowOf(pointAbove) < y - 1) pointAbove = rowStart[y - 1];
      while (pointAbove < n && rowOf(pointAbove) < y && col(pointAbove) < x - 1) ++pointAbove;
      for (int32_t j = pointAbove; j < n && rowOf(j) < y && col(j) <= x + 1; ++j) {
        if (col(j) >= x - 1 && beats(j)) {
          dropped = true;
          break;
        }
      }
    }
    if (dropped) continue;
    if (y != height - 1 && pointBelow < n && rowStart[y + 1] != -1) {
      if (rowOf(pointBelow) < y + 1) pointBelow = rowStart[y + 1];
      while (pointBelow < n && rowOf(pointBelow) == y + 1 && col(pointBelow) < x - 1) {
        ++pointBelow;
      }
      for (int32_t j = pointBelow; j < n && rowOf(j) == y + 1 && col(j) <= x + 1; ++j) {
        if (col(j) >= x - 1 && beats(j)) {
          dropped = true;
          break;
        }
      }
    }
    if (dropped) continue;

    if (*outCount >= capacity) return true;
    out[*outCount].x = candidates[i].x;
    out[*outCount].y = candidates[i].y;
    out[*outCount].score = s;
    ++*outCount;
  }
  return true;
}

}  // namespace vizar
