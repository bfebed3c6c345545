// The state of one tracked hand: identity, geometry, scores, counters and
// the six per-point arrays of its sample grid. Records live in the work block
// and each owns a fixed slice of it for its arrays, assigned once at init:
// removing a hand copies later records down instead of moving slices.
#pragma once

#include <cstdint>

#include "gripscan/gripscan.h"

namespace gripscan {

class HandCandidate {
 public:
  // Five float arrays and one byte array per point.
  static constexpr int32_t kBytesPerPoint = 21;

  HandCandidate() = default;
  ~HandCandidate();
  HandCandidate(const HandCandidate&) = delete;
  HandCandidate& operator=(const HandCandidate&) = delete;

  // Carves the arrays from buffer (21 x points bytes, 4-byte aligned), zeroes
  // them, sets every mask value to 1 and every scalar to its start value.
  // False for a null buffer or a negative count.
  bool init(int32_t points, void* buffer);
  // A new hand in this slot: scalars to their start values, accumulated,
  // combined weights and depth samples zeroed (a new hand must not inherit
  // another hand's depth, coverage or size), mask 1; the pointers and the
  // capacity stay.
  void reset();
  // Everything but the array pointers, then the arrays' contents.
  void copyFrom(const HandCandidate& other);

  float* accumulatedWeights() const { return accumulatedWeights_; }
  float* combinedWeights() const { return combinedWeights_; }
  float* foregroundMap() const { return foregroundMap_; }
  uint8_t* previousLuma() const { return previousLuma_; }
  float* mask() const { return mask_; }
  float* depthSamples() const { return depthSamples_; }

  float score() const { return score_; }
  void setScore(float v);  // clamped to [0, 1]; NaN gives 0
  int32_t pointCapacity() const { return pointCapacity_; }
  int32_t age() const { return age_; }
  void addAge() { age_ = bumped(age_); }
  void clearAge() { age_ = 0; }
  int32_t lowScoreRun() const { return lowScoreRun_; }
  void addLowScoreRun() { lowScoreRun_ = bumped(lowScoreRun_); }
  void clearLowScoreRun() { lowScoreRun_ = 0; }
  // Consecutive still frames minus one; reads 0 while the hand is not still.
  int32_t staticRun() const { return staticRun_ < 0 ? 0 : staticRun_; }
  int32_t rawStaticRun() const { return staticRun_; }
  void addStaticRun() { staticRun_ = bumped(staticRun_); }
  void markNotStill() { staticRun_ = -1; }
  int32_t framesAnalysed() const { return framesAnalysed_; }
  void addFramesAnalysed() { framesAnalysed_ = bumped(framesAnalysed_); }
  void clearFramesAnalysed() { framesAnalysed_ = 0; }
  void referenceColour(float* y, float* u, float* v) const {
    *y = referenceY_;
    *u = referenceU_;
    *v = referenceV_;
  }
  void setReferenceColour(float y, float u, float v) {
    referenceY_ = y;
    referenceU_ = u;
    referenceV_ = v;
  }

  // The fields, in the record's order (pinned by static_assert). Those with
  // a trailing underscore have rules and are reached through the accessors.
  float* accumulatedWeights_ = nullptr;
  float* combinedWeights_ = nullptr;
  float* foregroundMap_ = nullptr;
  uint8_t* previousLuma_ = nullptr;
  float* mask_ = nullptr;
  float* depthSamples_ = nullptr;
  uint32_t id = 0;
  float centreX = 0, centreY = 0;
  float outputX = 0, outputY = 0;
  float boxWidth = 0, boxHeight = 0;
  float score_ = 1.0f;
  float meanDepth = 0;
  float hintWidth = 0, hintHeight = 0;
  float referenceDepth = 0;
  float depthCoverage = 0;
  int32_t pointCapacity_ = 0;
  int32_t pointCount = 0;
  int32_t age_ = 0;
  int32_t lowScoreRun_ = 0;
  int32_t staticRun_ = -1;
  int32_t framesAnalysed_ = 0;
  uint8_t isStatic = 1;
  // Set by a depth image, cleared by reset: without it the hand has no depth
  // samples, whatever its array holds. It sits in the padding after isStatic.
  uint8_t depthSet = 0;
  float initialWindowWidth = 0, initialWindowHeight = 0;
  float windowWidth = 0, windowHeight = 0;
  float stepX = 1.0f, stepY = 1.0f;
  int32_t gridCols = 0, gridRows = 0;
  float referenceSpreadX = 0, referenceSpreadY = 0;
  float spreadX = 0, spreadY = 0;
  float scaleX = 1.0f, scaleY = 1.0f;
  float velocityX = 0, velocityY = 0;
  int32_t motionWindowX = 0, motionWindowY = 5;
  float referenceY_ = 0, referenceU_ = 0, referenceV_ = 0;
  HandReference reference = {};

 private:
  static int32_t bumped(int32_t v) { return v < INT32_MAX ? v + 1 : v; }
  void resetScalars();
};

}  // namespace gripscan
