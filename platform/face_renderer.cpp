/*
 * Draws a face by asking, for each pixel of its clipped box, which part lies at that relative
 * position. Positions are fractions of the box, so one layout serves every face size. Pixels
 * outside the ellipse keep what the frame held before.
 */
#include "platform/face_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/face_layout.h"

namespace platform {
namespace {

namespace layout = face_layout;

// The upper edges are excluded, so rectangles that share an edge never both claim a point.
bool inRect(const float r[4], float u, float v) { return u >= r[0] && u < r[1] && v >= r[2] && v < r[3]; }

// The grey level of the face at (u, v) of its box, or -1 outside the face.
int32_t faceLevel(const RenderedFace& face, float u, float v) {
  // Rescales the box to -1..1 on both axes, where the ellipse becomes the unit circle.
  float a = (u - 0.5f) / 0.5f, b = (v - 0.5f) / 0.5f;
  if (a * a + b * b > 1.0f) return -1;
  for (float eyeU : layout::kEyeU) {
    float ea = (u - eyeU) / layout::kEyeRadiusU, eb = (v - layout::kEyeV) / layout::kEyeRadiusV;
    if (ea * ea + eb * eb <= 1.0f) return 30;
  }
  if (inRect(layout::kNose, u, v) || inRect(layout::kMouth, u, v)) return layout::kDarkLevel;
  if (inRect(layout::kCode, u, v)) {
    const float* r = layout::kCode;
    // The minimum guards against rounding up to column 4 just below the right edge. For example, u
    // = 0.55 gives 0.25 / 0.4 * 4 = 2.5, so column 2.
    int32_t c = std::min(layout::kCodeSide - 1,
                         static_cast<int32_t>((u - r[0]) / (r[1] - r[0]) * layout::kCodeSide));
    int32_t row = std::min(layout::kCodeSide - 1,
                           static_cast<int32_t>((v - r[2]) / (r[3] - r[2]) * layout::kCodeSide));
    bool set = (face.code >> (row * layout::kCodeSide + c)) & 1u;
    return set ? layout::kDarkLevel : layout::kSkinLevel;
  }
  if (inRect(layout::kAttributes, u, v)) {
    const float* r = layout::kAttributes;
    int32_t k = std::min(layout::kAttributeCount - 1,
                         static_cast<int32_t>((u - r[0]) / (r[1] - r[0]) * layout::kAttributeCount));
    float value = std::clamp(face.attributes[k], 0.0f, 1.0f);
    // Rounding gives whole grey steps: 0.5 becomes 190. The clamp keeps levels within 140 to 240,
    // which fits a byte and stays above the bright threshold.
    return static_cast<int32_t>(layout::kAttributeBase + std::round(value * layout::kAttributeRange));
  }
  return layout::kSkinLevel;
}

}  // namespace

void fillFrame(uint8_t* image, int32_t width, int32_t height, int32_t pitch, uint8_t level) {
  // Only width bytes of each row are written, so padding up to the pitch is untouched.
  for (int32_t y = 0; y < height; ++y) std::memset(image + static_cast<int64_t>(y) * pitch, level, width);
}

void renderFace(uint8_t* image, int32_t width, int32_t height, int32_t pitch,
                const RenderedFace& face) {
  // With centre 55 and width 96 the box starts at 7 and covers columns 7 to 102. A box wholly
  // outside the image leaves an empty range.
  float x0 = face.centerX - face.width / 2, y0 = face.centerY - face.height / 2;
  int32_t xa = std::max(0, static_cast<int32_t>(std::floor(x0)));
  int32_t xb = std::min(width, static_cast<int32_t>(std::ceil(x0 + face.width)));
  int32_t ya = std::max(0, static_cast<int32_t>(std::floor(y0)));
  int32_t yb = std::min(height, static_cast<int32_t>(std::ceil(y0 + face.height)));
  for (int32_t y = ya; y < yb; ++y) {
    uint8_t* row = image + static_cast<int64_t>(y) * pitch;
    // Sampling happens at pixel centres, hence the added half.
    float v = (y + 0.5f - y0) / face.height;
    for (int32_t x = xa; x < xb; ++x) {
      int32_t level = faceLevel(face, (x + 0.5f - x0) / face.width, v);
      if (level >= 0) row[x] = static_cast<uint8_t>(level);
    }
  }
}

uint16_t flipCodeBits(uint16_t code, int32_t k) {
  // Code 0 with k = 3 becomes 7; k of zero or less changes nothing.
  for (int32_t bit = 0; bit < 16 && k > 0; ++bit, --k) code ^= static_cast<uint16_t>(1u << bit);
  return code;
}

}  // namespace platform
