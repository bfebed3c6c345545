// Arbitrary bytes through the target model reader, delivered by a callback
// that now and then comes up short. A model that loads must save, load again
// and save the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crt_random.h"
#include "testing/fuzz_stream.h"
#include "vizar/targets/target_model.h"

namespace {

using testing_support::FuzzSink;
using testing_support::FuzzSource;

std::vector<uint8_t> saved(const vizar::TargetModel& model) {
  FuzzSink out;
  vizar::StreamWriter writer = out.writer();
  if (!model.save(writer, false, false)) __builtin_trap();
  return out.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input's length picks the short reads, so every run replays.
  platform::crtSrand(static_cast<uint32_t>(size));
  const bool shortReads = platform::crtRand() % 4 == 0;
  FuzzSource source{data, size, 0, shortReads};
  vizar::StreamReader reader = source.reader();
  vizar::TargetModel model;
  if (!model.load(&reader)) return 0;
  if (reader.error) __builtin_trap();

  const std::vector<uint8_t> first = saved(model);
  FuzzSource again{first.data(), first.size(), 0, false};
  vizar::StreamReader rereader = again.reader();
  vizar::TargetModel reloaded;
  if (!reloaded.load(&rereader)) __builtin_trap();
  if (saved(reloaded) != first) __builtin_trap();
  return 0;
}
