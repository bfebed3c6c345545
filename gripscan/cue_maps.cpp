/*
 * Turns a hand's mean motion into four cue weights, fills one value per grid point for each cue,
 * and multiplies these maps into combined point weights. The functions keep no state: the caller
 * owns the buffers, with room for the hand's pointCount, and carries the weights from
 * computeCueWeights to combineCues. The first weight, for stillness, has no map and only lowers
 * the share that combineCues returns.
 */
#include "gripscan/cue_maps.h"

#include <cmath>

namespace gripscan {

namespace {

constexpr float kPi = 3.14159265358979f;

}  // namespace

// A breakpoint of 0 means that edge is missing. The order of the tests matters, since each relies
// on m having passed the earlier breakpoints; a rise without a fall keeps the full weight for
// every larger m.
float evaluateCueProfile(const CueProfile& p, float m) {
  const float a1 = p.rise0, a2 = p.rise1, a3 = p.fall0, a4 = p.fall1;
  if (a1 > 0.0f && m < a1) return 0.0f;
  if (a2 > 0.0f && m < a2) return p.maxWeight * (m - a1) / (a2 - a1);
  if ((a3 > 0.0f && m < a3) || (a2 > 0.0f && a3 <= 0.0f)) return p.maxWeight;
  // Both differences are negative here, so the quotient falls from 1 at a3 to 0 at a4: with 1 and
  // 2, m = 1.5 gives 0.5.
  if (a4 > 0.0f && m < a4) return p.maxWeight * (m - a4) / (a3 - a4);
  if (a1 == 0.0f && a2 == 0.0f && a3 == 0.0f && a4 == 0.0f) return p.maxWeight;
  return 0.0f;
}

void computeCueWeights(const GripscanParams& params, float weights[4], float mx, float my) {
  const float m = std::sqrt(mx * mx + my * my);
  for (int32_t k = 0; k < 4; ++k) weights[k] = evaluateCueProfile(params.cueProfile(k), m);
}

void motionMagnitudeCue(const GripscanParams& params, const HandCandidate& hand, float* out,
                        const PointMotion& motion) {
  const int32_t n = hand.pointCount;
  const float hiX = static_cast<float>(hand.motionWindowX) * params.motionCueHigh();
  const float hiY = static_cast<float>(hand.motionWindowY) * params.motionCueHigh();
  const float lo = params.motionCueLow();
  if (hiX <= 0.0f || hiY <= 0.0f) {
    for (int32_t i = 0; i < n; ++i) out[i] = 0.0f;
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    float ax = 0.0f;
    if (hiX > lo) {
      const float m = std::fabs(motion.motionX[i]);
      ax = m >= hiX ? motion.confidenceX[i] : (std::fmax(lo, m) / hiX) * motion.confidenceX[i];
    }
    float ay = 0.0f;
    if (hiY > lo) {
      const float m = std::fabs(motion.motionY[i]);
      ay = m >= hiY ? motion.confidenceY[i] : (std::fmax(lo, m) / hiY) * motion.confidenceY[i];
    }
    // The geometric mean is 0 as soon as one axis is 0. The floor lo therefore keeps a point that
    // moves along one axis only above 0.
    out[i] = std::sqrt(ax * ay);
  }
}

void motionDirectionCue(const GripscanParams& params, const HandCandidate& hand, float* out,
                        const PointMotion& motion, float mx, float my) {
  const int32_t n = hand.pointCount;
  if (mx == 0.0f && my == 0.0f) {
    for (int32_t i = 0; i < n; ++i) out[i] = 0.0f;
    return;
  }
  const float tol = params.directionToleranceDeg() / 180.0f * kPi;
  const float theta = std::atan2(my, mx);
  for (int32_t i = 0; i < n; ++i) {
    float d = std::fabs(std::atan2(motion.motionY[i], motion.motionX[i]) - theta);
    // Angles wrap around: 179 and -179 degrees differ by 358, which becomes 2.
    if (d > 2.0f * kPi - d) d = 2.0f * kPi - d;
    out[i] = d < tol ? ((tol - d) / tol) * std::sqrt(motion.confidenceX[i] * motion.confidenceY[i]) : 0.0f;
  }
}

float depthDistanceFactor(float dist) {
  if (dist <= 200.0f) return 0.0f;
  if (dist <= 750.0f) {
    const float t = (dist - 200.0f) / 550.0f;
    // The cube holds back near distances: 475 is halfway up the ramp but gives only 0.125.
    return t * t * t;
  }
  if (dist <= 1000.0f) return 1.0f;
  if (dist <= 1100.0f) return (1100.0f - dist) / 100.0f;
  return 0.0f;
}

float depthOffsetFactor(float dz) {
  if (dz <= -750.0f) return 0.0f;
  if (dz < -500.0f) return (dz + 750.0f) / 250.0f;
  return 1.0f;
}

void depthDistanceCue(const GripscanParams& params, const HandCandidate& hand, float* out, const float* depth,
                      const int32_t* xs, const int32_t* ys, float referenceDistance, float referenceX,
                      float referenceY) {
  const int32_t n = hand.pointCount;
  const float tx = std::tan(params.horizontalFov() / 2.0f);
  const float ty = std::tan(params.verticalFov() / 2.0f);
  if (depth == nullptr) {
    for (int32_t i = 0; i < n; ++i) out[i] = 1.0f;
    return;
  }
  const float refD = referenceDistance;
  // At distance d the frame spans 2 d tan(fov / 2), which turns a frame fraction into an offset in
  // depth units. A field of view of 0 leaves only the depth difference.
  const float rx = 2.0f * (referenceX - 0.5f) * refD * tx;
  const float ry = 2.0f * (referenceY - 0.5f) * refD * ty;
  const float width = static_cast<float>(params.imageWidth());
  const float height = static_cast<float>(params.imageHeight());
  for (int32_t i = 0; i < n; ++i) {
    const float d = depth[i];
    // Written as a negation so that NaN is rejected along with 0 and negative depths.
    if (!(d > 0.0f)) {
      out[i] = 0.0f;
      continue;
    }
    const float px = 2.0f * (static_cast<float>(xs[i]) / width - 0.5f) * d * tx;
    const float py = 2.0f * (static_cast<float>(ys[i]) / height - 0.5f) * d * ty;
    const float dz = refD - d;
    const float dx = px - rx;
    const float dy = py - ry;
    // Image y grows downwards, so dy < 0 is above the reference; offsets below it add no distance.
    const float dist = dy < 0.0f ? std::sqrt(dz * dz + dx * dx + dy * dy) : std::sqrt(dz * dz + dx * dx);
    out[i] = depthDistanceFactor(dist) * depthOffsetFactor(dz);
  }
}

float combineCues(const float weights[4], const CueMaps& maps, float* combined, int32_t count) {
  const float* cue[3] = {maps.motion, maps.direction, maps.depth};
  const float w[3] = {weights[1], weights[2], weights[3]};
  float maxW = 0.0f;
  for (int32_t k = 0; k < 3; ++k) {
    if (cue[k] != nullptr && w[k] > maxW) maxW = w[k];
    if (!(w[k] > 0.0f)) cue[k] = nullptr;  // a map of no weight does not exist
  }
  if (maxW <= 0.0f) return 0.0f;
  float share[3];
  for (int32_t k = 0; k < 3; ++k) share[k] = w[k] / maxW;
  for (int32_t i = 0; i < count; ++i) {
    float product = 1.0f;
    for (int32_t k = 0; k < 3; ++k) {
      // The strongest cue has share 1 and enters unchanged, while a weaker one can lower the
      // product to 1 - share at most. With weights 0.5 and 0.48495 the weaker share is 0.9699, so
      // a cue of 0 leaves a factor of 0.0301.
      if (cue[k] != nullptr) product *= (1.0f - share[k]) + share[k] * cue[k][i];
    }
    combined[i] = product;
  }
  return maxW / (maxW + weights[0]);
}

}  // namespace gripscan
