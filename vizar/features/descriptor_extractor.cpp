#include "vizar/features/descriptor_extractor.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/crt_math.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/counted_objects.h"
#include "vizar/features/gradient_kernels.h"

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
// of the positions the exact test computes (a few 1e-6), and the run by one
// pixel on each side.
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
  const double first = std::floor(from) - 1.0, last = std::ceil(to) + 1.0;
  if (first > static_cast<double>(*lo)) *lo = static_cast<int32_t>(first);
  if (last < static_cast<double>(*hi)) *hi = static_cast<int32_t>(last);
}

// Four consecutive samples of a descriptor row: rotated positions, the
// angle relative to the keypoint (not yet wrapped), and which lanes
// lie inside the grid with a finite angle and at most `last` past the
// first. Each lane does the scalar sample's float operations in order.
struct RowLanes {
  __m128 xr, yr, d, inside;
  int lanes;
};

inline __attribute__((always_inline)) RowLanes rowLanes(const float* rotatedCos, const float* rotatedSin, const float* angles, float dySin, float dyCos,
                  float theta, int32_t last) {
  RowLanes l;
  l.xr = _mm_sub_ps(_mm_loadu_ps(rotatedCos), _mm_set1_ps(dySin));
  l.yr = _mm_add_ps(_mm_set1_ps(dyCos), _mm_loadu_ps(rotatedSin));
  const __m128 cb = _mm_add_ps(l.xr, _mm_set1_ps(1.5f)), rb = _mm_add_ps(l.yr, _mm_set1_ps(1.5f));
  const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(4.0f);
  __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(cb, low), _mm_cmplt_ps(cb, high)),
                             _mm_and_ps(_mm_cmpgt_ps(rb, low), _mm_cmplt_ps(rb, high)));
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
  inside = _mm_and_ps(inside, _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(last + 1), lane)));
  __m128 d = _mm_sub_ps(_mm_loadu_ps(angles), _mm_set1_ps(theta));
  const __m128 magnitude = _mm_and_ps(d, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  inside = _mm_and_ps(inside, _mm_cmple_ps(magnitude, _mm_set1_ps(3.4028235e38f)));
  // Outside lanes take d = 0 so that the turns end.
  l.d = _mm_and_ps(d, inside);
  l.inside = inside;
  l.lanes = _mm_movemask_ps(inside);
  return l;
}

