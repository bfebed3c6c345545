#include "vizar/features/descriptor_extractor.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/cpu_features.h"
#include "platform/crt_math.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/counted_objects.h"
#include "vizar/features/gradient_kernels.h"
#include "vizar/features/lane_exp.h"

namespace vizar {

namespace {

constexpr int32_t kBins = 36;
constexpr int32_t kDim = 128;
constexpr float kTwoPi = 6.2831855f;
constexpr double kPiD = 3.14159265358979323846;
// Largest keypoint size (level pixels) the extractor takes: the detector's
// sizes lie within [1.5^-0.5, 1.5^0.5]; the bound keeps the tables of a
// stray record from growing without limit.
constexpr float kMaxLevelSigma = 64.0f;

// The offsets [lo, hi] within [-radius, radius] that keep center + offset
// inside [2, size - 3]; empty (lo > hi) when none does.
struct Window {
  int32_t lo, hi;
};

Window clipWindow(int32_t center, int32_t radius, int32_t size) {
  // In 64 bits throughout: for a centre far outside the plane the bounds
  // do not fit 32 bits, and a wrapped bound would open the window.
  const int64_t lo = std::max<int64_t>(2 - static_cast<int64_t>(center), -static_cast<int64_t>(radius));
  const int64_t hi = std::min<int64_t>(static_cast<int64_t>(size) - 3 - center, radius);
  if (lo > hi) return {1, 0};
  return {static_cast<int32_t>(lo), static_cast<int32_t>(hi)};
}

// Narrows [*lo, *hi] to the dx whose rotated position can lie inside the
// grid: |dx c - dy s| < 2.5 and |dy c + dx s| < 2.5 (c, s the rotation over
// the half width). The limit is widened by 1e-4, far above the float error
// of the positions the exact test computes (both terms stay below R / hw,
// about 3.6, so a few 1e-6), and the run is rounded outwards.
void narrowToGrid(double c, double s, double dy, int32_t* lo, int32_t* hi) {
  constexpr double kLimit = 2.5 + 1e-4;
  double from = -1e300, to = 1e300;
  auto within = [&](double slope, double offset) {
    // |dx slope + offset| < kLimit
    if (slope == 0.0) {
      if (!(std::fabs(offset) < kLimit)) to = -1e300;
      return;
    }
    double a = (-kLimit - offset) / slope, b = (kLimit - offset) / slope;
    if (a > b) std::swap(a, b);
    from = std::max(from, a);
    to = std::min(to, b);
  };
  within(c, -dy * s);
  within(s, dy * c);
  if (!(from <= to)) {
    *lo = 1;
    *hi = 0;
    return;
  }
  const double first = std::floor(from), last = std::ceil(to);
  if (first > static_cast<double>(*lo)) *lo = static_cast<int32_t>(first);
  if (last < static_cast<double>(*hi)) *hi = static_cast<int32_t>(last);
}

}  // namespace

DescriptorExtractor::DescriptorExtractor(int32_t c) {
  if (c < 0) c = 0;
  oriented = newCountedArray<KeypointRecord>(static_cast<uint64_t>(c));
  features = newCountedArray<FeatureRecord>(static_cast<uint64_t>(c));
  descriptorPool = allocZeroedArray<float>(static_cast<uint64_t>(c) * kDim);
  histogram = allocZeroedArray<float>(kBins);
  rawDescriptor = allocZeroedArray<float>(kDim);
  normalizedDescriptor = allocZeroedArray<float>(kDim);
  valid_ = oriented && features && descriptorPool && histogram && rawDescriptor &&
           normalizedDescriptor;
  if (!valid_) return;
  orientedCapacity = c;
  capacity = c;
  for (int32_t i = 0; i < c; ++i) {
    features[i].descriptor = descriptorPool + static_cast<size_t>(i) * kDim;
    features[i].dim = kDim;
    features[i].borrowed = 1;
  }
}

DescriptorExtractor::~DescriptorExtractor() {
  deleteCountedArray(features);
  freeCountedBlock(descriptorPool);
  deleteCountedArray(oriented);
  freeCountedBlock(histogram);
  freeCountedBlock(rawDescriptor);
  freeCountedBlock(normalizedDescriptor);
  freeCountedBlock(rotatedCos);
  freeCountedBlock(rotatedSin);
  freeCountedBlock(windowRows_);
  freeCountedBlock(windowWeights_);
  freeCountedBlock(distanceTable);
  freeCountedBlock(weightTable_);
  deleteCountedArray(gradientAngles);
  deleteCountedArray(gradientMagnitudes);
}

// ---- Gradients --------------------------------------------------------------

bool DescriptorExtractor::ensureGradientLevels(int32_t levelCount) {
  if (gradientLevelCapacity >= levelCount) return true;
  deleteCountedArray(gradientAngles);
  deleteCountedArray(gradientMagnitudes);
  gradientLevelCapacity = 0;
  gradientAngles = newCountedArrayOf<FloatPlaneImage>(static_cast<uint64_t>(levelCount), 0u, 0u, 1u);
  gradientMagnitudes =
      newCountedArrayOf<FloatPlaneImage>(static_cast<uint64_t>(levelCount), 0u, 0u, 1u);
  if (!gradientAngles || !gradientMagnitudes) {
    deleteCountedArray(gradientAngles);
    deleteCountedArray(gradientMagnitudes);
    gradientAngles = gradientMagnitudes = nullptr;
    return false;
  }
  gradientLevelCapacity = levelCount;
  return true;
}

bool DescriptorExtractor::preparePlanes(int32_t level, uint32_t width, uint32_t height) {
  for (FloatPlaneImage* p : {gradientAngles + level, gradientMagnitudes + level}) {
    if (p->width == width && p->height == height && (p->data || width * height == 0)) continue;
    if (!p->resize(width, height, 1)) return false;
    // The kernels leave the outer rows and columns alone: they stay 0.
    if (p->data) std::memset(p->data, 0, sizeof(float) * width * height);
  }
  return true;
}

bool DescriptorExtractor::computeGradients(const PlanarImage* pyramid, int32_t levelCount) {
  if (!ensureGradientLevels(levelCount)) return false;
  if (levelCount < 2) return true;
  if (!pyramid) return false;
  for (int32_t k = 1; k < levelCount; ++k) {
    const PlanarImage& level = pyramid[k];
    const uint32_t w = level.data ? level.width : 0, h = level.data ? level.height : 0;
    if (!preparePlanes(k, w, h)) return false;
    if (w == 0 || h == 0) continue;
    computeGradientMagnitudeAngleLut(level.data, static_cast<int32_t>(w), static_cast<int32_t>(h),
                                     gradientAngles[k].data, gradientMagnitudes[k].data);
  }
  return true;
}

bool DescriptorExtractor::computeFloatGradients(const FloatPlaneImage* pyramid,
                                                int32_t levelCount) {
  if (!ensureGradientLevels(levelCount)) return false;
  if (levelCount < 2) return true;
  if (!pyramid) return false;
  for (int32_t k = 1; k < levelCount; ++k) {
    const FloatPlaneImage& level = pyramid[k];
    const uint32_t w = level.data ? level.width : 0, h = level.data ? level.height : 0;
    if (!preparePlanes(k, w, h)) return false;
    if (w == 0 || h == 0) continue;
    computeGradientMagnitudeAngle(level.data, static_cast<int32_t>(w), static_cast<int32_t>(h),
                                  gradientAngles[k].data, gradientMagnitudes[k].data);
  }
  return true;
}

// ---- Orientations -----------------------------------------------------------

bool DescriptorExtractor::ensureDistanceTable(int32_t radius) {
  const int32_t width = radius + 1;
  const int32_t need = width * width;
  if (distanceTableCapacity >= need) return true;
  freeCountedBlock(distanceTable);
  freeCountedBlock(weightTable_);
  distanceTableCapacity = 0;
  distanceTableWidth = 0;
  distanceTable = allocZeroedArray<float>(static_cast<uint64_t>(need));
  weightTable_ = allocZeroedArray<float>(static_cast<uint64_t>(need));
  if (!distanceTable || !weightTable_) {
    freeCountedBlock(distanceTable);
    freeCountedBlock(weightTable_);
    distanceTable = weightTable_ = nullptr;
    return false;
  }
  for (int32_t i = 0; i < width; ++i) {
    for (int32_t j = 0; j < width; ++j) {
      distanceTable[i * width + j] = -static_cast<float>(i * i + j * j);
    }
  }
  distanceTableCapacity = need;
  distanceTableWidth = width;
  return true;
}

void DescriptorExtractor::accumulateHistogram(int32_t x, int32_t y, int32_t level, int32_t r,
                                              float sigmaW) {
  for (int32_t k = 0; k < kBins; ++k) histogram[k] = 0.0f;
  const float factor = 1.0f / ((sigmaW + sigmaW) * sigmaW);
  const int32_t tw = distanceTableWidth;
  // The weight of an offset depends only on |dx| and |dy|: one expf per
  // table entry instead of one per pixel, with the same arguments.
  for (int32_t i = 0; i <= r; ++i) {
    for (int32_t j = 0; j <= r; ++j) {
      weightTable_[i * tw + j] = std::exp(factor * distanceTable[i * tw + j]);
    }
  }
  const FloatPlaneImage& angles = gradientAngles[level];
  const FloatPlaneImage& magnitudes = gradientMagnitudes[level];
  const int32_t w = static_cast<int32_t>(angles.width), h = static_cast<int32_t>(angles.height);
  const Window wx = clipWindow(x, r, w), wy = clipWindow(y, r, h);
  for (int32_t dx = wx.lo; dx <= wx.hi; ++dx) {
    const int32_t ax = dx < 0 ? -dx : dx;
    for (int32_t dy = wy.lo; dy <= wy.hi; ++dy) {
      const int32_t ay = dy < 0 ? -dy : dy;
      const size_t at = static_cast<size_t>(y + dy) * static_cast<size_t>(w) + (x + dx);
      const float weight = weightTable_[ax * tw + ay] * magnitudes.data[at];
      int32_t bin = static_cast<int32_t>(
          (static_cast<double>(angles.data[at]) + kPiD) * 5.729578018188477 + 0.5);
      if (bin == kBins) bin = 0;
      if (bin < 0 || bin >= kBins) continue;  // only a non-finite angle gets here
      histogram[bin] += weight;
    }
  }
}

void DescriptorExtractor::smoothOrientationHistogram() {
  // The bins with their circular neighbours on both ends: previous[k + 1]
  // is bin k.
  float previous[kBins + 2];
  std::memcpy(previous + 1, histogram, sizeof(float) * kBins);
  previous[0] = histogram[kBins - 1];
  previous[kBins + 1] = histogram[0];
  for (int32_t k = 0; k < kBins; ++k) {
    histogram[k] = (0.5f * previous[k + 1] + 0.25f * previous[k]) + 0.25f * previous[k + 2];
  }
}

bool DescriptorExtractor::assignOrientations(const KeypointRecord* keypoints, int32_t n) {
  orientedCount = 0;
  if (!valid_) return false;
  if (!keypoints) return n <= 0;
  for (int32_t i = 0; i < n && orientedCount < orientedCapacity; ++i) {
    const KeypointRecord& kp = keypoints[i];
    const float s = kp.levelSigma;
    if (kp.level < 0 || kp.level >= gradientLevelCapacity) continue;
    // A position outside its level has no window to describe.
    const FloatPlaneImage& plane = gradientAngles[kp.level];
    if (kp.levelX < 0 || kp.levelY < 0 || static_cast<uint32_t>(kp.levelX) >= plane.width ||
        static_cast<uint32_t>(kp.levelY) >= plane.height) {
      continue;
    }
    if (!(s > 0.0f && s <= kMaxLevelSigma)) continue;
    const int32_t r = static_cast<int32_t>(static_cast<double>(s * 4.5f) + 0.5);
    const float sigmaW = 1.5f * s;
    if (!ensureDistanceTable(r)) return false;
    accumulateHistogram(kp.levelX, kp.levelY, kp.level, r, sigmaW);
    smoothOrientationHistogram();
    smoothOrientationHistogram();

    float largest = histogram[0];
    for (int32_t k = 1; k < kBins; ++k) largest = histogram[k] > largest ? histogram[k] : largest;
    const float threshold = 0.8f * largest;
    for (int32_t k = 0; k < kBins && orientedCount < orientedCapacity; ++k) {
      const float c = histogram[k];
      const float l = histogram[(k + kBins - 1) % kBins];
      const float rr = histogram[(k + 1) % kBins];
      if (!(c > l && c >= threshold && c > rr)) continue;
      const float lr = l - rr;
      float p = static_cast<float>(static_cast<double>(k) +
                                   (0.5 * static_cast<double>(lr)) /
                                       ((static_cast<double>(l) - 2.0 * static_cast<double>(c)) +
                                        static_cast<double>(rr)));
      if (p < 0.0f) p += 36.0f;
      if (p >= 36.0f) p -= 36.0f;
      KeypointRecord& out = oriented[orientedCount++];
      out.score = kp.score;
      out.levelX = kp.levelX;
      out.levelY = kp.levelY;
      out.x = kp.x;
      out.y = kp.y;
      out.level = kp.level;
      out.reservedInt = kp.reservedInt;
      out.reservedFloat = kp.reservedFloat;
      out.scale = kp.scale;
      out.levelSigma = kp.levelSigma;
      out.orientation = static_cast<float>(static_cast<double>(p * kTwoPi / 36.0f) - kPiD);
    }
  }
  return true;
}

// ---- Descriptors ------------------------------------------------------------

namespace {

// The spread block (DescriptorExtractor::spreadBins_): the 4 x 4 x 8 bins
// inside a border of one bin row and column on each side (6 x 6 cells of
// 8), so the trilinear spread needs no range tests, then one scratch block
// per lane position for the lanes that are not samples to add their zeros
// to (so that neighbouring lanes' zeros do not wait on each other). Only
// zeros ever reach the scratch blocks: they stay zero.
constexpr int32_t kPaddedBins = 6 * 6 * 8;
constexpr int32_t kScratch = kPaddedBins;
static_assert(kPaddedBins + 8 * 64 <= DescriptorExtractor::kSpreadBlock);

// The samples of one descriptor row that share the row's constants. A
// group of lanes reads up to 3 floats past the run (an eight-lane group
// only starts where at least five samples remain): the run ends at column
// w - 3 at most of a row below h - 2, so that stays inside the w x h plane,
// and those lanes are masked out.
struct DescriptorRow {
  const float* rotatedCos;  // at dx of the first sample
  const float* rotatedSin;
  const float* angles;
  const float* magnitudes;
  int32_t count;            // samples in the run
  float dySin, dyCos, theta;
};

// Rotated positions of four samples from `first` on, and which of them lie
// inside the grid and within the run.
struct GridLanes {
  __m128 xr, yr, cb, rb, inside;
};

inline __attribute__((always_inline)) GridLanes gridLanes(const DescriptorRow& row, int32_t first) {
  GridLanes g;
  g.xr = _mm_sub_ps(_mm_loadu_ps(row.rotatedCos + first), _mm_set1_ps(row.dySin));
  g.yr = _mm_add_ps(_mm_set1_ps(row.dyCos), _mm_loadu_ps(row.rotatedSin + first));
  g.cb = _mm_add_ps(g.xr, _mm_set1_ps(1.5f));
  g.rb = _mm_add_ps(g.yr, _mm_set1_ps(1.5f));
  const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(4.0f);
  const __m128 inGrid = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(g.cb, low), _mm_cmplt_ps(g.cb, high)),
                                   _mm_and_ps(_mm_cmpgt_ps(g.rb, low), _mm_cmplt_ps(g.rb, high)));
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
  g.inside = _mm_and_ps(inGrid, _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(row.count - first), lane)));
  return g;
}

