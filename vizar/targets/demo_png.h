// The demo's annotated pictures: RGB drawing and PNG files (libpng), for the
// demo program only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vizar_demo {

struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // r, g, b, rows packed
};

RgbImage rgbFromGrey(const uint8_t* grey, int32_t width, int32_t height);
// A closed outline through the points (x0, y0, x1, y1, ...), clipped to the image.
void drawOutline(RgbImage& image, const double* xy, int count, uint8_t r, uint8_t g, uint8_t b);
// The mean of each factor x factor block.
RgbImage downscale(const RgbImage& image, int32_t factor);
// Copies tile into sheet with its top-left corner at (x, y), clipped.
void paste(RgbImage& sheet, const RgbImage& tile, int32_t x, int32_t y);
// False, with a message printed, when the file cannot be written.
bool writePng(const std::string& path, const RgbImage& image);

}  // namespace vizar_demo
