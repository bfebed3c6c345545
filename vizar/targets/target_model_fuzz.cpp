// Arbitrary bytes through the target model reader, delivered by a callback
// that now and then comes up short. A model that loads must save, load again
// and save the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "vizar/targets/target_model.h"

namespace {

struct FuzzSource {
  const uint8_t* data;
  size_t size;
  size_t position;
  bool shortReads;
};

uint64_t readFuzzBytes(void* user, void* buffer, uint64_t bytes) {
  auto* s = static_cast<FuzzSource*>(user);
  uint64_t n = bytes < s->size - s->position ? bytes : s->size - s->position;
  if (s->shortReads && n > 0 && platform::crtRand() % 64 == 0) {
    n = static_cast<uint64_t>(platform::crtRand()) % n;
  }
  if (n) std::memcpy(buffer, s->data + s->position, n);
  s->position += n;
  return n;
}

uint64_t writeFuzzBytes(void* user, const void* buffer, uint64_t bytes) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  const auto* b = static_cast<const uint8_t*>(buffer);
  out->insert(out->end(), b, b + bytes);
  return bytes;
}

std::vector<uint8_t> saved(const vizar::TargetModel& model) {
  std::vector<uint8_t> out;
  vizar::StreamWriter writer{0, {&out, &writeFuzzBytes}};
  if (!model.save(writer, false, false)) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input's length picks the short reads, so every run replays.
  platform::crtSrand(static_cast<uint32_t>(size));
  const bool shortReads = platform::crtRand() % 4 == 0;
  FuzzSource source{data, size, 0, shortReads};
  vizar::StreamReader reader{0, {&source, &readFuzzBytes}};
  vizar::TargetModel model;
  if (!model.load(&reader)) return 0;
  if (reader.error) __builtin_trap();

  const std::vector<uint8_t> first = saved(model);
  FuzzSource again{first.data(), first.size(), 0, false};
  vizar::StreamReader rereader{0, {&again, &readFuzzBytes}};
  vizar::TargetModel reloaded;
  if (!reloaded.load(&rereader)) __builtin_trap();
  if (saved(reloaded) != first) __builtin_trap();
  return 0;
}