// The Gaussian weight's exp argument of four samples; lanes that are not
// samples get 0.
inline __attribute__((always_inline)) __m128 expArguments(const GridLanes& g) {
  const __m128 q = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(g.xr, g.xr), _mm_mul_ps(g.yr, g.yr)), _mm_set1_ps(-0.125f));
  return _mm_and_ps(q, g.inside);
}

template <int K>
inline __attribute__((always_inline)) float laneOf(__m128 v) {
  return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(K, K, K, K)));
}

// Lane K's eight bin additions: contributions lo to orientation o0 and hi
// to o0 + 1 of the cell and its right, lower and lower-right neighbours.
template <int K>
inline __attribute__((always_inline)) void addLane(float* padded, __m128i at0, __m128i at1, const __m128* lo,
                                                   const __m128* hi) {
  // Rows and columns -1 and 4 land in the padding and are dropped.
  float* p = padded + _mm_extract_epi32(at0, K);
  float* n = padded + _mm_extract_epi32(at1, K);
  p[0] += laneOf<K>(lo[0]);
  n[0] += laneOf<K>(hi[0]);
  p[8] += laneOf<K>(lo[1]);
  n[8] += laneOf<K>(hi[1]);
  p[48] += laneOf<K>(lo[2]);
  n[48] += laneOf<K>(hi[2]);
  p[56] += laneOf<K>(lo[3]);
  n[56] += laneOf<K>(hi[3]);
}

