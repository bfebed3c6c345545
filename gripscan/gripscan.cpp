// The exported functions of libgripscan.
#include "gripscan/gripscan.h"

#include "gripscan/tracker_calls.h"
#include "gripscan/work_block.h"

extern "C" {

// The functions in this block forward their arguments unchanged and return the inner result as it
// is, so checks and status codes belong in the functions they call. C linkage leaves no room for
// overloads of these names.
uint32_t gripscanGetWorkMemorySize(int32_t maxHands) { return gripscan::workMemorySize(maxHands); }

int32_t gripscanGetDefaultParams(HandTrackParams* out) { return gripscan::getDefaultParams(out); }

int32_t gripscanInit(int32_t width, int32_t height, int32_t pitch, int32_t maxHands, void* work, uint32_t workSize) {
  return gripscan::initTracker(width, height, pitch, maxHands, work, workSize);
}

// hints points to rows of four floats, so hints[i][2] is the width of rectangle i. The tracker
// argument is the same address that was given to gripscanInit as work.
int32_t gripscanTrack(const uint8_t* image, const HandTrackParams* params, const float (*hints)[4], int32_t hintCount,
                      HandResult* out, int32_t maxOut, int32_t* count, void* tracker) {
  return gripscan::track(image, params, hints, hintCount, out, maxOut, count, tracker);
}

int32_t gripscanRemoveHand(uint32_t id, HandResult* out, int32_t maxOut, int32_t* count, void* tracker) {
  return gripscan::removeHand(id, out, maxOut, count, tracker);
}

int32_t gripscanSetDepthImage(uint32_t id, const HandDepthImage* image, void* tracker) {
  return gripscan::setDepthImage(id, image, tracker);
}

int32_t gripscanSetHandReference(uint32_t id, const HandReference* reference, void* tracker) {
  return gripscan::setHandReference(id, reference, tracker);
}

int32_t gripscanGetHandRegion(uint32_t id, int32_t minHalfWidth, int32_t minHalfHeight, float* x0, float* y0,
                              float* x1, float* y1, void* tracker) {
  return gripscan::getHandRegion(id, minHalfWidth, minHalfHeight, x0, y0, x1, y1, tracker);
}

}  // extern "C"
