// Arbitrary bytes through the database reader; a database that reads is
// then searched in a frame that shows model 0 of the seed database, so that
// whatever the reader lets through is safe for retrieval, matching and
// verification (RANSAC, DLT, view tests) too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/recognition_scene.h"
#include "vizar/features/recognition_context.h"
#include "vizar/features/recognition_database.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const testing_support::Pixels frame = testing_support::contextFuzzFrame();
  FuzzSource source{data, size, 0};
  vizar::StreamReader reader{0, {&source, &readFuzzBytes}};
  vizar::RecognitionDatabase db;
  if (!vizar::readRecognitionDatabase(&reader, &db)) return 0;

  vizar::RecognitionContext context;
  if (!context.init()) return 0;
  platform::crtSrand(static_cast<uint32_t>(size));
  if (context.attachDatabase(&db)) {
    context.processFrame(frame.data(), testing_support::kContextFuzzFrameW, testing_support::kContextFuzzFrameH);
    context.detachDatabase();
  }
  return 0;
}