// Four samples of a row in SSE lanes, their exps already in `weights`:
// each lane does the scalar sample's float operations in the same order,
// then their eight bin additions run one sample after another, so every bin
// gets its contributions in dx order. Lanes outside the grid, with a
// non-finite angle or past the run add zeros to the scratch bins.
inline __attribute__((always_inline)) void spreadFour(const DescriptorRow& row, int32_t first, const float* weights,
                                                      float* padded) {
  // The last group's lanes past the run read the plane's next pixels
  // (see DescriptorRow) and are masked out.
  const float* angles = row.angles + first;
  const float* magnitudes = row.magnitudes + first;
  const GridLanes g = gridLanes(row, first);
  __m128 d = _mm_sub_ps(_mm_loadu_ps(angles), _mm_set1_ps(row.theta));
  const __m128 absD = _mm_and_ps(d, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  const __m128 inside = _mm_and_ps(g.inside, _mm_cmple_ps(absD, _mm_set1_ps(3.4028235e38f)));
  // Lanes that are not samples take d = 0, so the turns end.
  d = _mm_and_ps(d, inside);
  // The scalar loops' turns lane by lane: add 2 pi while below 0, then
  // take it off while at or above 2 pi. The first turn of each is taken
  // without a branch (a lane that needs none keeps its value); more are
  // rare.
  const __m128 zero = _mm_setzero_ps(), turn = _mm_set1_ps(kTwoPi);
  __m128 below = _mm_cmplt_ps(d, zero);
  do {
    d = _mm_blendv_ps(d, _mm_add_ps(d, turn), below);
    below = _mm_cmplt_ps(d, zero);
  } while (_mm_movemask_ps(below));
  __m128 above = _mm_cmpge_ps(d, turn);
  do {
    d = _mm_blendv_ps(d, _mm_sub_ps(d, turn), above);
    above = _mm_cmpge_ps(d, turn);
  } while (_mm_movemask_ps(above));
  const __m128 ob = _mm_mul_ps(d, _mm_set1_ps(1.2732395f));
  const __m128 m = _mm_and_ps(_mm_mul_ps(_mm_loadu_ps(weights), _mm_loadu_ps(magnitudes)), inside);
  const __m128 r0f = _mm_floor_ps(g.rb), c0f = _mm_floor_ps(g.cb), o0f = _mm_floor_ps(ob);
  const __m128 fr = _mm_sub_ps(g.rb, r0f), fc = _mm_sub_ps(g.cb, c0f), fo = _mm_sub_ps(ob, o0f);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 a0 = _mm_mul_ps(_mm_sub_ps(one, fr), m), a1 = _mm_mul_ps(fr, m);
  const __m128 b[4] = {_mm_mul_ps(_mm_sub_ps(one, fc), a0), _mm_mul_ps(fc, a0), _mm_mul_ps(_mm_sub_ps(one, fc), a1),
                       _mm_mul_ps(fc, a1)};
  __m128 lo[4], hi[4];
#pragma GCC unroll 4
  for (int32_t k = 0; k < 4; ++k) {
    hi[k] = _mm_mul_ps(fo, b[k]);
    lo[k] = _mm_sub_ps(b[k], hi[k]);
  }
  // Cell (r0 + 1, c0 + 1) of the padded block, orientations o0 and o0 + 1
  // modulo 8; lanes that are not samples point at the scratch bins.
  const __m128i r0 = _mm_cvttps_epi32(_mm_and_ps(r0f, inside));
  const __m128i c0 = _mm_cvttps_epi32(_mm_and_ps(c0f, inside));
  const __m128i o0 = _mm_cvttps_epi32(_mm_and_ps(o0f, inside));
  const __m128i ione = _mm_set1_epi32(1), seven = _mm_set1_epi32(7);
  const __m128i cell = _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(r0, ione), _mm_set1_epi32(48)),
                                     _mm_slli_epi32(_mm_add_epi32(c0, ione), 3));
  const __m128i away =
      _mm_andnot_si128(_mm_castps_si128(inside), _mm_setr_epi32(kScratch, kScratch + 64, kScratch + 128, kScratch + 192));
  const __m128i base = _mm_or_si128(_mm_and_si128(cell, _mm_castps_si128(inside)), away);
  const __m128i at0 = _mm_add_epi32(base, _mm_and_si128(o0, seven));
  const __m128i at1 = _mm_add_epi32(base, _mm_and_si128(_mm_add_epi32(o0, ione), seven));
  // The lanes leave their registers by shuffles, not through memory: a
  // scalar load from a just-stored vector stalls.
  addLane<0>(padded, at0, at1, lo, hi);
  addLane<1>(padded, at0, at1, lo, hi);
  addLane<2>(padded, at0, at1, lo, hi);
  addLane<3>(padded, at0, at1, lo, hi);
}

