// The pieces of one hand's update through a frame: mean motion, learning,
// spread, depth statistics, the velocity blend and the two scores. The
// update itself is GripscanTracker::updateCandidate.
#pragma once

#include <cstdint>

#include "gripscan/hand_candidate.h"
#include "gripscan/tracker_params.h"

namespace gripscan {

struct MeanMotion {
  float x = 0.0f;
  float y = 0.0f;
};

// Weighted mean of the per-point motion, each component floored to 0 where
// its magnitude is below minPointMotion; (0, 0) when the weights sum to 0 or
// less.
MeanMotion meanMotion(const float* weights, const float* motionX, const float* motionY, int32_t count,
                      float minPointMotion);

// Whether a hand with mean-motion magnitude m counts as still.
inline bool isStill(float motionThreshold, float m) { return motionThreshold > m; }

// For each point in the frame: accumulated = mask ((1 - r) accumulated +
// r values); points outside keep their value.
void accumulateWeights(const GripscanParams& params, HandCandidate& hand, const int32_t* xs, const int32_t* ys,
                       const float* values, float rate);

// Shift in pixels from the hand's centre to the weighted centroid of its
// grid points in the frame: (sum w x / sum w - centreX W, sum w y / sum w -
// centreY H) over the pointCount points; (0, 0) when the weights of the
// points in the frame sum to 0 or less.
void weightedCentroidShift(const GripscanParams& params, const HandCandidate& hand, const int32_t* xs,
                           const int32_t* ys, const float* weights, float* shiftX, float* shiftY);

// Spread of the accumulated weights over the grid in grid steps; false
// (nothing written) when the weights sum to 0 or less.
bool computeSpread(const HandCandidate& hand, float* spreadX, float* spreadY);

// Weighted mean of two arrays' product: sum w a / sum w over all points; 0
// when sum w is not positive.
float weightedMean(const float* weights, const float* values, int32_t count);
// The same over the points whose value is above 0 only.
float weightedMeanOfPositive(const float* weights, const float* values, int32_t count);
// Share of the foreground weight on points with a depth above 0; 0 when the
// foreground sums to 0 or less.
float depthCoverage(const float* foreground, const float* depth, int32_t count);
// referenceDepth / meanDepth when both are above 0, else 1.
float depthRatioScale(float referenceDepth, float meanDepth);

// 1 for the first frames, then the blend toward the centroid that the
// velocity knees give for a shift of (dx, dy) pixels.
float velocityBlendFactor(const GripscanParams& params, const HandCandidate& hand, float dx, float dy);
// How well the weight spread matches the reference spread, in [0, 1].
float shapeScore(const GripscanParams& params, const HandCandidate& hand);
// The visible share of the hand's window through the visibility knee.
float visibilityScore(const GripscanParams& params, const HandCandidate& hand);

}  // namespace gripscan
