// Detects the bright "hands" of a procedural scene with a model written by
// the test blob builder, and prints what libgrip reports.
#include <cstdio>
#include <vector>

#include "grip/grip.h"
#include "grip/testing/cascade_blob_builder.h"
#include "grip/testing/hand_scene.h"

// Builds a scene and a model in memory, then makes the calls in the order they depend on each
// other: work memory size, default parameters, detection, printing. The size query also validates
// the model, so its zero ends the run early. The exit code is 0 only when detection succeeded.
int main() {
  const int32_t width = 320, height = 240;
  const std::vector<grip_testing::Square> squares = grip_testing::threeSquares();
  const std::vector<uint8_t> image = grip_testing::squaresImage(width, height, width, squares);
  const std::vector<uint8_t> model =
      grip_testing::buildCascadeBlob(grip_testing::centreSurroundModel(64, 200000.0f));

  const int32_t workSize = gripGetWorkMemorySize(width, height, width, model.data());
  if (workSize == 0) {
    std::printf("model refused\n");
    return 1;
  }
  std::vector<uint8_t> work(static_cast<size_t>(workSize));
  DetectorParams params;
  gripGetDefaultParams(&params, model.data());
  DetectedBox boxes[16];
  int32_t count = 0;
  const int32_t status = gripDetect(image.data(), width, height, width, model.data(), &params, boxes, 16, &count,
                                    work.data(), workSize);
  std::printf("libgrip demo: %dx%d image, %zu bright squares, %d bytes of work memory\n", width, height,
              squares.size(), workSize);
  for (const auto& s : squares) {
    std::printf("  square at (%d, %d) size %d brightness %d\n", s.x, s.y, s.size, s.brightness);
  }
  // Error codes have the top bit set and are negative as int32_t; the cast lets them print as, for
  // example, 0x80B90001.
  std::printf("gripDetect status 0x%08X, %d detections\n", static_cast<unsigned>(status), count);
  // A failed call leaves count at its initial 0, so no box is printed then.
  for (int32_t i = 0; i < count; ++i) {
    const DetectedBox& b = boxes[i];
    // Fractions become pixels: x 0.25 and width 0.2 on 320 pixels give a centre of (0.25 + 0.1) x
    // 320 = 112.
    std::printf("  box %d: centre (%.1f, %.1f) px, size %.1f x %.1f px, label %d, score %.3f\n", i,
                (b.x + b.width / 2) * width, (b.y + b.height / 2) * height, b.width * width, b.height * height,
                b.label, b.score);
  }
  return status == 0 ? 0 : 1;
}
