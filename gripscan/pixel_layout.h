// Where the three 8-bit channels of a pixel lie in the caller's frame, for
// the five memory layouts the tracker reads, and the one sampling routine
// that serves all of them.
#pragma once

#include <cstdint>

namespace gripscan {

enum PixelLayoutCode : int32_t {
  kLayoutGrey = 0,
  kLayoutInterleaved = 1,  // Y, U, V per pixel
  kLayoutPlanar444 = 2,    // three planes of W x H
  kLayoutYuyv = 3,         // Y0 U Y1 V per pixel pair
  kLayoutPlanar420 = 4,    // Y plane, then U, then V at half size
};

struct PixelLayout {
  int32_t lumaStride = 0;
  int32_t lumaStep = 1;
  int32_t lumaRowFactor = 1;
  int32_t chromaStride = 0;
  int32_t chromaStep = 1;
  int32_t chromaRowFactor = 1;
  int32_t uOffset = 0;
  int32_t vOffset = 0;
  int32_t chromaShiftX = 0;
  int32_t chromaShiftY = 0;

  // Sets every field for a layout code; pitch <= 0 means packed rows. A code
  // outside 0..4 leaves the layout as it was.
  void setFromCode(int32_t code, int32_t width, int32_t height, int32_t pitch);
};

// Y, U and V of each point (xs[i], ys[i]) of a width x height frame; points
// outside the frame read nothing and give (0, 0, 0).
void sampleYuv(const PixelLayout& layout, const uint8_t* image, int32_t width, int32_t height, uint8_t* luma,
               uint8_t* u, uint8_t* v, const int32_t* xs, const int32_t* ys, int32_t count);

}  // namespace gripscan
