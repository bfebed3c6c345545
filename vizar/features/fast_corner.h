// The FAST segment test on the radius-3 circle, its corner score and the
// non-maximum suppression of one level's (or one cell's) corners.
#pragma once

#include <cstdint>

#include "vizar/features/keypoint.h"

namespace vizar {

// The 16 circle pixels in ring order (dx to the right, dy downwards).
inline constexpr int kFastCircleDx[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
inline constexpr int kFastCircleDy[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};

// Contiguous circle pixels that must all be brighter or all darker.
inline constexpr int kFastArcLength = 10;

struct FastWorkState {
  int32_t stride;       // row stride the offsets hold for; 0 = none yet
  int32_t offsets[16];  // address offsets of the circle pixels
  int32_t* rowStart;    // suppression row index (counted block)
  int32_t rowStartCapacity;

  void init();
  void release();
};

// Recomputes the circle offsets only when the stride changes.
void computeFastCircleOffsets(FastWorkState& state, int32_t stride);

// The segment test at p by its definition: 10 contiguous circle pixels all
// greater than v + t or all less than v - t, compared in float. The test
// oracle of the vector path.
bool isFastCornerReference(const uint8_t* p, const int32_t offsets[16], float t);

// max(sum of (c - (v + t)) over brighter pixels, sum of ((v - t) - c) over
// darker ones), summed in ring order in float; 0 when none leaves the band.
float fastScore(const uint8_t* p, const int32_t offsets[16], float t);

// fastScore for many pixels with one threshold. A whole-number threshold in
// [0, 255] makes every term an exact integer, so the sums are exact in any
// order and come from byte lanes; other thresholds take fastScore itself.
// offsets must be the circle of a plane (offsets[0] is three row strides),
// and p a pixel at least 3 pixels inside it.
class FastScorer {
 public:
  explicit FastScorer(float t);
  float operator()(const uint8_t* p, const int32_t offsets[16]) const;

 private:
  float t_;
  int32_t whole_;  // the threshold as an integer, or -1
};

// Corners of the cell [x0, x0 + cellW) x [y0, y0 + cellH) of a width x height
// plane (stride = width), inside the 3-pixel border, in raster order. out[i]
// gets only x and y (level coordinates). Past capacity corners, the
// `capacity` strongest by FastScorer(t) are kept (the earlier in raster order
// among equal scores), still in raster order, and their records also carry
// that score. False only for a missing image or output.
bool detectFastCandidates(FastWorkState& state, const uint8_t* image, int32_t x0, int32_t y0,
                          int32_t width, int32_t height, float t, int32_t cellW, int32_t cellH,
                          KeypointRecord* out, int32_t* count, int32_t capacity);

// The same scan with the reference test, pixel by pixel.
bool detectFastCandidatesReference(FastWorkState& state, const uint8_t* image, int32_t x0,
                                   int32_t y0, int32_t width, int32_t height, float t,
                                   int32_t cellW, int32_t cellH, KeypointRecord* out,
                                   int32_t* count, int32_t capacity);

// Scores raster-ordered candidates and keeps those that no 8-neighbour
// candidate beats with a strictly greater score (x, y and score written).
// Fewer than five candidates keep none. The candidates get their score, and
// their integer position in levelX and levelY. False when the row index cannot be
// allocated or an argument is missing.
bool scoreAndSuppressFast(FastWorkState& state, const uint8_t* image, int32_t width,
                          int32_t height, float t, KeypointRecord* candidates, int32_t n,
                          KeypointRecord* out, int32_t* outCount, int32_t capacity);

}  // namespace vizar
