/*
 * Paints lines, frames and crosses straight into a caller's packed image. Lines go through one
 * shared walk that steps along the longer axis, computes the other coordinate in float and skips
 * steps that land outside. Frames and crosses clip their ranges first. All of them end in a pixel
 * write that checks nothing, so the clipping before it is what keeps writes inside the image.
 */
#include "vizar/core/drawing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vizar {
namespace {

// The caller must have checked x and y. The offset is computed in 64 bits so that large images do
// not overflow it.
inline void setPixel(uint8_t* image, int32_t width, int32_t x, int32_t y, uint8_t channels, const uint8_t* colour) {
  std::memcpy(image + (static_cast<int64_t>(y) * width + x) * channels, colour, channels);
}

// The rounded minor coordinate as an index, or -1 when it falls outside
// [0, limit): the test is made in float so that no out-of-range value is
// converted.
inline int32_t minorIndex(float value, int32_t limit) {
  // Halves round away from zero: with limit 5, 4.4 gives 4 but 4.5 gives 5 and is rejected. NaN
  // fails the comparison and also returns -1.
  const float r = std::roundf(value);
  return r >= 0.0f && r < static_cast<float>(limit) ? static_cast<int32_t>(r) : -1;
}

// Walks t from max(lo, 0) to min(hi, majorSize - 1), the minor coordinate
// roundf(slope t + intercept); plot(t, minor) for every minor inside.
template <typename Plot>
void walk(int64_t lo, int64_t hi, int32_t majorSize, int32_t minorSize, float slope, float intercept, Plot plot) {
  // Clipping before the loop bounds the work by the image, not the line: ends at the int32 limits
  // on a 7-pixel axis still take 7 steps. The 64-bit counter cannot overflow.
  const int64_t first = std::max<int64_t>(lo, 0);
  const int64_t last = std::min<int64_t>(hi, static_cast<int64_t>(majorSize) - 1);
  for (int64_t t = first; t <= last; ++t) {
    const int32_t m = minorIndex(slope * static_cast<float>(t) + intercept, minorSize);
    if (m >= 0) plot(static_cast<int32_t>(t), m);
  }
}

}  // namespace

void drawLine(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t xa, int32_t ya,
              int32_t xb, int32_t yb, const uint8_t colour[3]) {
  // Coinciding points would make the slope below 0 / 0.
  if ((xa == xb && ya == yb) || channels != 3) return;
  const int64_t dx = std::llabs(static_cast<int64_t>(xa) - xb);
  const int64_t dy = std::llabs(static_cast<int64_t>(ya) - yb);
  // Stepping along the longer axis keeps the slope within -1 to 1, so the line has no gaps. Equal
  // lengths go this way too.
  if (dx >= dy) {
    const float slope = static_cast<float>(static_cast<int64_t>(yb) - ya) / static_cast<float>(static_cast<int64_t>(xb) - xa);
    // The intercept is anchored at the end with the smaller x. From (9, 0) to (0, 3) the slope is
    // 3 / -9, the anchor is (0, 3) and the intercept is 3.
    const bool bFirst = xb <= xa;
    const float x0 = static_cast<float>(bFirst ? xb : xa), y0 = static_cast<float>(bFirst ? yb : ya);
    walk(std::min(xa, xb), std::max(xa, xb), width, height, slope, y0 - slope * x0,
         [&](int32_t x, int32_t y) { setPixel(image, width, x, y, 3, colour); });
  } else {
    const float slope = static_cast<float>(static_cast<int64_t>(xb) - xa) / static_cast<float>(static_cast<int64_t>(yb) - ya);
    const bool bFirst = yb <= ya;
    const float x0 = static_cast<float>(bFirst ? xb : xa), y0 = static_cast<float>(bFirst ? yb : ya);
    // The axes are exchanged here, so the callback receives y first.
    walk(std::min(ya, yb), std::max(ya, yb), height, width, slope, x0 - slope * y0,
         [&](int32_t y, int32_t x) { setPixel(image, width, x, y, 3, colour); });
  }
}

