/*
 * Turns the gradients around a pixel into a histogram of 2 x 2 cells with 8 orientations each.
 * Setup derives the radii and buffers from one scale, and two tables supply gradient length and
 * angle. The main path stores the gradients of a square window, finds their dominant direction,
 * sums them into cells turned by that direction and normalises the result. A second entry point
 * reuses the stored window with a given direction, so it belongs after the main one. The upright
 * one reads the image afresh and leaves its raw sums in the bins.
 */
#include "vizar/features/gradient_histogram_descriptor.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/crt_math.h"
#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kThreeHalvesPi = 4.712389f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kHistogramBinsPerRadian = 5.729578f;  // 36 / 2 pi
constexpr float kClamp = 0.2f;
// Largest window half-size: the window buffers stay small and every radius
// fits comfortably in the integer arithmetic of the border checks.
constexpr double kMaxDescriptorRadius = 127.0;
// Largest |theta| whose reduction into one turn by whole turns is short.
constexpr float kMaxTheta = 1024.0f;

float sumOf(const float* v, int32_t n) {
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) s += v[i];
  return s;
}

float sumOfSquares(const float* v, int32_t n) {
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

void scale(float* v, int32_t n, float by) {
  for (int32_t i = 0; i < n; ++i) v[i] *= by;
}

}  // namespace

void normalizeL1InPlace(float* v, int32_t n) {
  if (!v || n <= 0) return;
  const float s = sumOf(v, n);
  if (s == 0.0f) return;
  scale(v, n, 1.0f / s);
}

void normalizeL2InPlace(float* v, int32_t n) {
  if (!v || n <= 0) return;
  const float s = sumOfSquares(v, n);
  if (s == 0.0f) return;
  scale(v, n, 1.0f / std::sqrt(s));
}

GradientHistogramDescriptor::GradientHistogramDescriptor() {
  setup(1.6f);
  for (int32_t a = 0; a < 256; ++a) {
    for (int32_t b = 0; b < 256; ++b) {
      // Row a is |dy| and column b is |dx|, so the stored angles lie in [0, pi/2]; tableGradient
      // restores the quadrant from the signs.
      magnitudeTable[a * 256 + b] = std::sqrt(static_cast<float>(a * a + b * b));
      angleTable[a * 256 + b] = std::atan2(static_cast<float>(a), static_cast<float>(b));
    }
  }
}

GradientHistogramDescriptor::~GradientHistogramDescriptor() { releaseBuffers(); }

void GradientHistogramDescriptor::releaseBuffers() {
  freeCountedBlock(binCoordinates);
  freeCountedBlock(windowMagnitudes);
  freeCountedBlock(windowAngles);
  binCoordinates = windowMagnitudes = windowAngles = nullptr;
}

void GradientHistogramDescriptor::setup(float s) {
  releaseBuffers();
  sigma = s;
  binWidth = 3.0f * s;
  orientationBinScale = 1.2732395f;
  rowStride = 16;
  binOffset = 0.5f;
  // Two cells plus half a cell of blending on each side reach 1.5 bin widths from the centre, and
  // sqrt 2 covers the corners at any rotation. For s = 1.6 the bin width is 4.8 and r = 10.68,
  // giving radius 10 and a 21 x 21 window; o = 8.18 gives orientation radius 8.
  const double r = (static_cast<double>(3.0f * s * 1.4142135f) * 3.0) * 0.5 + 0.5;
  const double o = static_cast<double>(3.0f * s * s + 0.5f);
  // The negated comparisons also refuse NaN. The buffers are already released here, so later
  // describe calls return false.
  if (!(s > 0.0f) || !std::isfinite(s) || !(r <= kMaxDescriptorRadius + 1.0)) {
    descriptorRadius = orientationRadius = maxRadius = 0;
    return;
  }
  descriptorRadius = static_cast<int32_t>(r);
  orientationRadius = static_cast<int32_t>(o);
  maxRadius = descriptorRadius > orientationRadius ? descriptorRadius : orientationRadius;

  const int32_t R = descriptorRadius;
  const uint64_t side = static_cast<uint64_t>(2 * R + 1);
  binCoordinates = allocZeroedArray<float>(side);
  windowMagnitudes = allocZeroedArray<float>(side * side);
  windowAngles = allocZeroedArray<float>(side * side);
  if (!binCoordinates || !windowMagnitudes || !windowAngles) {
    releaseBuffers();
    return;
  }
  for (int32_t k = -R; k <= R; ++k) {
    // The patch centre maps to 0.5, halfway between cells 0 and 1; at scale 1.6 an offset of 4
    // gives 4 / 4.8 + 0.5 = 1.33.
    binCoordinates[k + R] = static_cast<float>(k) / binWidth + binOffset;
  }
}