void expInPlaceSse(float* v, int32_t n) {
  for (int32_t i = 0; i < n; i += 4) _mm_storeu_ps(v + i, expLanes(_mm_loadu_ps(v + i)));
}

__attribute__((target("avx2"))) void expInPlaceAvx2(float* v, int32_t n) {
  for (int32_t i = 0; i < n; i += 8) _mm256_storeu_ps(v + i, expLanes(_mm256_loadu_ps(v + i)));
}

// The AVX2 spread adds a whole cell row of eight orientations per vector:
// the sample's two contributions at o0 and o0 + 1 (mod 8) and +0 elsewhere.
// Bins are never -0 (they start at +0 and every contribution is >= +0 or
// NaN), so adding +0 leaves them unchanged. For an orientation o and the
// pair's 64-bit slot q of the unpacked vector, index[q][o] moves the pair
// to o and o + 1 and mask[o] keeps only those two.
struct SpreadTables {
  alignas(32) int32_t index[4][8][8];
  alignas(32) int32_t mask[8][8];
  SpreadTables() {
    for (int32_t o = 0; o < 8; ++o) {
      for (int32_t i = 0; i < 8; ++i) {
        const int32_t from = (i - o) & 7;
        mask[o][i] = from < 2 ? -1 : 0;
        for (int32_t q = 0; q < 4; ++q) index[q][o][i] = 2 * q + (from & 1);
      }
    }
  }
};

