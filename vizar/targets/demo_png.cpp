/*
 * Draws on RGB pictures in memory and encodes them as PNG files with libpng. encodePng lays out
 * all samples for the requested layout first, then passes row pointers to encode, where libpng
 * delivers the file piece by piece to appendBytes. An empty byte vector stands for failure
 * throughout, and writePng relies on that to avoid creating a file for a picture that could not be
 * encoded.
 */
#include "vizar/targets/demo_png.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>

namespace vizar_demo {

// All three channels get the same value, so encodePng's grey layouts, which read only red, give
// the original samples back.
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
  // Three pixels thick, so the outline survives the contact sheet's downscale.
  for (int32_t dy = -1; dy <= 1; ++dy) {
    for (int32_t dx = -1; dx <= 1; ++dx) {
      const int32_t px = x + dx, py = y + dy;
      // Clipping is per pixel: a point at (0, 0) still paints the four pixels of its block that
      // lie inside.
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
  // Written the positive way so that a NaN coordinate, which fails every comparison, is skipped
  // too. The limit also keeps the step count and the rounded coordinates well inside int32_t.
  if (!(std::fabs(x0) < limit && std::fabs(y0) < limit && std::fabs(x1) < limit && std::fabs(y1) < limit)) return;
  const double length = std::hypot(x1 - x0, y1 - y0);
  // The extra step keeps the divisor at least 1 when both ends coincide, and neighbouring points
  // less than a pixel apart. From (0, 0) to (3, 4) the length is 5, so 6 steps plot 7 points.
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
    // Wraps the last point back to the first: with 4 points the last side runs from 3 to 0. A
    // count of 0 never gets here, so the remainder has no zero divisor.
    const int j = (i + 1) % count;
    drawLine(image, xy[2 * i], xy[2 * i + 1], xy[2 * j], xy[2 * j + 1], r, g, b);
  }
}

// The factor must be at least 1. Rows and columns that do not fill a whole block are dropped: 7 x
// 5 by 2 gives 3 x 2. Means round down, so a block of 1, 2, 2, 2 becomes 1.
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
      // A negative corner cuts the tile's left or top: with x = -2, columns 2 to 4 of a tile 5
      // wide land in sheet columns 0 to 2.
      if (sx < 0 || sy < 0 || sx >= sheet.width || sy >= sheet.height) continue;
      for (int c = 0; c < 3; ++c) {
        sheet.pixels[(static_cast<size_t>(sy) * sheet.width + sx) * 3 + c] =
            tile.pixels[(static_cast<size_t>(ty) * tile.width + tx) * 3 + c];
      }
    }
  }
}

