// When a hand moves, each grid point is weighed by cues that tell hand from
// background: how strongly it moves, how well its motion agrees with the
// hand's mean motion, and how plausible its 3-D position is next to the
// hand's reference point. How much each cue counts depends on the mean
// motion's magnitude through the four cue profiles of the parameters.
#pragma once

#include <cstdint>

#include "gripscan/hand_candidate.h"
#include "gripscan/tracker_params.h"

namespace gripscan {

// Per-point motion of a hand's grid (grid steps) with its confidences.
struct PointMotion {
  const float* motionX;
  const float* motionY;
  const float* confidenceX;
  const float* confidenceY;
};

// The four profile weights (still, motion, direction, depth) for a mean
// motion (mx, my).
void computeCueWeights(const GripscanParams& params, float weights[4], float mx, float my);

// One profile's trapezoid at magnitude m.
float evaluateCueProfile(const CueProfile& profile, float m);

// sqrt(ax ay), each axis rising with |motion| up to the motion window.
void motionMagnitudeCue(const GripscanParams& params, const HandCandidate& hand, float* out,
                        const PointMotion& motion);

// Agreement of each point's direction with the mean motion's, within the
// direction tolerance; 0 everywhere for a zero mean motion.
void motionDirectionCue(const GripscanParams& params, const HandCandidate& hand, float* out,
                        const PointMotion& motion, float mx, float my);

// Plausibility of each point's 3-D position next to the reference point;
// 1 everywhere when depth is null.
void depthDistanceCue(const GripscanParams& params, const HandCandidate& hand, float* out, const float* depth,
                      const int32_t* xs, const int32_t* ys, float referenceDistance, float referenceX,
                      float referenceY);

// The distance and depth factors of the depth cue.
float depthDistanceFactor(float dist);
float depthOffsetFactor(float dz);

// Which cue maps exist for a combination.
struct CueMaps {
  const float* motion;     // null when w1 <= 0
  const float* direction;  // null when w2 <= 0
  const float* depth;      // null when w3 <= 0 or the hand has no depth samples
};

// Writes combined (count values) from the weights and maps and returns the
// motion share s = maxW / (maxW + w0); with no map of positive weight the
// values stay and s is 0.
float combineCues(const float weights[4], const CueMaps& maps, float* combined, int32_t count);

}  // namespace gripscan
