#include "vizar/targets/demo_png.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>

namespace vizar_demo {

RgbImage rgbFromGrey(const uint8_t* grey, int32_t width, int32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    out.pixels[3 * i] = out.pixels[3 * i + 1] = out.pixels[3 * i + 2] = grey[i];
  }
  return out;
}

namespace {

void plot(RgbImage& image, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
  // Two pixels thick, so the outline survives the contact sheet's downscale.
  for (int32_t dy = 0; dy < 2; ++dy) {
    for (int32_t dx = 0; dx < 2; ++dx) {
      const int32_t px = x + dx, py = y + dy;
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
      uint8_t* p = &image.pixels[(static_cast<size_t>(py) * image.width + px) * 3];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

void drawLine(RgbImage& image, double x0, double y0, double x1, double y1, uint8_t r, uint8_t g, uint8_t b) {
  // Far-off corners (a pose seen edge-on) would make endless lines: skip them.
  const double limit = 1e5;
  if (!(std::fabs(x0) < limit && std::fabs(y0) < limit && std::fabs(x1) < limit && std::fabs(y1) < limit)) return;
  const double length = std::hypot(x1 - x0, y1 - y0);
  const int steps = static_cast<int>(std::ceil(length)) + 1;
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    plot(image, static_cast<int32_t>(std::lround(x0 + t * (x1 - x0))),
         static_cast<int32_t>(std::lround(y0 + t * (y1 - y0))), r, g, b);
  }
}

}  // namespace

void drawOutline(RgbImage& image, const double* xy, int count, uint8_t r, uint8_t g, uint8_t b) {
  for (int i = 0; i < count; ++i) {
    const int j = (i + 1) % count;
    drawLine(image, xy[2 * i], xy[2 * i + 1], xy[2 * j], xy[2 * j + 1], r, g, b);
  }
}

RgbImage downscale(const RgbImage& image, int32_t factor) {
  RgbImage out;
  out.width = image.width / factor;
  out.height = image.height / factor;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int32_t y = 0; y < out.height; ++y) {
    for (int32_t x = 0; x < out.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        for (int32_t dy = 0; dy < factor; ++dy) {
          for (int32_t dx = 0; dx < factor; ++dx) {
            sum += image.pixels[((static_cast<size_t>(y) * factor + dy) * image.width + x * factor + dx) * 3 + c];
          }
        }
        out.pixels[(static_cast<size_t>(y) * out.width + x) * 3 + c] =
            static_cast<uint8_t>(sum / static_cast<uint32_t>(factor * factor));
      }
    }
  }
  return out;
}

void paste(RgbImage& sheet, const RgbImage& tile, int32_t x, int32_t y) {
  for (int32_t ty = 0; ty < tile.height; ++ty) {
    for (int32_t tx = 0; tx < tile.width; ++tx) {
      const int32_t sx = x + tx, sy = y + ty;
      if (sx < 0 || sy < 0 || sx >= sheet.width || sy >= sheet.height) continue;
      for (int c = 0; c < 3; ++c) {
        sheet.pixels[(static_cast<size_t>(sy) * sheet.width + sx) * 3 + c] =
            tile.pixels[(static_cast<size_t>(ty) * tile.width + tx) * 3 + c];
      }
    }
  }
}

namespace {

// libpng reports errors by longjmp: nothing here changes after the setjmp.
bool encode(png_structp png, png_infop info, std::FILE* file, const RgbImage& image) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < image.height; ++y) {
    png_write_row(png, &image.pixels[static_cast<size_t>(y) * image.width * 3]);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool writePng(const std::string& path, const RgbImage& image) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::printf("cannot write %s\n", path.c_str());
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool encoded = png && info && encode(png, info, file, image);
  if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  const bool closed = std::fclose(file) == 0;
  if (!encoded || !closed) std::printf("cannot write %s\n", path.c_str());
  return encoded && closed;
}

}  // namespace vizar_demo
