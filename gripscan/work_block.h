// The caller's work block: its size for a capacity, building the tracker
// in it, and finding the tracker again from the block's address. A block
// counts as a tracker only when it is 8-byte aligned (the records hold
// pointers) and carries the mark init writes last.
#pragma once

#include <cstdint>

#include "gripscan/hand_tracker.h"

namespace gripscan {

// Points per hand and pixel layout of the exported init.
inline constexpr int32_t kExportedPointsPerHand = 1200;

// Block bytes for a capacity with 1200 points per hand; 400 for maxHands
// <= 0, and 0 when the size does not fit in 32 bits.
uint32_t workMemorySize(int32_t maxHands);

// Builds a tracker in work (checked by the caller: aligned, exact size)
// with the given init options; the mark is written last. Null when the
// layout fails, with the block left unmarked.
GripscanTracker* buildTracker(void* work, int32_t width, int32_t height, int32_t pitch, int32_t maxHands,
                              const HandInitOptions& options);

// The tracker in an initialised block; null for null, unaligned or
// unmarked blocks.
GripscanTracker* trackerInBlock(void* block);

}  // namespace gripscan
