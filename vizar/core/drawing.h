// Debug overlays drawn into packed 8-bit images (a pixel has channels bytes,
// a row width x channels bytes). Pixels outside the image are never written.
#pragma once

#include <cstdint>

namespace vizar {

// A straight line between two points, one pixel per step along the major
// axis, y (or x) = roundf(slope x t + intercept). Colour images only
// (channels 3); nothing is drawn when the two points coincide.
void drawLine(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t xa, int32_t ya,
              int32_t xb, int32_t yb, const uint8_t colour[3]);

// The two walks of drawLine for end points already ordered: xa <= xb for
// drawLineXMajor, ya <= yb for drawLineYMajor.
void drawLineXMajor(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t xa, int32_t ya,
                    int32_t xb, int32_t yb, const uint8_t colour[3]);
void drawLineYMajor(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t xa, int32_t ya,
                    int32_t xb, int32_t yb, const uint8_t colour[3]);

// A border thickness pixels wide along all four edges, each pixel set to the
// bytesPerPixel bytes of colour.
void drawFrame(uint8_t* image, int32_t width, int32_t height, uint8_t bytesPerPixel, int32_t thickness,
               const uint8_t* colour);

// A cross of the given radius at (cx, cy), clipped to the image; grey images
// get the mean of the three colour bytes. Nothing when the centre is outside.
void drawCross(uint8_t* image, int32_t width, int32_t height, uint8_t channels, int32_t cx, int32_t cy,
               int32_t radius, const uint8_t colour[3]);

}  // namespace vizar
