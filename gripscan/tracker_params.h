// Every tunable value of the hand tracker in one block. Setters clamp, so no
// later computation checks a value again; a NaN never survives a setter of a
// field that has a range (it takes the value named in the setter's comment).
// The block is the base of the tracker object that lives at the start of the
// caller's work block, so its field order is part of that layout.
#pragma once

#include <cstdint>

namespace gripscan {

// A trapezoid over the magnitude of a hand's mean motion: 0 below rise0,
// rising to maxWeight at rise1, flat until fall0, falling to 0 at fall1; a
// breakpoint of 0 means that edge is absent.
struct CueProfile {
  float maxWeight;
  float rise0;
  float rise1;
  float fall0;
  float fall1;
};

// Cue profile indices.
enum CueIndex : int32_t { kCueStill = 0, kCueMotion = 1, kCueDirection = 2, kCueDepth = 3 };

// Options applied at the start of every frame.
struct HandTrackOptions {
  float overlapThreshold = 0.0f;
  float scoreThreshold = 0.5f;
  float motionThreshold = 0.25f;
  int32_t lifetime = 120;
  float windowScale = 1.1f;
  float minPointMotion = 0.25f;
  float motionWindow = 0.35f;
  float learningRate = 0.1f;
  uint8_t adaptBoxSize = 1;
  uint8_t reserved = 0;
};

// Options of init: points per hand and the pixel layout code. A record whose
// pointsPerHand is not positive is replaced whole by the default.
struct HandInitOptions {
  int32_t pointsPerHand = 1200;
  int32_t pixelLayoutCode = 1;
};

// Fills the default options; false for a null record.
bool defaultTrackOptions(HandTrackOptions* out);

class GripscanParams {
 public:
  GripscanParams() = default;
  GripscanParams(const GripscanParams&) = default;
  GripscanParams& operator=(const GripscanParams&) = default;
  virtual ~GripscanParams() = default;

  // The init parameter set, then the default per-frame options.
  void setInitParams(const HandInitOptions& options);
  // The per-frame options; lifetime >= 0 selects prune mode 3 with that
  // lifetime, a negative one the low-score rule (mode 2) with a run of 1.
  void applyTrackOptions(const HandTrackOptions& options);

  // Bulk copies of every field (never of the object's identity).
  void copyFrom(const GripscanParams& other) { *this = other; }
  void copyTo(GripscanParams& other) const { other = *this; }

  // Warm-up length: warmupFrames + trunc(1 / learningRate).
  int32_t warmupLength() const;

