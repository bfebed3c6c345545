// Runs the user fuzz target over a bounded, reproducible set of mutations of
// sample areas our own code writes, so every test run (and the sanitizer
// run) exercises it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mien/testing/face_scene.h"
#include "platform/crt_random.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint32_t next(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

TEST(MienUserFuzz, MutatedSampleAreasNeverMisbehave) {
  platform::crtSrand(2027);
  const auto pool = mien_testing::userFuzzSeeds();
  for (const auto& seed : pool) ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  const int32_t interesting[] = {0, 1, -1, -2, 2, 1040, 16640, 0x7FFFFFFF, 0x7FFFFFFE, INT32_MIN};
  for (int32_t iteration = 0; iteration < 3000; ++iteration) {
    std::vector<uint8_t> input = pool[next(static_cast<uint32_t>(pool.size()))];
    const uint32_t edits = 1 + next(6);
    for (uint32_t e = 0; e < edits; ++e) {
      switch (next(4)) {
        case 0:
          input[next(static_cast<uint32_t>(input.size()))] ^= static_cast<uint8_t>(1u << next(8));
          break;
        case 1: {
          // A use count or flag word of some sample.
          const uint32_t sample = next(16);
          const uint32_t at = 2 + sample * 1040 + 1024 + 4 * next(2);
          if (at + 4 <= input.size()) {
            const int32_t v = interesting[next(sizeof interesting / sizeof interesting[0])];
            std::memcpy(input.data() + at, &v, 4);
          }
          break;
        }
        case 2: {
          const uint16_t length = static_cast<uint16_t>(next(65536));
          std::memcpy(input.data(), &length, 2);
          break;
        }
        default:
          input.resize(2 + next(static_cast<uint32_t>(input.size())));
          break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
  }
}

}  // namespace