// With xa > xb the range is empty. With xa == xb the division gives infinity or NaN, the minor
// coordinate turns into NaN, and nothing is drawn.
void drawLineXMajor(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t xa, int32_t ya,
                    int32_t xb, int32_t yb, const uint8_t colour[3]) {
  if (channels != 3) return;
  const float slope = static_cast<float>(static_cast<int64_t>(ya) - yb) / static_cast<float>(static_cast<int64_t>(xa) - xb);
  walk(xa, xb, width, height, slope, static_cast<float>(ya) - slope * static_cast<float>(xa),
       [&](int32_t x, int32_t y) { setPixel(image, width, x, y, channels, colour); });
}

void drawLineYMajor(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t xa, int32_t ya,
                    int32_t xb, int32_t yb, const uint8_t colour[3]) {
  if (channels != 3) return;
  const float slope = static_cast<float>(static_cast<int64_t>(xa) - xb) / static_cast<float>(static_cast<int64_t>(ya) - yb);
  walk(ya, yb, height, width, slope, static_cast<float>(xa) - slope * static_cast<float>(ya),
       [&](int32_t y, int32_t x) { setPixel(image, width, x, y, channels, colour); });
}

void drawFrame(uint8_t* image, int32_t width, int32_t height, uint8_t bytesPerPixel, int32_t thickness,
               const uint8_t* colour) {
  if (width <= 0 || height <= 0 || thickness <= 0) return;
  // A border thicker than the image covers all of it; clamping keeps every
  // write inside.
  const int32_t rows = std::min(thickness, height);
  // Keeps width - cols from going negative in the side strips.
  const int32_t cols = std::min(thickness, width);
  auto paintRow = [&](int32_t y, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) setPixel(image, width, x, y, bytesPerPixel, colour);
  };
  for (int32_t y = 0; y < rows; ++y) paintRow(y, 0, width);
  for (int32_t y = std::max(height - thickness, 0); y < height; ++y) paintRow(y, 0, width);
  // Otherwise the top and bottom bands already cover every row. The product is 64-bit because
  // twice a large thickness overflows int32. For 6 x 8 and thickness 2, rows 2 to 5 get side
  // strips.
  if (height > 2 * static_cast<int64_t>(thickness)) {
    for (int32_t y = thickness; y < height - thickness; ++y) {
      paintRow(y, 0, cols);
      paintRow(y, width - cols, width);
    }
  }
}

void drawCross(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t cx, int32_t cy,
               int32_t radius, const uint8_t colour[3]) {
  // A centre inside the image makes column cx and row cy valid for both strokes, so only their
  // lengths need clipping.
  if (cx < 0 || cy < 0 || cx >= width || cy >= height) return;
  uint8_t grey;
  const uint8_t* pixel = colour;
  if (channels == 1) {
    // The sum is formed in int, so it cannot wrap: (200 + 10 + 30) / 3 = 80.
    grey = static_cast<uint8_t>((colour[0] + colour[1] + colour[2]) / 3);
    pixel = &grey;
  } else if (channels != 3) {
    return;
  }
  // Widened so that centre plus or minus a large radius cannot overflow. The upper ends are
  // exclusive in the loops: centre 5 with radius 2 paints 3 to 6, and radius 0 paints nothing.
  const int32_t x0 = static_cast<int32_t>(std::max<int64_t>(static_cast<int64_t>(cx) - radius, 0));
  const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(cx) + radius, width - 1));
  const int32_t y0 = static_cast<int32_t>(std::max<int64_t>(static_cast<int64_t>(cy) - radius, 0));
  const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(cy) + radius, height - 1));
  if (y1 != y0)
    for (int32_t y = y0; y < y1; ++y) setPixel(image, width, cx, y, channels, pixel);
  if (x1 != x0)
    for (int32_t x = x0; x < x1; ++x) setPixel(image, width, x, cy, channels, pixel);
}

}  // namespace vizar
