// The bodies of the exported calls (gripscan.h states their contracts);
// gripscan.cpp only forwards to them. Every failure returns
// GRIPSCAN_ERROR_INVALID_ARGUMENT and leaves the tracker as it was, except
// where gripscan.h says otherwise.
#pragma once

#include <cstdint>

#include "gripscan/gripscan.h"

namespace gripscan {

int32_t getDefaultParams(HandTrackParams* out);
int32_t initTracker(int32_t width, int32_t height, int32_t pitch, int32_t maxHands, void* work, uint32_t workSize);
int32_t track(const uint8_t* image, const HandTrackParams* params, const float (*hints)[4], int32_t hintCount,
              HandResult* out, int32_t maxOut, int32_t* count, void* tracker);
int32_t removeHand(uint32_t id, HandResult* out, int32_t maxOut, int32_t* count, void* tracker);
int32_t setDepthImage(uint32_t id, const HandDepthImage* image, void* tracker);
int32_t setHandReference(uint32_t id, const HandReference* reference, void* tracker);
int32_t getHandRegion(uint32_t id, int32_t minHalfWidth, int32_t minHalfHeight, float* x0, float* y0, float* x1,
                      float* y1, void* tracker);

}  // namespace gripscan
