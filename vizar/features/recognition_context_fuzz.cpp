// Arbitrary bytes through the database reader; a database that reads is
// then searched in one 160 x 120 frame, so that whatever the reader lets
// through is safe for retrieval, matching and verification too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "vizar/features/recognition_context.h"
#include "vizar/features/recognition_database.h"

namespace {

constexpr int32_t kFrameW = 160, kFrameH = 120;

struct FuzzSource {
  const uint8_t* data;
  size_t size;
  size_t position;
};

uint64_t readFuzzBytes(void* user, void* buffer, uint64_t bytes) {
  auto* s = static_cast<FuzzSource*>(user);
  const uint64_t n = bytes < s->size - s->position ? bytes : s->size - s->position;
  if (n) std::memcpy(buffer, s->data + s->position, n);
  s->position += n;
  return n;
}

// A frame with structure at several scales, the same on every run.
std::vector<uint8_t> makeFrame() {
  std::vector<uint8_t> frame(static_cast<size_t>(kFrameW) * kFrameH);
  platform::crtSrand(1);
  for (int32_t y = 0; y < kFrameH; ++y) {
    for (int32_t x = 0; x < kFrameW; ++x) {
      const int checker = (((x / 12) + (y / 12)) & 1) ? 60 : -60;
      const int v = 128 + checker + static_cast<int>(platform::crtRand() % 41) - 20;
      frame[static_cast<size_t>(y) * kFrameW + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> frame = makeFrame();
  FuzzSource source{data, size, 0};
  vizar::StreamReader reader{0, {&source, &readFuzzBytes}};
  vizar::RecognitionDatabase db;
  if (!vizar::readRecognitionDatabase(&reader, &db)) return 0;

  vizar::RecognitionContext context;
  if (!context.init()) return 0;
  platform::crtSrand(static_cast<uint32_t>(size));
  if (context.attachDatabase(&db)) {
    context.processFrame(frame.data(), kFrameW, kFrameH);
    context.detachDatabase();
  }
  return 0;
}
