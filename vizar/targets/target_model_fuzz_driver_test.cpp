// Runs the target model fuzz target over a bounded, reproducible set of
// mutations of valid models, so every test run (and the sanitizer run)
// exercises it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "vizar/targets/testing/test_target_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& v : testing_support::seedModelOptions())
    out.push_back(testing_support::writeTestModel(v));
  return out;
}

uint32_t next(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

void patchI32(std::vector<uint8_t>& bytes, uint32_t at, int32_t value) {
  if (at + 4 <= bytes.size()) std::memcpy(bytes.data() + at, &value, 4);
}

TEST(TargetModelFuzz, MutatedModelsNeverMisbehave) {
  const auto pool = seeds();
  for (const auto& seed : pool) {
    ASSERT_FALSE(seed.empty());
    ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  platform::crtSrand(2024);
  const int32_t interesting[] = {0,    1,    -1,         2,         3,          4,         12,
                                 13,   64,   65,         255,       256,        640,       641,
                                 1024, 1025, 0x7FFFFFFF, INT32_MIN, 0x7F800000, 0x7FC00000};
  for (int iteration = 0; iteration < 4000; ++iteration) {
    std::vector<uint8_t> bytes = pool[next(static_cast<uint32_t>(pool.size()))];
    const uint32_t edits = 1 + next(4);
    for (uint32_t e = 0; e < edits; ++e) {
      const uint32_t size = static_cast<uint32_t>(bytes.size());
      switch (next(5)) {
        case 0:
          bytes[next(size)] ^= static_cast<uint8_t>(1u << next(8));
          break;
        case 1:
          bytes[next(size)] = static_cast<uint8_t>(next(256));
          break;
        case 2:
          // Header fields sit on 4-byte boundaries after the 2-byte marker.
          patchI32(bytes, 2 + (next(size < 110 ? size / 4 : 27) * 4),
                   interesting[next(sizeof interesting / sizeof interesting[0])]);
          break;
        case 3:
          bytes.resize(next(size) + 1);
          break;
        default:
          bytes.insert(bytes.begin() + next(size), static_cast<uint8_t>(next(256)));
          break;
      }
      if (bytes.empty()) bytes.push_back(0);
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << iteration;
  }
}

}  // namespace
