// Nearest-neighbour matching of an image target's keypoint descriptors
// against a frame's, with a distance-ratio test.
#pragma once

#include <cstdint>

#include "vizar/targets/growable_array.h"
#include "vizar/targets/image_target_model.h"

namespace vizar {

struct DescriptorMatch {
  uint32_t modelIndex;
  uint32_t frameIndex;
  float score;  // the negated nearest distance: larger is better
};

using DescriptorMatchSet = GrowableArray<DescriptorMatch>;

// Nearest distances at or above this never match.
inline constexpr float kMaxMatchDistance = 0.0064f;
// The nearest may be at most this fraction of the second nearest.
inline constexpr float kMaxMatchRatio = 0.9f;
// With the ambiguity check, the second nearest must be at least this far.
inline constexpr float kMinSecondDistance = 0.003f;

// True when a's score is greater than b's; NaN scores sort after every
// number, so the relation stays a strict weak ordering.
bool compareMatchesByScore(const DescriptorMatch& a, const DescriptorMatch& b);

// For each model keypoint in order, the mean squared descriptor distances to
// every frame keypoint: it is matched to the first frame keypoint of the
// smallest distance when that distance is below kMaxMatchDistance and at most
// kMaxMatchRatio of the smallest distance to any other frame keypoint (no
// other: the largest float), and, with ambiguityCheck, that second distance
// is at least kMinSecondDistance. out holds the matches in model order;
// returns their number. 0, out empty, for missing sets or when out cannot
// grow.
int32_t matchDescriptorSets(const ImageKeypointSet* model, const ImageKeypointSet* frame,
                            DescriptorMatchSet* out, bool ambiguityCheck);

}  // namespace vizar
