#include "vizar/targets/descriptor_matching.h"

#include <cfloat>

#include "vizar/core/vector_distance.h"

namespace vizar {

bool compareMatchesByScore(const DescriptorMatch& a, const DescriptorMatch& b) {
  if (a.score > b.score) return true;
  // A NaN is below every number, so the relation stays a strict weak order.
  return a.score == a.score && b.score != b.score;
}

int32_t matchDescriptorSets(const ImageKeypointSet* model, const ImageKeypointSet* frame,
                            DescriptorMatchSet* out, bool ambiguityCheck) {
  if (!out) return 0;
  if (!model || !frame || !out->resize(model->count)) {
    out->count = 0;
    return 0;
  }
  uint32_t matched = 0;
  for (uint32_t i = 0; i < model->count; ++i) {
    const float* descriptor = model->data[i].descriptor;
    float nearest = FLT_MAX;
    float second = FLT_MAX;
    uint32_t nearestIndex = 0;
    for (uint32_t j = 0; j < frame->count; ++j) {
      const float d = descriptorDistanceL2(descriptor, frame->data[j].descriptor, 32);
      if (d < nearest) {
        second = nearest;
        nearest = d;
        nearestIndex = j;
      } else if (d < second) {
        second = d;  // a tie with the nearest lands here and fails the ratio
      }
    }
    if (!(nearest < kMaxMatchDistance)) continue;
    // Written the positive way: a 0 / 0 ratio (two identical frame
    // descriptors) is NaN and must not pass.
    if (!(nearest / second <= kMaxMatchRatio)) continue;
    if (ambiguityCheck && !(second >= kMinSecondDistance)) continue;
    out->data[matched++] = {i, nearestIndex, -nearest};
  }
  out->count = matched;
  return static_cast<int32_t>(matched);
}

}  // namespace vizar