namespace {

// The table gradient for differences known to lie in [-255, 255].
inline __attribute__((always_inline)) void tableGradient(const float* magnitudes,
                                                         const float* angles, int32_t dx,
                                                         int32_t dy, float* magnitude,
                                                         float* angle) {
  const int32_t ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
  *magnitude = magnitudes[ay * 256 + ax];
  // The second and fourth quadrants swap the table operands. dx = -3, dy = 4 gives length 5 and
  // pi/2 + atan(3/4) = 2.214, which equals atan2(4, -3).
  float a;
  if (dx >= 0 && dy >= 0) {
    a = angles[ay * 256 + ax];
  } else if (dx < 0 && dy >= 0) {
    a = kHalfPi + angles[ax * 256 + ay];
  } else if (dx < 0) {
    a = kPi + angles[ay * 256 + ax];
  } else {
    a = kThreeHalvesPi + angles[ax * 256 + ay];
  }
  if (a > kPi) a -= kTwoPi;
  *angle = a;
}

// Spreads m over the two rows, columns and orientations around (cb, rb, ob);
// rows and columns outside the 2 x 2 grid take nothing.
inline __attribute__((always_inline)) void spreadTrilinear(float* bins, int32_t rowStride, float cb,
                                                           float rb, float ob, float m) {
  // Adding 3 before the cast makes truncation act as floor for values above -3: -0.4 becomes 2.6,
  // then 2, then -1, with fraction 0.6. A plain cast would give 0 and a negative fraction.
  const int32_t c0 = static_cast<int32_t>(cb + 3.0f) - 3;
  const int32_t r0 = static_cast<int32_t>(rb + 3.0f) - 3;
  const int32_t o0 = static_cast<int32_t>(ob + 3.0f) - 3;
  const float fc = cb - static_cast<float>(c0);
  const float fr = rb - static_cast<float>(r0);
  const float fo = ob - static_cast<float>(o0);
  // Orientations are circular: bin 7 shares with bin 0, and a value of exactly 8 lands in bin 0.
  const int32_t oa = ((o0 % 8) + 8) % 8;
  const int32_t ob1 = (((o0 + 1) % 8) + 8) % 8;
  for (int32_t i = 0; i < 2; ++i) {
    const int32_t row = r0 + i;
    if (row < 0 || row > 1) continue;
    const float a = i == 0 ? (1.0f - fr) * m : fr * m;
    for (int32_t j = 0; j < 2; ++j) {
      const int32_t col = c0 + j;
      if (col < 0 || col > 1) continue;
      const float b = j == 0 ? (1.0f - fc) * a : fc * a;
      bins[row * rowStride + col * 8 + oa] += (1.0f - fo) * b;
      bins[row * rowStride + col * 8 + ob1] += fo * b;
    }
  }
}

}  // namespace

bool GradientHistogramDescriptor::gradientFromDifferences(int32_t dx, int32_t dy, float* magnitude,
                                                          float* angle) const {
  if (dx < -255 || dx > 255 || dy < -255 || dy > 255) return false;
  tableGradient(magnitudeTable, angleTable, dx, dy, magnitude, angle);
  return true;
}

void GradientHistogramDescriptor::gradientAt(const uint8_t* pixels, int32_t stride, int32_t x,
                                             int32_t y, float* magnitude, float* angle) const {
  const uint8_t* p = pixels + static_cast<ptrdiff_t>(y) * stride + x;
  tableGradient(magnitudeTable, angleTable, p[1] - p[-1], p[-stride] - p[stride], magnitude, angle);
}

