#include "vizar/features/descriptor_extractor.h"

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
    freeCountedBlock(rotatedCos);
    freeCountedBlock(rotatedSin);
    rotationCapacity = 0;
    rotatedCos = allocZeroedArray<float>(static_cast<uint64_t>(2 * R + 1));
    rotatedSin = allocZeroedArray<float>(static_cast<uint64_t>(2 * R + 1));
    if (!rotatedCos || !rotatedSin) {
      freeCountedBlock(rotatedCos);
      freeCountedBlock(rotatedSin);
      rotatedCos = rotatedSin = nullptr;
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
    for (int32_t dx = dxLo; dx <= dxHi; ++dx) {
      const float xr = rotatedCos[dx + R] - fdy * sinOverHw;
      const float yr = fdy * cosOverHw + rotatedSin[dx + R];
      const float cb = xr + 1.5f;
      const float rb = yr + 1.5f;
      if (!(cb > -1.0f && cb < 4.0f && rb > -1.0f && rb < 4.0f)) continue;
      float d = angleRow[x + dx] - theta;
      if (!std::isfinite(d)) continue;
      while (d < 0.0f) d += kTwoPi;
      while (d >= kTwoPi) d -= kTwoPi;
      const float ob = d * 1.2732395f;
      const float m = std::exp((xr * xr + yr * yr) * -0.125f) * magRow[x + dx];

      const float r0f = std::floor(rb), c0f = std::floor(cb), o0f = std::floor(ob);
      const int32_t r0 = static_cast<int32_t>(r0f), c0 = static_cast<int32_t>(c0f);
      const int32_t o0 = static_cast<int32_t>(o0f);
      const float fr = rb - r0f, fc = cb - c0f, fo = ob - o0f;
      const int32_t oa = o0 & 7, ob1 = (o0 + 1) & 7;
      // Rows and columns -1 and 4 land in the padding and are dropped.
      float* cell = padded + (r0 + 1) * 48 + (c0 + 1) * 8;
      const float a0 = (1.0f - fr) * m, a1 = fr * m;
      const float b00 = (1.0f - fc) * a0, b01 = fc * a0;
      const float b10 = (1.0f - fc) * a1, b11 = fc * a1;
      cell[oa] += b00 - fo * b00;
      cell[ob1] += fo * b00;
      cell[8 + oa] += b01 - fo * b01;
      cell[8 + ob1] += fo * b01;
      cell[48 + oa] += b10 - fo * b10;
      cell[48 + ob1] += fo * b10;
      cell[56 + oa] += b11 - fo * b11;
      cell[56 + ob1] += fo * b11;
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
