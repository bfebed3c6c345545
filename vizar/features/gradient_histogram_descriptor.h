// A 32-float descriptor of one point of a grey image: the dominant gradient
// direction of a square window, then 8-bin histograms of gradient direction
// in a 2 x 2 grid of cells turned to that direction, normalised, clamped at
// 0.2 and normalised again. Gradients come from two 256 x 256 tables built
// once per object, so describing a point takes no square root or arc
// tangent. The scale is fixed at sigma 1.6 (cells 4.8 pixels wide).
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

class GradientHistogramDescriptor {
 public:
  static constexpr int32_t kHistogramBins = 36;
  static constexpr int32_t kDescriptorSize = 32;
  static constexpr int32_t kTableSize = 65536;

  // setup(1.6) and both tables. A failed buffer allocation leaves describe
  // returning false.
  GradientHistogramDescriptor();
  virtual ~GradientHistogramDescriptor();
  GradientHistogramDescriptor(const GradientHistogramDescriptor&) = delete;
  GradientHistogramDescriptor& operator=(const GradientHistogramDescriptor&) = delete;

  // The radii, bin geometry and window buffers for sigma. A sigma that is not
  // finite and positive, or whose window would exceed 255 pixels a side,
  // leaves the object without buffers (describe then fails).
  void setup(float sigma);

  // Orientation, rotated descriptor and normalisation (l1 = 0: L2; else L1
  // followed by a square root) of the point (x, y) of a grey image whose row
  // stride is its width. False, out unwritten, unless maxRadius < x <=
  // width - 2 - maxRadius and likewise for y. A window without gradient gets
  // orientation -pi and an all-zero descriptor.
  bool describe(const Image& image, int32_t x, int32_t y, float* out, uint8_t l1);

  // Describes the window left in the window buffers by the last describe
  // with orientation theta. False, out unwritten, without buffers or for a
  // theta that is not finite or beyond +-1024 (its reduction into one turn
  // would not end, or would take unbounded time).
  bool describeWithOrientation(float* out, uint8_t l1, float theta);

  // descriptorBins of (x, y) without rotation or normalisation. False,
  // nothing written, where describe would refuse the point: the window
  // would reach outside the image.
  bool describeUpright(const Image& image, int32_t x, int32_t y);

  // The table gradient at (x, y): gx = I(x + 1, y) - I(x - 1, y) and gy =
  // I(x, y - 1) - I(x, y + 1) (up positive); angle in (-pi, pi]. The caller
  // keeps (x, y) one pixel inside the image.
  void gradientAt(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, float* magnitude,
                  float* angle) const;
  // The table lookup for given differences; false, outputs untouched, when
  // either lies outside [-255, 255].
  bool gradientFromDifferences(int32_t dx, int32_t dy, float* magnitude, float* angle) const;

  // One circular (0.25, 0.5, 0.25) pass over histogram.
  void smoothHistogram();
  // The orientation of the histogram's maximum, refined by a parabola
  // through it and its neighbours; -pi + k x 10 degrees when the three are
  // equal.
  float peakOrientation() const;

  float sigma = 0.0f;
  float histogram[kHistogramBins] = {};        // bin k centred on -pi + k x 10 degrees
  float descriptorBins[kDescriptorSize] = {};  // row x 16 + column x 8 + orientation
  int32_t maxRadius = 0;
  int32_t descriptorRadius = 0;
  int32_t orientationRadius = 0;
  float binWidth = 0.0f;
  float orientationBinScale = 0.0f;
  int32_t rowStride = 0;
  float binOffset = 0.0f;
  float magnitudeTable[kTableSize];   // [a x 256 + b] = sqrt(a^2 + b^2)
  float angleTable[kTableSize];       // [a x 256 + b] = atan2(a, b)
  float* binCoordinates = nullptr;    // 2R + 1 entries: k / binWidth + binOffset
  float* windowMagnitudes = nullptr;  // (2R + 1)^2, row by row
  float* windowAngles = nullptr;

 private:
  void fillWindow(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y);
  void accumulate(float theta);
  void normalizeInto(float* out, uint8_t l1) const;
  void releaseBuffers();
};

// v scaled by the reciprocal of its plain sum (L1) or of its Euclidean norm
// (L2), summed in index order; nothing for n <= 0 or a zero sum or norm.
void normalizeL1InPlace(float* v, int32_t n);
void normalizeL2InPlace(float* v, int32_t n);

}  // namespace vizar