void GradientHistogramDescriptor::smoothHistogram() {
  float prev[kHistogramBins];
  // Neighbours come from a copy, as histogram[k - 1] is already overwritten when bin k is
  // computed. The weights sum to 1, so the total is kept up to rounding.
  std::memcpy(prev, histogram, sizeof prev);
  for (int32_t k = 0; k < kHistogramBins; ++k) {
    const float l = prev[(k + kHistogramBins - 1) % kHistogramBins];
    const float r = prev[(k + 1) % kHistogramBins];
    histogram[k] = (0.5f * prev[k] + 0.25f * l) + 0.25f * r;
  }
}

// Refines the highest bin by the vertex of a parabola through it and its two neighbours: l = 2, c
// = 4, r = 3 give den = -3 and offset 0.17. On a tie the lowest bin wins.
float GradientHistogramDescriptor::peakOrientation() const {
  int32_t k = 0;
  for (int32_t i = 1; i < kHistogramBins; ++i) {
    if (histogram[i] > histogram[k]) k = i;
  }
  const float c = histogram[k];
  const float l = histogram[(k + kHistogramBins - 1) % kHistogramBins];
  const float r = histogram[(k + 1) % kHistogramBins];
  const float lr = l - r;
  const double den =
      (static_cast<double>(l) - 2.0 * static_cast<double>(c)) + static_cast<double>(r);
  // The three bins are equal exactly when den is 0 (c is the largest): the
  // parabola is flat, and the peak stays on the bin.
  const float offset =
      den == 0.0 ? 0.0f : static_cast<float>((0.5 * static_cast<double>(lr)) / den);
  float p = static_cast<float>(k) + offset;
  if (p < 0.0f) p += static_cast<float>(kHistogramBins);
  // Needed although the offset is at most half a bin: a tiny negative p plus 36 can round to 36.0.
  if (p >= static_cast<float>(kHistogramBins)) p -= static_cast<float>(kHistogramBins);
  return (p * kTwoPi) / 36.0f - kPi;
}

void GradientHistogramDescriptor::fillWindow(const uint8_t* pixels, int32_t stride, int32_t x,
                                             int32_t y) {
  const int32_t R = descriptorRadius;
  std::memset(histogram, 0, sizeof histogram);
  float* mag = windowMagnitudes;
  float* ang = windowAngles;
  for (int32_t dy = -R; dy <= R; ++dy) {
    for (int32_t dx = -R; dx <= R; ++dx, ++mag, ++ang) {
      const uint8_t* p = pixels + static_cast<ptrdiff_t>(y + dy) * stride + (x + dx);
      tableGradient(magnitudeTable, angleTable, p[1] - p[-1], p[-stride] - p[stride], mag, ang);
      if (std::abs(dx) <= orientationRadius && std::abs(dy) <= orientationRadius) {
        int32_t bin = static_cast<int32_t>((*ang + kPi) * kHistogramBinsPerRadian + 0.5f);
        // Angles within half a bin of pi round to 36, which is the same direction as bin 0 at -pi.
        if (bin >= kHistogramBins) bin = 0;
        histogram[bin] += *mag;
      }
    }
  }
}

void GradientHistogramDescriptor::accumulate(float theta) {
  std::memset(descriptorBins, 0, sizeof descriptorBins);
  const float c = platform::crtSinCosf(theta, 1);
  const float s = platform::crtSinCosf(theta, 0);
  const float q = 1.0f / binWidth;
  const int32_t R = descriptorRadius;
  const float* mag = windowMagnitudes;
  const float* ang = windowAngles;
  for (int32_t dy = -R; dy <= R; ++dy) {
    const float qy = q * static_cast<float>(dy);
    for (int32_t dx = -R; dx <= R; ++dx, ++mag, ++ang) {
      const float qx = q * static_cast<float>(dx);
      const float rb = (c * qy + s * qx) + 0.5f;
      const float cb = (c * qx - s * qy) + 0.5f;
      // The window pointers advance in the loop header, so they stay in step with dx and dy when a
      // sample is skipped.
      if (!(cb > -1.0f && cb < 2.0f && rb > -1.0f && rb < 2.0f)) continue;
      float d = *ang - theta;
      while (d < 0.0f) d += kTwoPi;
      while (d >= kTwoPi) d -= kTwoPi;
      spreadTrilinear(descriptorBins, rowStride, cb, rb, d * orientationBinScale, *mag);
    }
  }
}

