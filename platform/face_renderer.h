// Synthetic faces for the tests and the demo of the face tracker: the parts
// that the face-library stand-in (mienbase.h) finds, drawn into grey frames.
#pragma once

#include <cstdint>

namespace platform {

struct RenderedFace {
  float centerX = 0.0f;  // pixels
  float centerY = 0.0f;
  float width = 96.0f;
  float height = 128.0f;
  uint16_t code = 0;  // identity: bit r * 4 + c is the code cell at row r, column c
  float attributes[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // 0..1, quantised to hundredths
};

void fillFrame(uint8_t* image, int32_t width, int32_t height, int32_t pitch, uint8_t level);

// Draws face over the frame, clipped to the image.
void renderFace(uint8_t* image, int32_t width, int32_t height, int32_t pitch,
                const RenderedFace& face);

// The code with its k lowest bits flipped (k = 0..16).
uint16_t flipCodeBits(uint16_t code, int32_t k);

}  // namespace platform