// The scalar loops' turns, lane by lane: add 2 pi while below 0, then take
// it off while at or above 2 pi.
inline __m128 wrapTurns(__m128 d) {
  const __m128 zero = _mm_setzero_ps(), turn = _mm_set1_ps(kTwoPi);
  for (__m128 below = _mm_cmplt_ps(d, zero); _mm_movemask_ps(below); below = _mm_cmplt_ps(d, zero)) {
    d = _mm_blendv_ps(d, _mm_add_ps(d, turn), below);
  }
  for (__m128 above = _mm_cmpge_ps(d, turn); _mm_movemask_ps(above); above = _mm_cmpge_ps(d, turn)) {
    d = _mm_blendv_ps(d, _mm_sub_ps(d, turn), above);
  }
  return d;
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
  freeCountedBlock(rowArguments_);
  freeCountedBlock(rowWeights_);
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
  float previous[kBins];
  std::memcpy(previous, histogram, sizeof previous);
  for (int32_t k = 0; k < kBins; ++k) {
    const float left = previous[(k + kBins - 1) % kBins];
    const float right = previous[(k + 1) % kBins];
    histogram[k] = (0.5f * previous[k] + 0.25f * left) + 0.25f * right;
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

int32_t DescriptorExtractor::accumulateDescriptor(int32_t x, int32_t y, int32_t level, float theta,
                                                  float size) {
  const float cosT = platform::crtSinCosf(theta, 1);
  const float sinT = platform::crtSinCosf(theta, 0);
  const float hw = 3.0f * size;
  const int32_t R = static_cast<int32_t>(((hw * 1.4142135f) * 5.0f) * 0.5f + 0.5f);
  std::memset(rawDescriptor, 0, sizeof(float) * kDim);
  if (rotationCapacity < 2 * R + 1) {
    auto release = [this] {
      freeCountedBlock(rotatedCos);
      freeCountedBlock(rotatedSin);
      freeCountedBlock(rowArguments_);
      freeCountedBlock(rowWeights_);
      rotatedCos = rotatedSin = rowArguments_ = rowWeights_ = nullptr;
    };
    release();
    rotationCapacity = 0;
    // Three more than the window: the last group of four reads past it.
    const uint64_t n = static_cast<uint64_t>(2 * R + 4);
    rotatedCos = allocZeroedArray<float>(n);
    rotatedSin = allocZeroedArray<float>(n);
    rowArguments_ = allocZeroedArray<float>(n);
    rowWeights_ = allocZeroedArray<float>(n);
    if (!rotatedCos || !rotatedSin || !rowArguments_ || !rowWeights_) {
      release();
      return -1;
    }
    rotationCapacity = 2 * R + 1;
  }
  const float cosOverHw = cosT / hw;
  const float sinOverHw = sinT / hw;
  for (int32_t k = -R; k <= R; ++k) {
    rotatedCos[k + R] = static_cast<float>(k) * cosOverHw;
    rotatedSin[k + R] = static_cast<float>(k) * sinOverHw;
  }

  // The 4 x 4 x 8 bins inside a border of one bin row and column on each
  // side, so the trilinear spread needs no range tests: every bin still
  // receives its contributions in sample order.
  float padded[6 * 6 * 8] = {};
  const FloatPlaneImage& angles = gradientAngles[level];
  const FloatPlaneImage& magnitudes = gradientMagnitudes[level];
  const int32_t w = static_cast<int32_t>(angles.width), h = static_cast<int32_t>(angles.height);
  const Window wx = clipWindow(x, R, w), wy = clipWindow(y, R, h);
  for (int32_t dy = wy.lo; dy <= wy.hi; ++dy) {
    const float fdy = static_cast<float>(dy);
    const size_t rowAt = static_cast<size_t>(y + dy) * static_cast<size_t>(w);
    const float* angleRow = angles.data + rowAt;
    const float* magRow = magnitudes.data + rowAt;
    // The rotated grid crosses this row in one run of dx; the run is found
    // in double with a pixel of margin, and the exact float test below still
    // decides every sample, so only samples that test outside are skipped.
    int32_t dxLo = wx.lo, dxHi = wx.hi;
    narrowToGrid(static_cast<double>(cosOverHw), static_cast<double>(sinOverHw), static_cast<double>(dy), &dxLo,
                 &dxHi);
    // Four samples at a time: each lane runs the scalar sample's float
    // operations in the same order (SSE4.1 is the baseline). The row is
    // walked twice: first the exp arguments (the expf calls then run alone
    // in their loop, nothing live across them), then the spread, whose
    // lanes inside the grid are added one after another in dx order.
    const int32_t groups = dxLo <= dxHi ? (dxHi - dxLo) / 4 + 1 : 0;
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t dx = dxLo + 4 * g;
      const RowLanes l = rowLanes(rotatedCos + dx + R, rotatedSin + dx + R, angleRow + x + dx, fdy * sinOverHw,
                                  fdy * cosOverHw, theta, dxHi - dx);
      _mm_storeu_ps(rowArguments_ + 4 * g,
                    _mm_mul_ps(_mm_add_ps(_mm_mul_ps(l.xr, l.xr), _mm_mul_ps(l.yr, l.yr)), _mm_set1_ps(-0.125f)));
      for (int lanes = l.lanes; lanes != 0; lanes &= lanes - 1) {
        const int32_t at = 4 * g + __builtin_ctz(static_cast<unsigned>(lanes));
        rowWeights_[at] = std::exp(rowArguments_[at]);
      }
    }
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t dx = dxLo + 4 * g;
      const RowLanes l = rowLanes(rotatedCos + dx + R, rotatedSin + dx + R, angleRow + x + dx, fdy * sinOverHw,
                                  fdy * cosOverHw, theta, dxHi - dx);
      if (l.lanes == 0) continue;
      const __m128 vOne = _mm_set1_ps(1.0f);
      const __m128 cb = _mm_add_ps(l.xr, _mm_set1_ps(1.5f)), rb = _mm_add_ps(l.yr, _mm_set1_ps(1.5f));
      const __m128 ob = _mm_mul_ps(wrapTurns(l.d), _mm_set1_ps(1.2732395f));
      // An outside lane's weight was not computed: it is masked to 0.
      const __m128 e = _mm_and_ps(_mm_loadu_ps(rowWeights_ + 4 * g), l.inside);
      const __m128 m = _mm_mul_ps(e, _mm_loadu_ps(magRow + x + dx));
      const __m128 r0f = _mm_floor_ps(rb), c0f = _mm_floor_ps(cb), o0f = _mm_floor_ps(ob);
      const __m128 fr = _mm_sub_ps(rb, r0f), fc = _mm_sub_ps(cb, c0f), fo = _mm_sub_ps(ob, o0f);
      const __m128 a0 = _mm_mul_ps(_mm_sub_ps(vOne, fr), m), a1 = _mm_mul_ps(fr, m);
      const __m128 bs[4] = {_mm_mul_ps(_mm_sub_ps(vOne, fc), a0), _mm_mul_ps(fc, a0),
                            _mm_mul_ps(_mm_sub_ps(vOne, fc), a1), _mm_mul_ps(fc, a1)};
      alignas(16) float lo[4][4], hi[4][4];
      for (int32_t k = 0; k < 4; ++k) {
        const __m128 up = _mm_mul_ps(fo, bs[k]);
        _mm_store_ps(hi[k], up);
        _mm_store_ps(lo[k], _mm_sub_ps(bs[k], up));
      }
      // Bin indices into the padded block: cell (r0 + 1, c0 + 1), orientations
      // o0 and o0 + 1 modulo 8. Outside lanes are zeroed first and not read.
      const __m128i r0 = _mm_cvttps_epi32(_mm_and_ps(r0f, l.inside));
      const __m128i c0 = _mm_cvttps_epi32(_mm_and_ps(c0f, l.inside));
      const __m128i o0 = _mm_cvttps_epi32(_mm_and_ps(o0f, l.inside));
      const __m128i one = _mm_set1_epi32(1), seven = _mm_set1_epi32(7);
      const __m128i cell = _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(r0, one), _mm_set1_epi32(48)),
                                         _mm_slli_epi32(_mm_add_epi32(c0, one), 3));
      alignas(16) int32_t first[4], second[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(first), _mm_add_epi32(cell, _mm_and_si128(o0, seven)));
      _mm_store_si128(reinterpret_cast<__m128i*>(second),
                      _mm_add_epi32(cell, _mm_and_si128(_mm_add_epi32(o0, one), seven)));
      for (int lanes = l.lanes; lanes != 0; lanes &= lanes - 1) {
        const int32_t k = __builtin_ctz(static_cast<unsigned>(lanes));
        // Rows and columns -1 and 4 land in the padding and are dropped.
        float* a = padded + first[k];
        float* b = padded + second[k];
        a[0] += lo[0][k];
        b[0] += hi[0][k];
        a[8] += lo[1][k];
        b[8] += hi[1][k];
        a[48] += lo[2][k];
        b[48] += hi[2][k];
        a[56] += lo[3][k];
        b[56] += hi[3][k];
      }
    }
  }
  for (int32_t row = 0; row < 4; ++row) {
    std::memcpy(rawDescriptor + row * 32, padded + (row + 1) * 48 + 8, 32 * sizeof(float));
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
  for (int32_t i = 0; i < kDim; ++i) {
    if (normalizedDescriptor[i] > 0.2f) normalizedDescriptor[i] = 0.2f;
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
