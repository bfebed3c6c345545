// The soft-cascade tree of the hand model, evaluated on one window: each node
// sums the votes of rectangle-pair features read from the plain and tilted
// cells of the level strip, with early rejection, and the walk ends at a leaf
// with a label and a calibrated score.
#pragma once

#include <cstdint>

#include "grip/level_strip.h"
#include "grip/model_blob.h"

namespace grip {

struct WindowClass {
  int32_t label;  // -1: no hit
  int32_t leaf;   // index of the leaf node (0 without a hit)
  float score;
};

struct NodeValue {
  float value;
  bool rejected;
};

// Piecewise-linear map of the running score through n points (n = 0: r).
float calibrateScore(float r, int32_t n, const float* x, const float* y);

// Response of one feature: sum over the four lanes of
// |a + weight x b|, a and b the two rectangle sums.
float featureResponse(const FeatureCell* anchor, const uint8_t* feature);

// The node's vote sum plus its bias, and whether it rejected the window
// given the running score r. Features go in groups of four (early rejection
// tested on the fourth of each group), then one by one.
NodeValue evaluateNode(const FeatureCell* anchor, const uint8_t* features, int32_t featureCount, float bias,
                       float r);
// The same computed one lane and one feature at a time: the definition, kept
// as the test oracle.
NodeValue evaluateNodeReference(const FeatureCell* anchor, const uint8_t* features, int32_t featureCount,
                                float bias, float r);

// `anchor` is the cell of the window's anchor point (top-left pixel + (1, 1));
// the model was validated for this window size.
WindowClass classifyWindow(const FeatureCell* anchor, const CascadeModelView& model);
WindowClass classifyWindowReference(const FeatureCell* anchor, const CascadeModelView& model);

}  // namespace grip
