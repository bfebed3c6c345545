// Follows two skin-coloured hands moving over a textured YUYV scene, started
// from hints on their first frame, and prints what libgripscan reports.
#include <cstdio>
#include <vector>

#include "gripscan/gripscan.h"
#include "gripscan/testing/yuyv_scene.h"

// Builds one tracker in memory it owns, then renders, tracks and prints 40 frames, moving both
// patches after each print. Hints go in only with frame 0; from then on the state in the work
// block carries the hands, so init comes first and the same block goes into each call. A nonzero
// status from init or tracking ends the run with exit code 1.
int main() {
  const int32_t width = 640, height = 480, pitch = 2 * width, frames = 40;
  std::vector<gripscan_testing::SkinPatch> hands = {{120, 150, 70, 90}, {420, 260, 80, 100}};
  const int32_t moves[2][2] = {{3, 1}, {-2, -1}};

  const uint32_t size = gripscanGetWorkMemorySize(4);
  // The extra word covers the remainder of the division, and uint64_t storage aligns the block to
  // 8 bytes.
  std::vector<uint64_t> work(size / 8 + 1);
  if (gripscanInit(width, height, pitch, 4, work.data(), size) != 0) {
    std::printf("init refused\n");
    return 1;
  }
  HandTrackParams params;
  gripscanGetDefaultParams(&params);
  std::printf("libgripscan demo: %dx%d YUYV, two moving hands, %u bytes of work memory\n", width, height, size);

  float hints[2][4];
  for (size_t i = 0; i < hands.size(); ++i) {
    // A hint is a centre and a size in fractions of the frame: (120 + 35) / 640 is about 0.242.
    hints[i][0] = (static_cast<float>(hands[i].x) + static_cast<float>(hands[i].width) / 2) / width;
    hints[i][1] = (static_cast<float>(hands[i].y) + static_cast<float>(hands[i].height) / 2) / height;
    hints[i][2] = static_cast<float>(hands[i].width) / width;
    hints[i][3] = static_cast<float>(hands[i].height) / height;
  }
  for (int32_t f = 0; f < frames; ++f) {
    const std::vector<uint8_t> image = gripscan_testing::yuyvFrame(width, height, pitch, hands);
    HandResult out[4];
    int32_t count = 0;
    const int32_t status = gripscanTrack(image.data(), &params, f == 0 ? hints : nullptr, 2, out, 4, &count,
                                         work.data());
    if (status != 0) {
      std::printf("frame %d: status 0x%08X\n", f, static_cast<unsigned>(status));
      return 1;
    }
    std::printf("frame %2d:", f);
    for (int32_t i = 0; i < count; ++i) {
      // Ids 0 and 1 index the two patches; another id falls back to patch 0, so the index stays in
      // range.
      const gripscan_testing::SkinPatch& truth = hands[out[i].id < 2 ? out[i].id : 0];
      std::printf("  id %u at (%5.1f, %5.1f) px, score %.2f (true centre %d, %d)", out[i].id, out[i].x * width,
                  out[i].y * height, out[i].score, truth.x + truth.width / 2, truth.y + truth.height / 2);
    }
    std::printf("\n");
    for (size_t i = 0; i < hands.size(); ++i) {
      hands[i].x += moves[i][0];
      hands[i].y += moves[i][1];
    }
  }
  return 0;
}
