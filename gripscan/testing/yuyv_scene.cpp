/*
 * Draws YUYV frames from fixed formulas, so the same patches give the same bytes each time.
 * renderYuyv walks the pixel pairs of each row, taking chroma from patchAt and luma from
 * sceneLuma, which shades the topmost patch or falls back to the background texture.
 */
#include "gripscan/testing/yuyv_scene.h"

#include <cmath>

namespace gripscan_testing {

namespace {

constexpr uint8_t kSkinU = 105, kSkinV = 160;
constexpr uint8_t kBackgroundU = 160, kBackgroundV = 90;

const SkinPatch* patchAt(int32_t x, int32_t y, const std::vector<SkinPatch>& patches) {
  // Later patches are drawn over earlier ones.
  for (auto it = patches.rbegin(); it != patches.rend(); ++it) {
    if (x >= it->x && x < it->x + it->width && y >= it->y && y < it->y + it->height) return &*it;
  }
  return nullptr;
}

uint8_t toByte(double v) { return static_cast<uint8_t>(std::lround(v < 0 ? 0 : (v > 255 ? 255 : v))); }

uint8_t backgroundTexture(int32_t x, int32_t y) {
  return toByte(50.0 + 18.0 * std::sin(x * 0.21 + 0.3 * std::sin(y * 0.17)) + 12.0 * std::cos(y * 0.13 + x * 0.05));
}

// The texture of the largest frame, computed once: scenes are rendered for
// every frame of long sequences.
uint8_t backgroundLuma(int32_t x, int32_t y) {
  constexpr int32_t kMaxW = 1280, kMaxH = 800;
  // Filled on the first call and then kept, about 1 MB. Coordinates outside it go through the same
  // formula directly, so the table changes the speed and not the picture.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(static_cast<size_t>(kMaxW) * kMaxH);
    for (int32_t j = 0; j < kMaxH; ++j) {
      for (int32_t i = 0; i < kMaxW; ++i) t[static_cast<size_t>(j) * kMaxW + static_cast<size_t>(i)] = backgroundTexture(i, j);
    }
    return t;
  }();
  if (x >= 0 && x < kMaxW && y >= 0 && y < kMaxH) return table[static_cast<size_t>(y) * kMaxW + static_cast<size_t>(x)];
  return backgroundTexture(x, y);
}

}  // namespace

int32_t yuyvRowBytes(int32_t width) { return 4 * ((width + 1) / 2); }

uint8_t sceneLuma(int32_t x, int32_t y, const std::vector<SkinPatch>& patches) {
  if (const SkinPatch* p = patchAt(x, y, patches)) {
    // A dome of shading, brightest at the centre, as a lit hand is.
    const double u = (x - p->x + 0.5) / (0.5 * p->width) - 1.0, v = (y - p->y + 0.5) / (0.5 * p->height) - 1.0;
    // u and v run from -1 to 1 across the patch, taken at pixel centres. The corners have r2 above
    // 1 and stay at 120, while the middle comes close to 180.
    const double r2 = u * u + v * v;
    return toByte(120.0 + 60.0 * (r2 < 1.0 ? 1.0 - r2 : 0.0));
  }
  return backgroundLuma(x, y);
}

void renderYuyv(uint8_t* dst, int32_t width, int32_t height, int32_t pitch, const std::vector<SkinPatch>& patches) {
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y) * static_cast<size_t>(pitch);
    for (int32_t x = 0; x < width; x += 2) {
      // The pair's chroma is the left pixel's.
      const bool skin = patchAt(x, y, patches) != nullptr;
      // A pixel takes two bytes on average, so the pair starting at x = 6 begins at byte 12.
      uint8_t* group = row + 2 * x;
      group[0] = sceneLuma(x, y, patches);
      group[1] = skin ? kSkinU : kBackgroundU;
      // With an odd width the last pair has no right pixel, and its luma is written as 0.
      group[2] = x + 1 < width ? sceneLuma(x + 1, y, patches) : 0;
      group[3] = skin ? kSkinV : kBackgroundV;
    }
  }
}

std::vector<uint8_t> yuyvFrame(int32_t width, int32_t height, int32_t pitch, const std::vector<SkinPatch>& patches) {
  // The pitch must be at least yuyvRowBytes(width), or the last row would run past the end of the
  // frame.
  std::vector<uint8_t> frame(static_cast<size_t>(pitch) * static_cast<size_t>(height), 0);
  renderYuyv(frame.data(), width, height, pitch, patches);
  return frame;
}

}  // namespace gripscan_testing
