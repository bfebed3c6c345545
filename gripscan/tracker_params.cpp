/*
 * Loads the tracker's tuning values in two layers. setInitParams writes the values fixed at init
 * and ends by calling applyTrackOptions, which writes just the per-frame ones, so applying new
 * options later leaves the init layer alone. Values pass through the clamping setters, so an
 * option out of range is adjusted and not reported.
 */
#include "gripscan/tracker_params.h"

#include <cstdint>

namespace gripscan {

bool defaultTrackOptions(HandTrackOptions* out) {
  if (out == nullptr) return false;
  *out = HandTrackOptions{};
  return true;
}

void GripscanParams::setInitParams(const HandInitOptions& options) {
  setPointsPerHand(options.pointsPerHand);
  setPixelLayoutCode(options.pixelLayoutCode);
  setMaxTemporalDiff(5);
  setMaxGradient(5.0f);
  setVisibilityKnee(0.75f);
  setWarmupFrames(15);
  setShapeToleranceHigh(3.0f);
  setShapeToleranceLow(0.2f);
  setForegroundBlend(0.8f);
  setChromaWeight(0.5f);
  setOverlapResolution(3);
  setVelocityBlendFloor(1.0f);
  setVelocityKnee(0, 0.1f);
  setVelocityKnee(1, 0.2f);
  setVelocityKnee(2, 0.5f);
  setVelocityKnee(3, 0.6f);
  setMotionCueLow(0.05f);
  setMotionCueHigh(1.0f);
  // The still cue fades out over the same 0.1 to 0.6 range of motion in which the motion and depth
  // cues rise. kCueDirection is not written here, so on a new object it stays all zero.
  setCueProfile(kCueStill, CueProfile{1.0f, 0.0f, 0.0f, 0.1f, 0.6f});
  setCueProfile(kCueMotion, CueProfile{1.0f, 0.1f, 0.6f, 0.0f, 0.0f});
  setCueProfile(kCueDepth, CueProfile{0.9699f, 0.1f, 0.6f, 0.0f, 0.0f});
  // Comes last and overwrites any per-frame options applied before; minPointMotion, for example,
  // goes from its constructed 0.1 to 0.25.
  applyTrackOptions(HandTrackOptions{});
}

void GripscanParams::applyTrackOptions(const HandTrackOptions& options) {
  setOverlapThreshold(options.overlapThreshold);
  setScoreThreshold(options.scoreThreshold);
  setMotionThreshold(options.motionThreshold);
  setWindowScale(options.windowScale);
  setMinPointMotion(options.minPointMotion);
  setLearningRate(options.learningRate);
  setAdaptBoxSize(options.adaptBoxSize);
  setMotionWindowFraction(options.motionWindow);
  if (options.lifetime >= 0) {
    setPruneMode(3);
    setLifetimeFrames(options.lifetime);
  } else {
    setPruneMode(2);
    setLifetimeFrames(1);
  }
}

int32_t GripscanParams::warmupLength() const {
  // learningRate lies in (0, 1], so 1 / rate is at least 1 and finite; a
  // very small rate is held below the int range.
  const float inverse = 1.0f / learningRate_;
  const int64_t extra = inverse < 1.0e9f ? static_cast<int64_t>(inverse) : 1000000000;
  // Summed in 64 bits because warmupFrames_ may be INT32_MAX. With the defaults this is 15 +
  // trunc(1 / 0.1) = 25.
  const int64_t length = warmupFrames_ + extra;
  return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

void GripscanParams::setDirectionToleranceDeg(float v) {
  if (v >= 0.0f && v <= 180.0f) {
    directionToleranceDeg_ = v;
  } else if (v < 0.0f) {
    directionToleranceDeg_ = 0.0f;
  } else if (v > 180.0f) {
    directionToleranceDeg_ = 180.0f;
  } else {
    // Reached only by NaN, which fails all three comparisons above.
    directionToleranceDeg_ = 15.0f;
  }
}

CueProfile GripscanParams::cueProfile(int32_t index) const {
  return (index >= 0 && index <= 3) ? cueProfiles_[index] : cueProfiles_[0];
}

void GripscanParams::setCueProfile(int32_t index, const CueProfile& profile) {
  if (index >= 0 && index <= 3) cueProfiles_[index] = profile;
}

}  // namespace gripscan
