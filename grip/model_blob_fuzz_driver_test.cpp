// Runs the blob fuzz target over a bounded, reproducible set of mutations of
// valid blobs, so every test run (and the sanitizer run) exercises it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "grip/testing/cascade_blob_builder.h"
#include "platform/crt_random.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The cast to unsigned comes before the modulo, so the result is in [0, n). n must not be 0.
uint32_t next(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

TEST(GripBlobFuzz, MutatedBlobsNeverMisbehave) {
  platform::crtSrand(2024);
  const auto pool = grip_testing::fuzzSeedBlobs();
  const int32_t interesting[] = {0, 1, -1, 2, 3, 5, 6, 63, 64, 65, 127, 128, 0x7FFFFFFF, INT32_MIN, 1 << 16};
  for (const auto& seed : pool) {
    ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::vector<uint8_t> blob = pool[next(static_cast<uint32_t>(pool.size()))];
    const uint32_t edits = 1 + next(6);
    for (uint32_t e = 0; e < edits; ++e) {
      switch (next(5)) {
        case 0:
          blob[next(static_cast<uint32_t>(blob.size()))] ^= static_cast<uint8_t>(1u << next(8));
          break;
        case 1:
          blob[next(static_cast<uint32_t>(blob.size()))] = static_cast<uint8_t>(next(256));
          break;
        case 2: {
          // The last possible start is size - 4 and rounding down to a multiple of 4 only lowers
          // it, so the four bytes patched fit: with 8 bytes, next(5) gives 0 to 4 and so offset 0
          // or 4.
          const uint32_t at = next(static_cast<uint32_t>(blob.size() - 3)) & ~3u;
          grip_testing::patchI32(blob, at, interesting[next(sizeof interesting / sizeof interesting[0])]);
          break;
        }
        case 3:
          // The new length is 8 to size + 7, with zeros added when it grows. The minimum of 8
          // keeps the size - 3 and size - 1 of later edits positive.
          blob.resize(8 + next(static_cast<uint32_t>(blob.size())));
          break;
        default: {
          const uint32_t at = next(static_cast<uint32_t>(blob.size() - 1)) & ~1u;
          // Cell indices of a 32-pixel window are 66 apart per row, so this draws from rows 0 to
          // 69, both inside and below the window.
          const uint16_t k = static_cast<uint16_t>(next(70 * 66));
          std::memcpy(blob.data() + at, &k, 2);
          break;
        }
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(blob.data(), blob.size()), 0);
  }
}

}  // namespace