namespace {

// encodePng relies on this check for more than libpng's sake: its sample shift and its palette
// limit of 1 << bitDepth assume one of these depths.
bool validLayout(const PngLayout& layout) {
  const int32_t d = layout.bitDepth;
  switch (layout.colour) {
    case PngColour::Grey: return d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
    case PngColour::Palette: return d == 1 || d == 2 || d == 4 || d == 8;
    default: return d == 8 || d == 16;
  }
}

int colourType(PngColour colour) {
  switch (colour) {
    case PngColour::Grey: return PNG_COLOR_TYPE_GRAY;
    case PngColour::GreyAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngColour::Rgb: return PNG_COLOR_TYPE_RGB;
    case PngColour::RgbAlpha: return PNG_COLOR_TYPE_RGB_ALPHA;
    case PngColour::Palette: return PNG_COLOR_TYPE_PALETTE;
  }
  return PNG_COLOR_TYPE_RGB;
}

// The io pointer is the byte vector encodePng registered with png_set_write_fn. libpng calls this
// many times, in file order, so appending is enough.
void appendBytes(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

// A vector needs no flushing, but libpng must be given a function: its default flush would treat
// the io pointer as a FILE.
void flushNothing(png_structp) {}

// libpng reports errors by longjmp: this frame holds nothing that needs
// destroying, and everything it fills lives with the caller.
bool encode(png_structp png, png_infop info, const RgbImage& image, const PngLayout& layout,
            const std::vector<png_color>& palette, png_bytepp rows) {
  // Must come before the other libpng calls in this function: an error in any of them jumps back
  // here with a nonzero value.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
               layout.bitDepth, colourType(layout.colour),
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette is filled for the Palette layout alone, and it has to be set before png_write_info
  // writes the chunks ahead of the image data.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  // Samples below 8 bits are held one to a byte; libpng packs them.
  if (layout.bitDepth < 8) png_set_packing(png);
  // Takes all rows at once because an interlaced file needs several passes over them;
  // png_write_image makes those passes itself.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<uint8_t> encodePng(const RgbImage& image, const PngLayout& layout) {
  if (!validLayout(layout) || image.width < 1 || image.height < 1) return {};
  const bool alpha = layout.colour == PngColour::GreyAlpha || layout.colour == PngColour::RgbAlpha;
  const int32_t colours = layout.colour == PngColour::Rgb || layout.colour == PngColour::RgbAlpha ? 3 : 1;
  const int32_t channels = colours + (alpha ? 1 : 0), bytesPerSample = layout.bitDepth == 16 ? 2 : 1;
  const size_t rowBytes = static_cast<size_t>(image.width) * channels * bytesPerSample;
  std::vector<uint8_t> samples(rowBytes * image.height);
  std::vector<png_color> palette;
  size_t at = 0;
  // Writes one sample and moves on. At 2 bits, 200 becomes 200 >> 6 = 3; at 16 bits, 0xAB is
  // stored twice, giving 0xABAB.
  auto put = [&](uint8_t v) {
    if (bytesPerSample == 2) samples[at++] = v;  // v * 257, high byte first
    samples[at++] = layout.bitDepth < 8 ? static_cast<uint8_t>(v >> (8 - layout.bitDepth)) : v;
  };
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
      if (layout.colour == PngColour::Palette) {
        size_t index = 0;
        // A linear search keeps the colours in order of first appearance, and the palette never
        // exceeds 256 entries.
        while (index < palette.size() &&
               !(palette[index].red == p[0] && palette[index].green == p[1] && palette[index].blue == p[2])) {
          ++index;
        }
        if (index == palette.size()) {
          // At depth 1 the palette holds two colours, so a third one ends the encoding with an
          // empty result.
          if (palette.size() == (size_t{1} << layout.bitDepth)) return {};
          palette.push_back({p[0], p[1], p[2]});
        }
        samples[at++] = static_cast<uint8_t>(index);
        continue;
      }
      for (int32_t c = 0; c < colours; ++c) put(p[c]);
      // At x = 5, y = 2 this is 11 * 37 = 407, stored as 151 after the cast.
      if (alpha) put(static_cast<uint8_t>((x + 3 * y) * 37));
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  // These point into samples, which must not be resized from here until encoding ends.
  for (int32_t y = 0; y < image.height; ++y) rows[y] = &samples[static_cast<size_t>(y) * rowBytes];

  std::vector<uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool encoded = false;
  if (info) {
    png_set_write_fn(png, &bytes, appendBytes, flushNothing);
    encoded = encode(png, info, image, layout, palette, rows.data());
  }
  // Runs after success and failure alike, since encode returns normally even after a libpng error.
  // info is null when only the first creation succeeded.
  if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  // An error can strike after some bytes were delivered; clearing them keeps a partial file from
  // passing as a whole one.
  if (!encoded) bytes.clear();
  return bytes;
}

bool writePng(const std::string& path, const RgbImage& image) {
  const std::vector<uint8_t> bytes = encodePng(image);
  std::FILE* file = bytes.empty() ? nullptr : std::fopen(path.c_str(), "wb");
  const bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The file is closed even after a short write. The result counts because buffered bytes may only
  // reach the disk, and fail, at this point.
  const bool closed = file && std::fclose(file) == 0;
  if (!written || !closed) std::printf("cannot write %s\n", path.c_str());
  return written && closed;
}

}  // namespace vizar_demo
