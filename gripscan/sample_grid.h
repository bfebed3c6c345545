// A hand is analysed at a regular grid of at most P points over its pixel
// window: the grid step and size, the points' pixel positions, and the colour
// foreground test (a point is foreground when its colour is closer to the
// hand's reference colour than to every colour at the window's border).
#pragma once

#include <cstdint>

#include "gripscan/hand_candidate.h"
#include "gripscan/tracker_params.h"

namespace gripscan {

// Largest window side, in pixels, that a grid is built on: far beyond any
// frame, and small enough that every window coordinate of a frame-sized
// centre stays exact in single precision and inside the int range.
inline constexpr float kMaxWindowPixels = 16777216.0f;  // 2^24

// Sets stepX = stepY = s, the step that spreads about P = pointsPerHand
// points over the window: s solves (w/s + 1)(h/s + 1) = P, at least 1; 1 for
// windows under 2 pixels or P < 2.
void chooseSampleStep(const GripscanParams& params, HandCandidate& hand);

// Step and grid size for a new hand. False (grid sizes written, pointCount
// unchanged) when the grid needs more than pointCapacity points, or the
// window is not finite or wider or higher than kMaxWindowPixels. Counting
// stops once a side passes the capacity, so a huge window ends promptly.
bool setupCandidateGrid(const GripscanParams& params, HandCandidate& hand);

// Chooses the step again for the current window and writes the grid's pixel
// coordinates (gridCols x gridRows, row by row); points may lie outside the
// frame.
void buildSampleGrid(const GripscanParams& params, HandCandidate& hand, int32_t* xs, int32_t* ys);

// Colour foreground into out (pointCount values). A hand of age 0 gets the
// plain 0/1 decision, an older one (1 - b) + b decision with b =
// foregroundBlend; with b = 0 the map keeps its values.
void computeForegroundMap(const GripscanParams& params, const HandCandidate& hand, const int32_t* xs,
                          const int32_t* ys, const uint8_t* luma, const uint8_t* u, const uint8_t* v, float* out);

// The reference colour becomes the samples of the grid's centre point.
void setReferenceFromCentre(HandCandidate& hand, const uint8_t* luma, const uint8_t* u, const uint8_t* v);

// Per-point helpers of hint intake and the update, over the hand's
// pointCount points (none when it is 0 or less).
void fillWithOnes(const HandCandidate& hand, float* map);
// The luma samples become the hand's previousLuma, for the next frame's
// motion estimate; loadPreviousLuma copies them out again.
void storePreviousLuma(HandCandidate& hand, const uint8_t* luma);
void loadPreviousLuma(const HandCandidate& hand, uint8_t* out);
// map times the hand's mask; nothing when the hand has no mask.
void applyHandMask(const HandCandidate& hand, float* map);

}  // namespace gripscan
