// Procedural test scenes for the hand detector: a dark image with bright
// squares standing in for hands.
#pragma once

#include <cstdint>
#include <vector>

namespace grip_testing {

struct Square {
  int32_t x, y, size;
  uint8_t brightness;
};

// A width x height image of `background` with the squares drawn, rows
// `pitch` bytes apart (the padding holds 77).
std::vector<uint8_t> squaresImage(int32_t width, int32_t height, int32_t pitch, const std::vector<Square>& squares,
                                  uint8_t background = 20);

// Three 64 x 64 squares of brightness 200, 180 and 160 on a 320 x 240 image,
// far enough apart that their detections do not overlap.
std::vector<Square> threeSquares();

}  // namespace grip_testing