  int32_t pointsPerHand() const { return pointsPerHand_; }
  void setPointsPerHand(int32_t v) { pointsPerHand_ = v < 0 ? 0 : v; }  // negative -> 0
  int32_t pixelLayoutCode() const { return pixelLayoutCode_; }
  void setPixelLayoutCode(int32_t v) { pixelLayoutCode_ = (v >= 0 && v <= 4) ? v : 0; }  // else 0
  float windowScale() const { return windowScale_; }
  void setWindowScale(float v) { windowScale_ = v > 0.0f ? v : 1.0f; }  // not > 0 (or NaN) -> 1
  int32_t imageWidth() const { return imageWidth_; }
  void setImageWidth(int32_t v) { imageWidth_ = v < 0 ? 0 : v; }
  int32_t imageHeight() const { return imageHeight_; }
  void setImageHeight(int32_t v) { imageHeight_ = v < 0 ? 0 : v; }
  float learningRate() const { return learningRate_; }
  void setLearningRate(float v) { learningRate_ = (v > 0.0f && v <= 1.0f) ? v : 1.0f; }  // else (NaN) 1
  float motionWindowFraction() const { return motionWindowFraction_; }
  void setMotionWindowFraction(float v) { motionWindowFraction_ = v > 0.0f ? v : 1.0f; }  // NaN -> 1
  int32_t maxTemporalDiff() const { return maxTemporalDiff_; }
  void setMaxTemporalDiff(int32_t v) { maxTemporalDiff_ = (v >= 1 && v <= 255) ? v : 255; }
  float maxGradient() const { return maxGradient_; }
  void setMaxGradient(float v) { maxGradient_ = (v > 0.0f && v <= 255.0f) ? v : 255.0f; }  // NaN -> 255
  float visibilityKnee() const { return visibilityKnee_; }
  void setVisibilityKnee(float v) { visibilityKnee_ = clampUnit(v, 0.75f); }
  float minPointMotion() const { return minPointMotion_; }
  void setMinPointMotion(float v) { minPointMotion_ = v >= 0.0f ? v : 0.0f; }  // negative (NaN) -> 0
  uint8_t adaptBoxSize() const { return adaptBoxSize_; }
  void setAdaptBoxSize(uint8_t v) { adaptBoxSize_ = v; }
  uint8_t adaptWindowSize() const { return adaptWindowSize_; }
  void setAdaptWindowSize(uint8_t v) { adaptWindowSize_ = v; }
  float shapeToleranceLow() const { return shapeToleranceLow_; }
  void setShapeToleranceLow(float v) { shapeToleranceLow_ = clampUnit(v, 0.2f); }
  float shapeToleranceHigh() const { return shapeToleranceHigh_; }
  void setShapeToleranceHigh(float v) { shapeToleranceHigh_ = v >= 1.0f ? v : 1.0f; }  // NaN -> 1
  int32_t warmupFrames() const { return warmupFrames_; }
  void setWarmupFrames(int32_t v) { warmupFrames_ = v < 0 ? 0 : v; }
  int32_t sizeMode() const { return sizeMode_; }
  void setSizeMode(int32_t v) { sizeMode_ = v; }
  float foregroundBlend() const { return foregroundBlend_; }
  void setForegroundBlend(float v) { foregroundBlend_ = clampUnit(v, 0.8f); }
  float chromaWeight() const { return chromaWeight_; }
  void setChromaWeight(float v) { chromaWeight_ = v >= 0.0f ? v : 0.0f; }  // NaN -> 0
  float motionCueLow() const { return motionCueLow_; }
  void setMotionCueLow(float v) { motionCueLow_ = v; }
  float motionCueHigh() const { return motionCueHigh_; }
  void setMotionCueHigh(float v) { motionCueHigh_ = v; }
  float directionToleranceDeg() const { return directionToleranceDeg_; }
  void setDirectionToleranceDeg(float v);  // clamped to [0, 180], NaN -> 15
  // Index 0..3; any other index reads profile 0 and writes nothing.
  CueProfile cueProfile(int32_t index) const;
  void setCueProfile(int32_t index, const CueProfile& profile);
  float velocityBlendFloor() const { return velocityBlendFloor_; }
  void setVelocityBlendFloor(float v) { velocityBlendFloor_ = clampUnit(v, 1.0f); }
  float velocityKnee(int32_t k) const { return velocityKnees_[k & 3]; }
  void setVelocityKnee(int32_t k, float v) { velocityKnees_[k & 3] = v >= 0.0f ? v : 0.0f; }  // NaN -> 0
  float scoreThreshold() const { return scoreThreshold_; }
  void setScoreThreshold(float v) { scoreThreshold_ = clampUnit(v, 0.5f); }
  float motionThreshold() const { return motionThreshold_; }
  void setMotionThreshold(float v) { motionThreshold_ = v >= 0.0f ? v : 0.0f; }  // NaN -> 0
  int32_t lifetimeFrames() const { return lifetimeFrames_; }
  void setLifetimeFrames(int32_t v) { lifetimeFrames_ = v < -1 ? -1 : v; }
  int32_t pruneMode() const { return pruneMode_; }
  void setPruneMode(int32_t v) { pruneMode_ = (v >= 0 && v <= 4) ? v : 0; }
  int32_t maxHands() const { return maxHands_; }
  void setMaxHands(int32_t v) { maxHands_ = v < 0 ? 0 : v; }
  float overlapThreshold() const { return overlapThreshold_; }
  void setOverlapThreshold(float v) { overlapThreshold_ = clampUnit(v, 0.0f); }
  int32_t overlapResolution() const { return overlapResolution_; }
  void setOverlapResolution(int32_t v) { overlapResolution_ = (v >= 0 && v <= 3) ? v : 0; }
  float horizontalFov() const { return horizontalFov_; }
  void setHorizontalFov(float v) { horizontalFov_ = v; }
  float verticalFov() const { return verticalFov_; }
  void setVerticalFov(float v) { verticalFov_ = v; }

 private:
  // [0, 1]; NaN takes the field's fallback.
  static float clampUnit(float v, float fallback) {
    if (v >= 0.0f && v <= 1.0f) return v;
    if (v < 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return fallback;
  }

  int32_t pointsPerHand_ = 0;
  int32_t pixelLayoutCode_ = 1;
  float windowScale_ = 1.1f;
  int32_t imageWidth_ = 0;
  int32_t imageHeight_ = 0;
  float learningRate_ = 0.1f;
  float motionWindowFraction_ = 0.35f;
  int32_t maxTemporalDiff_ = 5;
  float maxGradient_ = 5.0f;
  float visibilityKnee_ = 0.75f;
  float minPointMotion_ = 0.1f;
  uint8_t adaptBoxSize_ = 0;
  uint8_t adaptWindowSize_ = 0;
  float shapeToleranceLow_ = 0.2f;
  float shapeToleranceHigh_ = 3.0f;
  int32_t warmupFrames_ = 15;
  int32_t sizeMode_ = 0;
  float foregroundBlend_ = 0.8f;
  float chromaWeight_ = 0.5f;
  float motionCueLow_ = 1.0f;
  float motionCueHigh_ = 1.0f;
  float directionToleranceDeg_ = 15.0f;
  CueProfile cueProfiles_[4] = {};
  float velocityBlendFloor_ = 1.0f;
  float velocityKnees_[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float scoreThreshold_ = 0.5f;
  float motionThreshold_ = 0.1f;
  int32_t lifetimeFrames_ = 120;
  int32_t pruneMode_ = 3;
  int32_t maxHands_ = 1;
  float overlapThreshold_ = 0.0f;
  int32_t overlapResolution_ = 2;
  float horizontalFov_ = 0.0f;
  float verticalFov_ = 0.0f;
};

}  // namespace gripscan
