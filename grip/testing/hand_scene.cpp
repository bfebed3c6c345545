/*
 * Paints bright squares onto a flat background to give the detector images with known contents.
 */
#include "grip/testing/hand_scene.h"

#include <cstddef>

namespace grip_testing {

std::vector<uint8_t> squaresImage(int32_t width, int32_t height, int32_t pitch, const std::vector<Square>& squares,
                                  uint8_t background) {
  std::vector<uint8_t> image(static_cast<std::size_t>(pitch) * height, 77);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t v = background;
      for (const Square& s : squares) {
        // The loop does not stop at the first match, so where squares overlap the last one in the
        // list wins. The right and bottom edges are exclusive.
        if (x >= s.x && x < s.x + s.size && y >= s.y && y < s.y + s.size) v = s.brightness;
      }
      image[static_cast<std::size_t>(y) * pitch + x] = v;
    }
  }
  return image;
}

std::vector<Square> threeSquares() { return {{32, 28, 64, 200}, {224, 28, 64, 180}, {128, 144, 64, 160}}; }

}  // namespace grip_testing
