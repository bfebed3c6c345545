// Procedural YUYV frames for the hand tracker's tests, benchmarks, demo and
// fuzzer: a textured background with skin-coloured patches (luma 150 +- 30,
// U 105, V 160) shaded like a lit hand (a dome, brightest at the centre) that
// move with them, so that a patch shifted by known offsets is a hand with a
// known true motion.
#pragma once

#include <cstdint>
#include <vector>

namespace gripscan_testing {

struct SkinPatch {
  int32_t x, y;           // top-left pixel
  int32_t width, height;  // pixels
};

// Bytes one YUYV row of this width occupies: 4 x ceil(width / 2).
int32_t yuyvRowBytes(int32_t width);

// Renders height rows of yuyvRowBytes(width) bytes, pitch bytes apart, into
// dst (the bytes between rows are left alone). Background luma lies in
// 20..80 with U 160 and V 90.
void renderYuyv(uint8_t* dst, int32_t width, int32_t height, int32_t pitch, const std::vector<SkinPatch>& patches);

// A fresh frame of height x pitch bytes (padding 0).
std::vector<uint8_t> yuyvFrame(int32_t width, int32_t height, int32_t pitch, const std::vector<SkinPatch>& patches);

// The luma the scene gives pixel (x, y).
uint8_t sceneLuma(int32_t x, int32_t y, const std::vector<SkinPatch>& patches);

}  // namespace gripscan_testing