const SpreadTables& spreadTables() {
  static const SpreadTables tables;
  return tables;
}

// Lane K's additions. Its (lo, hi) pairs sit in 64-bit slot q of the
// unpacked vectors `pairs`; key is 8 x its cell's first bin + o0 mod 8.
template <int K>
__attribute__((target("avx2"), always_inline)) inline void addLaneAvx2(float* padded, const SpreadTables& t,
                                                                       __m256i keys, const __m256* pairs) {
  constexpr int32_t q = (K & 1) | ((K & 4) >> 1);
  const int32_t key = _mm256_extract_epi32(keys, K);
  const int32_t o = key & 7;
  float* cell = padded + (key >> 3);
  const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.index[q][o]));
  const __m256 mask = _mm256_load_ps(reinterpret_cast<const float*>(t.mask[o]));
  constexpr int32_t offsets[4] = {0, 8, 48, 56};
#pragma GCC unroll 4
  for (int32_t j = 0; j < 4; ++j) {
    const __m256 v = _mm256_and_ps(_mm256_permutevar8x32_ps(pairs[j], index), mask);
    _mm256_storeu_ps(cell + offsets[j], _mm256_add_ps(_mm256_loadu_ps(cell + offsets[j]), v));
  }
}

// Eight samples of a row in AVX2 lanes: the same operations as spreadFour.
__attribute__((target("avx2"))) void spreadEight(const DescriptorRow& row, int32_t first, const float* weights,
                                                 float* padded) {
  const int32_t count = row.count - first;
  const float* angles = row.angles + first;
  const float* magnitudes = row.magnitudes + first;
  const __m256 xr = _mm256_sub_ps(_mm256_loadu_ps(row.rotatedCos + first), _mm256_set1_ps(row.dySin));
  const __m256 yr = _mm256_add_ps(_mm256_set1_ps(row.dyCos), _mm256_loadu_ps(row.rotatedSin + first));
  const __m256 cb = _mm256_add_ps(xr, _mm256_set1_ps(1.5f)), rb = _mm256_add_ps(yr, _mm256_set1_ps(1.5f));
  const __m256 low = _mm256_set1_ps(-1.0f), high = _mm256_set1_ps(4.0f);
  const __m256 inGrid =
      _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(cb, low, _CMP_GT_OQ), _mm256_cmp_ps(cb, high, _CMP_LT_OQ)),
                    _mm256_and_ps(_mm256_cmp_ps(rb, low, _CMP_GT_OQ), _mm256_cmp_ps(rb, high, _CMP_LT_OQ)));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 inside = _mm256_and_ps(inGrid, _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane)));
  __m256 d = _mm256_sub_ps(_mm256_loadu_ps(angles), _mm256_set1_ps(row.theta));
  const __m256 absD = _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
  inside = _mm256_and_ps(inside, _mm256_cmp_ps(absD, _mm256_set1_ps(3.4028235e38f), _CMP_LE_OQ));
  d = _mm256_and_ps(d, inside);
  const __m256 zero = _mm256_setzero_ps(), turn = _mm256_set1_ps(kTwoPi);
  __m256 below = _mm256_cmp_ps(d, zero, _CMP_LT_OQ);
  do {
    d = _mm256_blendv_ps(d, _mm256_add_ps(d, turn), below);
    below = _mm256_cmp_ps(d, zero, _CMP_LT_OQ);
  } while (_mm256_movemask_ps(below));
  __m256 above = _mm256_cmp_ps(d, turn, _CMP_GE_OQ);
  do {
    d = _mm256_blendv_ps(d, _mm256_sub_ps(d, turn), above);
    above = _mm256_cmp_ps(d, turn, _CMP_GE_OQ);
  } while (_mm256_movemask_ps(above));
  const __m256 ob = _mm256_mul_ps(d, _mm256_set1_ps(1.2732395f));
  const __m256 m = _mm256_and_ps(_mm256_mul_ps(_mm256_loadu_ps(weights), _mm256_loadu_ps(magnitudes)), inside);
  const __m256 r0f = _mm256_floor_ps(rb), c0f = _mm256_floor_ps(cb), o0f = _mm256_floor_ps(ob);
  const __m256 fr = _mm256_sub_ps(rb, r0f), fc = _mm256_sub_ps(cb, c0f), fo = _mm256_sub_ps(ob, o0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 a0 = _mm256_mul_ps(_mm256_sub_ps(one, fr), m), a1 = _mm256_mul_ps(fr, m);
  const __m256 b[4] = {_mm256_mul_ps(_mm256_sub_ps(one, fc), a0), _mm256_mul_ps(fc, a0),
                       _mm256_mul_ps(_mm256_sub_ps(one, fc), a1), _mm256_mul_ps(fc, a1)};
  __m256 pairsLow[4], pairsHigh[4];
#pragma GCC unroll 4
  for (int32_t k = 0; k < 4; ++k) {
    const __m256 hi = _mm256_mul_ps(fo, b[k]);
    const __m256 lo = _mm256_sub_ps(b[k], hi);
    pairsLow[k] = _mm256_unpacklo_ps(lo, hi);   // lanes 0 1 | 4 5
    pairsHigh[k] = _mm256_unpackhi_ps(lo, hi);  // lanes 2 3 | 6 7
  }
  const __m256i r0 = _mm256_cvttps_epi32(_mm256_and_ps(r0f, inside));
  const __m256i c0 = _mm256_cvttps_epi32(_mm256_and_ps(c0f, inside));
  const __m256i o0 = _mm256_cvttps_epi32(_mm256_and_ps(o0f, inside));
  const __m256i ione = _mm256_set1_epi32(1);
  const __m256i cell = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(r0, ione), _mm256_set1_epi32(48)),
                                        _mm256_slli_epi32(_mm256_add_epi32(c0, ione), 3));
  const __m256i away = _mm256_andnot_si256(
      _mm256_castps_si256(inside), _mm256_add_epi32(_mm256_set1_epi32(kScratch), _mm256_slli_epi32(lane, 6)));
  const __m256i base = _mm256_or_si256(_mm256_and_si256(cell, _mm256_castps_si256(inside)), away);
  const __m256i keys =
      _mm256_or_si256(_mm256_slli_epi32(base, 3), _mm256_and_si256(o0, _mm256_set1_epi32(7)));
  const SpreadTables& t = spreadTables();
  addLaneAvx2<0>(padded, t, keys, pairsLow);
  addLaneAvx2<1>(padded, t, keys, pairsLow);
  addLaneAvx2<2>(padded, t, keys, pairsHigh);
  addLaneAvx2<3>(padded, t, keys, pairsHigh);
  addLaneAvx2<4>(padded, t, keys, pairsLow);
  addLaneAvx2<5>(padded, t, keys, pairsLow);
  addLaneAvx2<6>(padded, t, keys, pairsHigh);
  addLaneAvx2<7>(padded, t, keys, pairsHigh);
}

}  // namespace

