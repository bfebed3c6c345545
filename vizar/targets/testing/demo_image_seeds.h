// Well-formed pictures for the demo's image reader, its fuzz target and the
// target's driver test: PGM with a full and a small maximum, comments, and
// the smallest picture the demo takes; PNG (from the demo's writer) in grey,
// 16-bit grey with alpha, interlaced colour and a 4-bit palette.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/targets/demo_png.h"

namespace testing_support {

inline std::vector<uint8_t> pgmFile(const std::string& header, const Pixels& pixels) {
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

inline std::vector<std::vector<uint8_t>> demoImageSeeds() {
  Pixels small = makeNoise(12, 9, 1, 4);
  for (uint8_t& p : small) p = static_cast<uint8_t>(p % 16);
  const Pixels grey = makeTexturedPicture(24, 18, 6);
  const vizar_demo::RgbImage picture = vizar_demo::rgbFromGrey(grey.data(), 24, 18);
  vizar_demo::RgbImage colour = picture;
  for (size_t i = 0; i < colour.pixels.size(); ++i) colour.pixels[i] = static_cast<uint8_t>(colour.pixels[i] + 40 * (i % 3));
  vizar_demo::RgbImage levels = picture;
  for (uint8_t& p : levels.pixels) p = static_cast<uint8_t>(p & 0xF0);
  using vizar_demo::PngColour;
  return {pgmFile("P5\n# a comment\n32 24\n255\n", makeTexturedPicture(32, 24, 3)),
          pgmFile("P5 12 9 15\n", small),
          pgmFile("P5\t160\r\n160 #\n255\n", makeTexturedPicture(160, 160, 5)),
          vizar_demo::encodePng(picture, {PngColour::Grey, 8, false}),
          vizar_demo::encodePng(picture, {PngColour::GreyAlpha, 16, false}),
          vizar_demo::encodePng(colour, {PngColour::Rgb, 8, true}),
          vizar_demo::encodePng(levels, {PngColour::Palette, 4, false})};
}

}  // namespace testing_support
