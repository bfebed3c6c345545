// Runs the input fuzz target over a bounded, reproducible set of mutations
// of valid inputs, so every test run (and the sanitizer run) exercises it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gripscan/testing/fuzz_input.h"
#include "platform/crt_random.h"

// Feeds the fuzz target each seed unchanged, then 600 inputs made by copying a random seed and
// applying one to six edits: a flipped bit, a replaced byte, a special 32-bit pattern or a shorter
// length. The target must return 0 each time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Gives a value from 0 to n - 1; n must not be 0.
uint32_t next(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

TEST(GripscanInputFuzz, MutatedInputsNeverMisbehave) {
  platform::crtSrand(30);
  const std::vector<std::vector<uint8_t>> pool = gripscan_testing::fuzzInputSeeds();
  for (const auto& s : pool) ASSERT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
  const uint32_t interesting[] = {0x7FC00000u /* NaN */, 0x7F800000u /* inf */, 0xFF800000u, 0x7F7FFFFFu,
                                  0x80000000u, 0x3F800000u, 0x00000001u, 0x4B800000u /* 2^24 */};
  for (int iteration = 0; iteration < 600; ++iteration) {
    std::vector<uint8_t> input = pool[next(static_cast<uint32_t>(pool.size()))];
    const uint32_t edits = 1 + next(6);
    for (uint32_t e = 0; e < edits; ++e) {
      switch (next(4)) {
        case 0:
          input[next(static_cast<uint32_t>(input.size()))] ^= static_cast<uint8_t>(1u << next(8));
          break;
        case 1:
          input[next(static_cast<uint32_t>(input.size()))] = static_cast<uint8_t>(next(256));
          break;
        case 2: {
          if (input.size() < 4) break;
          // Offsets run from 0 to size - 4, so the four bytes end inside the input; a size of 4
          // leaves only offset 0.
          const uint32_t at = next(static_cast<uint32_t>(input.size() - 3));
          const uint32_t v = interesting[next(sizeof interesting / sizeof interesting[0])];
          std::memcpy(input.data() + at, &v, 4);
          break;
        }
        default:
          // The new length is at least 1, so later edits never call next with 0.
          input.resize(1 + next(static_cast<uint32_t>(input.size())));
          break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
  }
}

}  // namespace
