// The demo's annotated pictures: RGB drawing and PNG files (libpng), for the
// demo program only. The encoder also writes every layout the demo's PNG
// reader converts, so its tests make their files here.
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
enum class PngColour { Grey, GreyAlpha, Rgb, RgbAlpha, Palette };

struct PngLayout {
  PngColour colour = PngColour::Rgb;
  int32_t bitDepth = 8;  // Grey 1, 2, 4, 8 or 16; Palette 1, 2, 4 or 8; the others 8 or 16
  bool interlaced = false;
};

// The bytes of a PNG file of image in that layout. Grey comes from the red
// channel, cut to the top bitDepth bits below 8 and widened as v * 257 at
// 16; alpha is the pattern (x + 3 y) * 37 mod 256, which a reader of grey
// must ignore; a palette lists the image's colours in their first order.
// Empty for a layout PNG does not have or a palette too small for them.
std::vector<uint8_t> encodePng(const RgbImage& image, const PngLayout& layout = {});

// False, with a message printed, when the file cannot be written.
bool writePng(const std::string& path, const RgbImage& image);

}  // namespace vizar_demo