void GradientHistogramDescriptor::normalizeInto(float* out, uint8_t l1) const {
  std::memcpy(out, descriptorBins, sizeof descriptorBins);
  if (l1) {
    normalizeL1InPlace(out, kDescriptorSize);
  } else {
    normalizeL2InPlace(out, kDescriptorSize);
  }
  // Caps dominant bins so that one strong edge weighs less against the rest; the second
  // normalisation restores the norm that the cap reduced.
  for (int32_t i = 0; i < kDescriptorSize; ++i) {
    if (out[i] > kClamp) out[i] = kClamp;
  }
  if (l1) {
    normalizeL1InPlace(out, kDescriptorSize);
    // The entries are not negative and sum to 1 unless all are zero, so their roots have unit L2
    // length.
    for (int32_t i = 0; i < kDescriptorSize; ++i) out[i] = std::sqrt(out[i]);
  } else {
    normalizeL2InPlace(out, kDescriptorSize);
  }
}

namespace {

bool windowFits(const Image& image, int32_t x, int32_t y, int32_t m) {
  const int64_t w = image.width, h = image.height;
  // Leaves one pixel beyond the window for the central differences: with m = 10 and width 100, x
  // may run from 11 to 88. The 64-bit values keep w - 2 - m from wrapping on a small image.
  return image.data && m > 0 && m < x && x <= w - 2 - m && m < y && y <= h - 2 - m;
}

}  // namespace

bool GradientHistogramDescriptor::describe(const Image& image, int32_t x, int32_t y, float* out,
                                           uint8_t l1) {
  if (!out || !windowMagnitudes || !windowFits(image, x, y, maxRadius)) return false;
  fillWindow(image.data, static_cast<int32_t>(image.width), x, y);
  smoothHistogram();
  smoothHistogram();
  accumulate(peakOrientation());
  normalizeInto(out, l1);
  return true;
}

// Works on the window left by the last successful describe. Between setup and the first describe
// that window is all zero, and so is the output.
bool GradientHistogramDescriptor::describeWithOrientation(float* out, uint8_t l1, float theta) {
  // The bound keeps the reduction loops in accumulate short and refuses an infinite theta, on
  // which they would not end.
  if (!out || !windowMagnitudes || !(std::fabs(theta) <= kMaxTheta)) return false;
  accumulate(theta);
  normalizeInto(out, l1);
  return true;
}

// Takes cell positions from binCoordinates without rotation and leaves the stored window
// untouched. angle + pi puts angle 0 in bin 4, whereas accumulate with theta 0 puts it in bin 0.
bool GradientHistogramDescriptor::describeUpright(const Image& image, int32_t x, int32_t y) {
  if (!binCoordinates || !windowFits(image, x, y, maxRadius)) return false;
  std::memset(descriptorBins, 0, sizeof descriptorBins);
  const int32_t R = descriptorRadius;
  const int32_t stride = static_cast<int32_t>(image.width);
  for (int32_t dy = -R; dy <= R; ++dy) {
    const float rb = binCoordinates[dy + R];
    for (int32_t dx = -R; dx <= R; ++dx) {
      const float cb = binCoordinates[dx + R];
      if (!(rb > -1.0f && rb < 2.0f && cb > -1.0f && cb < 2.0f)) continue;
      float m = 0.0f, angle = 0.0f;
      gradientAt(image.data, stride, x + dx, y + dy, &m, &angle);
      spreadTrilinear(descriptorBins, rowStride, cb, rb, (angle + kPi) * orientationBinScale, m);
    }
  }
  return true;
}

}  // namespace vizar