bool DescriptorExtractor::ensureWindowTables(int32_t R) {
  if (rotationCapacity >= 2 * R + 1) return true;
  auto release = [this] {
    freeCountedBlock(rotatedCos);
    freeCountedBlock(rotatedSin);
    freeCountedBlock(windowRows_);
    freeCountedBlock(windowWeights_);
    rotatedCos = rotatedSin = windowWeights_ = nullptr;
    windowRows_ = nullptr;
    rotationCapacity = 0;
    windowWeightCapacity_ = 0;
  };
  release();
  const uint64_t side = static_cast<uint64_t>(2 * R + 1);
  // A row's lanes run up to kLanePad entries past its last dx; the weights
  // hold whole rows of lanes, at least kWeightChunk of them.
  const uint64_t weights = std::max<uint64_t>(kWeightChunk, side + kLanePad);
  rotatedCos = allocZeroedArray<float>(side + kLanePad);
  rotatedSin = allocZeroedArray<float>(side + kLanePad);
  windowRows_ = allocZeroedArray<WindowRow>(side);
  windowWeights_ = allocZeroedArray<float>(weights + 8);
  if (!rotatedCos || !rotatedSin || !windowRows_ || !windowWeights_) {
    release();
    return false;
  }
  rotationCapacity = 2 * R + 1;
  windowWeightCapacity_ = static_cast<int32_t>(weights);
  return true;
}

