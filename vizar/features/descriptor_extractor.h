// Orientations and 128-float gradient-histogram descriptors for the keypoints
// of the multi-scale detector, computed from gradient planes of its pyramid.
#pragma once

#include <cstdint>

#include "vizar/core/planar_image.h"
#include "vizar/features/keypoint.h"

namespace vizar {

class DescriptorExtractor {
 public:
  // Room for `capacity` features (and as many oriented keypoints); the
  // recognition context uses 8192. When an allocation fails the extractor
  // is unusable: valid() is false and extract reports false.
  explicit DescriptorExtractor(int32_t capacity);
  virtual ~DescriptorExtractor();
  DescriptorExtractor(const DescriptorExtractor&) = delete;
  DescriptorExtractor& operator=(const DescriptorExtractor&) = delete;

  // Gradients of levels 1.. of pyramid (levelCount single-plane images),
  // orientations, descriptors and the centre polar pair of a width x height
  // base image. l1 != 0 selects square-rooted L1 normalisation, 0 L2.
  // features[0 .. featureCount - 1] hold the result until the next call.
  // False only when the extractor cannot get its memory.
  virtual bool extractFloatGradients(const KeypointRecord* keypoints, int32_t n,
                                     const FloatPlaneImage* pyramid, int32_t levelCount,
                                     int32_t width, int32_t height, uint8_t l1);
  virtual bool extract(const KeypointRecord* keypoints, int32_t n, const PlanarImage* pyramid,
                       int32_t levelCount, int32_t width, int32_t height, uint8_t l1);

  bool computeGradients(const PlanarImage* pyramid, int32_t levelCount);
  bool computeFloatGradients(const FloatPlaneImage* pyramid, int32_t levelCount);
  // One record in `oriented` per dominant direction of each keypoint.
  // Keypoints of a level without gradients, or with a size outside
  // (0, 64] level pixels, give none.
  bool assignOrientations(const KeypointRecord* keypoints, int32_t n);
  bool computeDescriptors(uint8_t l1);
  void computeCenterPolar(int32_t width, int32_t height);
  // Scale normalizedDescriptor to unit L1 (plain sum) or L2 norm; a zero
  // descriptor stays zero.
  void normalizeL1();
  void normalizeL2();
  void smoothOrientationHistogram();

  bool valid() const { return valid_; }

  // Floats of the descriptor's spread block (bins and scratch).
  static constexpr int32_t kSpreadBlock = 6 * 6 * 8 + 8 * 64;

  KeypointRecord* oriented = nullptr;
  int32_t orientedCount = 0;
  int32_t orientedCapacity = 0;
  FeatureRecord* features = nullptr;
  float* descriptorPool = nullptr;
  int32_t featureCount = 0;
  int32_t capacity = 0;
  int32_t orientationBins = 36;
  int32_t descriptorDim = 128;
  float* histogram = nullptr;
  float* rawDescriptor = nullptr;
  float* normalizedDescriptor = nullptr;
  int32_t rotationCapacity = 0;
  float* rotatedCos = nullptr;
  float* rotatedSin = nullptr;
  int32_t distanceTableCapacity = 0;
  int32_t distanceTableWidth = 0;
  float* distanceTable = nullptr;
  int32_t gradientLevelCapacity = 0;
  FloatPlaneImage* gradientAngles = nullptr;
  FloatPlaneImage* gradientMagnitudes = nullptr;

 private:
  bool ensureGradientLevels(int32_t levelCount);
  bool preparePlanes(int32_t level, uint32_t width, uint32_t height);
  bool ensureDistanceTable(int32_t radius);
  void accumulateHistogram(int32_t x, int32_t y, int32_t level, int32_t radius, float sigmaW);
  // The descriptor window's radius R, or -1 when the rotation tables cannot
  // grow.
  int32_t accumulateDescriptor(int32_t x, int32_t y, int32_t level, float theta, float size);
  // The rotation tables, row runs and exp buffer of a window of radius R.
  bool ensureWindowTables(int32_t R);
  void normalize(uint8_t l1);

  bool valid_ = false;
  // exp of the distance table for the current keypoint's weight sigma.
  float* weightTable_ = nullptr;
  // The descriptor window's rows (offset, first dx and length of the run
  // the grid can reach) and the Gaussian weights of a chunk of them.
  struct WindowRow {
    int32_t dy, dxLo, count;
  };
  static constexpr int32_t kLanePad = 8;
  static constexpr int32_t kWeightChunk = 1024;
  WindowRow* windowRows_ = nullptr;
  float* windowWeights_ = nullptr;
  int32_t windowWeightCapacity_ = 0;
  // The descriptor's padded bins and the spread's scratch blocks.
  float spreadBins_[kSpreadBlock] = {};
};

}  // namespace vizar
