// Motion of the image at every point of a hand's grid between the previous
// frame and this one, along rows and along columns, with a confidence each:
// a one-dimensional gradient constraint (temporal difference over spatial
// gradient) pooled over neighbouring grid points with triangular weights.
// Works on the luma samples at the grid only. Motion is in grid steps per
// frame, positive towards larger columns and rows.
#pragma once

#include <cstdint>

namespace gripscan {

struct GridMotionInput {
  const float* weights;      // per point, scales the confidences
  const int32_t* xs;         // grid pixel columns
  const int32_t* ys;         // grid pixel rows
  const uint8_t* previous;   // luma of the last frame at the same points
  const uint8_t* current;    // luma of this frame
  int32_t windowX, windowY;  // motion window in grid steps
  int32_t cols, rows;        // grid size
  int32_t width, height;     // frame size
  int32_t maxTemporalDiff;   // D: the largest |dt| a pair weighs with
  float maxGradient;         // G
};

struct GridMotionOutput {
  float* motionX;
  float* motionY;
  float* confidenceX;
  float* confidenceY;
};

// Fills the four outputs for cols x rows points; points outside the frame
// get motion 0 and confidence 0. With scratch (scratchWords 32-bit words,
// 5 (max(cols, rows) + 1) are needed) the window sums come from running
// sums of each line, in O(1) per line instead of O(window); the results are
// bit-identical to the reference, which runs instead when the scratch is
// too small or the window is so large that a float sum of the reference
// could round (the sums are then no longer exact integers).
void estimateGridMotion(const GridMotionInput& in, const GridMotionOutput& out, uint32_t* scratch = nullptr,
                        int32_t scratchWords = 0);

// The definition: every window sum formed pair by pair in single precision.
void estimateGridMotionReference(const GridMotionInput& in, const GridMotionOutput& out);

}  // namespace gripscan