int32_t DescriptorExtractor::accumulateDescriptor(int32_t x, int32_t y, int32_t level, float theta,
                                                  float size) {
  const float cosT = platform::crtSinCosf(theta, 1);
  const float sinT = platform::crtSinCosf(theta, 0);
  const float hw = 3.0f * size;
  const int32_t R = static_cast<int32_t>(((hw * 1.4142135f) * 5.0f) * 0.5f + 0.5f);
  std::memset(rawDescriptor, 0, sizeof(float) * kDim);
  if (!ensureWindowTables(R)) return -1;
  const float cosOverHw = cosT / hw;
  const float sinOverHw = sinT / hw;
  for (int32_t k = -R; k <= R + kLanePad; ++k) {
    rotatedCos[k + R] = static_cast<float>(k) * cosOverHw;
    rotatedSin[k + R] = static_cast<float>(k) * sinOverHw;
  }

  const FloatPlaneImage& angles = gradientAngles[level];
  const FloatPlaneImage& magnitudes = gradientMagnitudes[level];
  const int32_t w = static_cast<int32_t>(angles.width), h = static_cast<int32_t>(angles.height);
  const Window wx = clipWindow(x, R, w), wy = clipWindow(y, R, h);
  // The rotated grid crosses each row in one run of dx; the run is found in
  // double and rounded outwards, and the exact float test still decides
  // every sample, so only samples that test outside are skipped.
  int32_t rowCount = 0;
  for (int32_t dy = wy.lo; dy <= wy.hi; ++dy) {
    int32_t dxLo = wx.lo, dxHi = wx.hi;
    narrowToGrid(static_cast<double>(cosOverHw), static_cast<double>(sinOverHw), static_cast<double>(dy), &dxLo,
                 &dxHi);
    if (dxLo <= dxHi) windowRows_[rowCount++] = {dy, dxLo, dxHi - dxLo + 1};
  }
  auto rowAt = [&](const WindowRow& r) {
    const float fdy = static_cast<float>(r.dy);
    const size_t at = static_cast<size_t>(y + r.dy) * static_cast<size_t>(w) + static_cast<size_t>(x + r.dxLo);
    return DescriptorRow{rotatedCos + r.dxLo + R, rotatedSin + r.dxLo + R, angles.data + at, magnitudes.data + at,
                         r.count, fdy * sinOverHw, fdy * cosOverHw, theta};
  };
  // Each row's lanes are whole groups of four; an AVX2 group of eight
  // starts only where at least five samples remain, so it stays inside them.
  auto lanesOf = [](const WindowRow& r) { return (r.count + 3) & ~3; };

  float* padded = spreadBins_;
  std::memset(padded, 0, sizeof(float) * kPaddedBins);
  const bool avx2 = platform::cpuHasAvx2();
  // Rows go in chunks whose lanes fit the weight buffer: first every exp
  // argument of the chunk, then the exps in one pass (independent lanes, so
  // their long evaluation overlaps), then the spread row by row.
  for (int32_t next = 0; next < rowCount;) {
    const int32_t begin = next;
    int32_t lanes = 0;
    while (next < rowCount && lanes + lanesOf(windowRows_[next]) <= windowWeightCapacity_) {
      const DescriptorRow row = rowAt(windowRows_[next]);
      // The gradient planes are larger than the caches; their rows are
      // fetched now, while the exps run, for the spread below.
      for (int32_t at = 0; at < row.count + 15; at += 16) {
        const int32_t k = std::min(at, row.count - 1);
        _mm_prefetch(reinterpret_cast<const char*>(row.angles + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(row.magnitudes + k), _MM_HINT_T0);
      }
      for (int32_t first = 0; first < row.count; first += 4) {
        _mm_storeu_ps(windowWeights_ + lanes + first, expArguments(gridLanes(row, first)));
      }
      lanes += lanesOf(windowRows_[next++]);
    }
    if (avx2) {
      // Whole groups of eight: the lanes past the chunk hold a zero argument.
      if (lanes & 7) _mm_storeu_ps(windowWeights_ + lanes, _mm_setzero_ps());
      expInPlaceAvx2(windowWeights_, lanes);
    } else {
      expInPlaceSse(windowWeights_, lanes);
    }
    const float* weights = windowWeights_;
    for (int32_t i = begin; i < next; ++i) {
      const DescriptorRow row = rowAt(windowRows_[i]);
      if (avx2) {
        // Eight lanes at a time, the last four or fewer samples in four.
        int32_t first = 0;
        for (; row.count - first > 4; first += 8) spreadEight(row, first, weights + first, padded);
        if (first < row.count) spreadFour(row, first, weights + first, padded);
      } else {
        for (int32_t first = 0; first < row.count; first += 4) spreadFour(row, first, weights + first, padded);
      }
      weights += lanesOf(windowRows_[i]);
    }
  }
  for (int32_t r = 0; r < 4; ++r) {
    std::memcpy(rawDescriptor + r * 32, padded + (r + 1) * 48 + 8, 32 * sizeof(float));
  }
  return R;
}

namespace {

// Sequential sums: the order is part of the result.
float sumInOrder(const float* v) {
  float s = 0.0f;
  for (int32_t i = 0; i < kDim; ++i) s += v[i];
  return s;
}

float sumOfSquaresInOrder(const float* v) {
  float s = 0.0f;
  for (int32_t i = 0; i < kDim; ++i) s += v[i] * v[i];
  return s;
}

// The scaling loop vectorises (32 floats per step); the sums above cannot.
void scaleBy(float* v, float factor) {
  for (int32_t i = 0; i < kDim; ++i) v[i] *= factor;
}

}  // namespace

void DescriptorExtractor::normalizeL1() {
  const float sum = sumInOrder(normalizedDescriptor);
  // A window without gradient has no direction to normalise: it stays zero
  // instead of turning into NaNs.
  if (sum == 0.0f) return;
  scaleBy(normalizedDescriptor, 1.0f / sum);
}

void DescriptorExtractor::normalizeL2() {
  const float sq = sumOfSquaresInOrder(normalizedDescriptor);
  if (sq == 0.0f) return;
  scaleBy(normalizedDescriptor, 1.0f / std::sqrt(sq));
}

void DescriptorExtractor::normalize(uint8_t l1) {
  std::memcpy(normalizedDescriptor, rawDescriptor, sizeof(float) * kDim);
  if (l1) {
    normalizeL1();
  } else {
    normalizeL2();
  }
  // A select rather than a branch, so the loop vectorises (NaN stays NaN).
  for (int32_t i = 0; i < kDim; ++i) {
    normalizedDescriptor[i] = normalizedDescriptor[i] > 0.2f ? 0.2f : normalizedDescriptor[i];
  }
  if (l1) {
    normalizeL1();
    for (int32_t i = 0; i < kDim; ++i) normalizedDescriptor[i] = std::sqrt(normalizedDescriptor[i]);
  } else {
    normalizeL2();
  }
}

bool DescriptorExtractor::computeDescriptors(uint8_t l1) {
  featureCount = 0;
  if (!valid_) return false;
  for (int32_t i = 0; i < orientedCount; ++i) {
    const KeypointRecord& r = oriented[i];
    const int32_t R = accumulateDescriptor(r.levelX, r.levelY, r.level, r.orientation,
                                           r.levelSigma);
    if (R < 0) return false;
    FeatureRecord& f = features[i];
    f.windowRadius = static_cast<float>(R);
    normalize(l1);
    f.setDescriptor(normalizedDescriptor, descriptorDim);
    f.keypoint.m_srcX = r.x;
    f.keypoint.m_srcY = r.y;
    f.keypoint.m_scl = r.scale;
    f.keypoint.m_ori = r.orientation;
  }
  featureCount = orientedCount;
  return true;
}

void DescriptorExtractor::computeCenterPolar(int32_t width, int32_t height) {
  for (int32_t i = 0; i < featureCount; ++i) {
    Keypoint& k = features[i].keypoint;
    const float dx = static_cast<float>(width) * 0.5f - k.m_srcX;
    const float dy = static_cast<float>(height) * 0.5f - k.m_srcY;
    k.m_center_ori = std::atan2(-dy, dx);
    k.m_center_offset = std::sqrt(dx * dx + dy * dy);
  }
}

bool DescriptorExtractor::extract(const KeypointRecord* keypoints, int32_t n,
                                  const PlanarImage* pyramid, int32_t levelCount, int32_t width,
                                  int32_t height, uint8_t l1) {
  featureCount = 0;
  orientedCount = 0;
  if (!valid_ || !computeGradients(pyramid, levelCount)) return false;
  if (!assignOrientations(keypoints, n) || !computeDescriptors(l1)) return false;
  computeCenterPolar(width, height);
  return true;
}

bool DescriptorExtractor::extractFloatGradients(const KeypointRecord* keypoints, int32_t n,
                                                const FloatPlaneImage* pyramid,
                                                int32_t levelCount, int32_t width, int32_t height,
                                                uint8_t l1) {
  featureCount = 0;
  orientedCount = 0;
  if (!valid_ || !computeFloatGradients(pyramid, levelCount)) return false;
  if (!assignOrientations(keypoints, n) || !computeDescriptors(l1)) return false;
  computeCenterPolar(width, height);
  return true;
}

}  // namespace vizar
