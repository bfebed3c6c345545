/*
 * Compares the gain and bias code with a plain per-pixel formula, then checks the range of the
 * noise and its use of the random sequence. Reseeding the generator makes runs repeatable and lets
 * a test count draws by comparing the number that comes next.
 */
#include "vizar/core/noise_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/guard_buffer.h"
#include "testing/simd_paths.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

uint8_t referenceGainBias(uint8_t p, float gain, float bias) {
  const float v = static_cast<float>(p) * gain + bias + 0.5f;
  // The negated comparisons place a NaN in the first branch, so it gives 0 like the clamp under
  // test.
  if (!(v > 0.0f)) return 0;
  if (!(v < 255.0f)) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

TEST(ApplyGainBias, VectorStepsMatchPerPixelFormula) {
  platform::crtSrand(31);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Infinite gains also produce a NaN for pixels of value 0, since 0 x infinity is undefined; huge
  // finite ones test the clamp before the integer conversion.
  const float gains[] = {1.0f, 0.37f, 1.9f, -0.8f, 2.0f, 1e10f, -1e10f, 1e30f, 0.0f, nan, inf, -inf};
  const float biases[] = {0.0f, -10.0f, 13.25f, -0.7f, 300.0f, 255.5f, -300.0f, 0.49999997f, nan};
  // The vector loops take 32 pixels at a time: 31 runs only the single-pixel tail, 32 only a
  // block, 33 both, and 95 two blocks with the longest tail.
  for (int width : {1, 7, 31, 32, 33, 64, 95}) {
    const int height = 3;
    GuardBuffer image(static_cast<size_t>(width) * height);
    std::vector<uint8_t> original(image.size());
    for (auto& v : original) v = static_cast<uint8_t>(platform::crtRand() >> 22);
    for (float gain : gains) {
      for (float bias : biases) {
        testing_support::forEachSimdPath([&] {
          // The change is made in place, so each path needs the original pixels again.
          std::memcpy(image.data(), original.data(), original.size());
          applyGainBias(image.data(), width, height, gain, bias);
          for (size_t i = 0; i < original.size(); ++i)
            ASSERT_EQ(image.data()[i], referenceGainBias(original[i], gain, bias))
                << "width " << width << " gain " << gain << " bias " << bias << " pixel " << i;
        });
      }
    }
  }
}

TEST(ApplyGainBias, KnownValues) {
  uint8_t px[4] = {200, 5, 77, 255};
  applyGainBias(px, 4, 1, 1.0f, 0.0f);
  EXPECT_EQ(px[0], 200);
  EXPECT_EQ(px[2], 77);
  applyGainBias(px, 1, 1, 2.0f, 0.0f);
  EXPECT_EQ(px[0], 255);
  applyGainBias(px + 1, 1, 1, 1.0f, -10.0f);
  // 5 - 10 + 0.5 is -4.5, which clamps to 0.
  EXPECT_EQ(px[1], 0);
  uint8_t big = 10;
  applyGainBias(&big, 1, 1, 1e10f, 0.0f);  // clamped in float, not wrapped
  EXPECT_EQ(big, 255);
  uint8_t r = 100;
  applyGainBias(&r, 1, 1, 1.0f, 0.49999997f);  // 100.99999997 rounds to 101.0f
  EXPECT_EQ(r, 101);
}

TEST(AddUniformNoise, StaysWithinAmplitudeAndUsesOneDrawPerPixel) {
  std::vector<uint8_t> image(40 * 30, 128);
  platform::crtSrand(99);
  addUniformNoise(image.data(), 40, 30, 20);
  int low = 0, high = 0;
  for (uint8_t v : image) {
    // Amplitude 20 around 128 allows 108 to 147; the upper end is one short because the offset
    // stops at 19.
    EXPECT_GE(v, 108);
    EXPECT_LE(v, 147);
    low = std::min<int>(low, v - 128);
    high = std::max<int>(high, v - 128);
  }
  // With this seed, 1200 draws must reach both ends of the range, which would reveal an offset
  // range that is too narrow or shifted.
  EXPECT_EQ(low, -20);
  EXPECT_EQ(high, 19);
  // The sequence advanced once per pixel.
  platform::crtSrand(99);
  for (int i = 0; i < 40 * 30; ++i) platform::crtRand();
  // This is the number that follows 1200 draws. Getting it again after a second noise run proves
  // that the run used exactly one draw per pixel.
  const int32_t next = platform::crtRand();
  platform::crtSrand(99);
  std::vector<uint8_t> again(40 * 30, 128);
  addUniformNoise(again.data(), 40, 30, 20);
  EXPECT_EQ(again, image);
  EXPECT_EQ(platform::crtRand(), next);

  std::vector<uint8_t> edges = {0, 255, 3, 250};
  addUniformNoise(edges.data(), 4, 1, 100);
  // Clamped, never wrapped: 0 can only rise by up to 99, 255 only fall by up to 100.
  EXPECT_LE(edges[0], 99);
  EXPECT_GE(edges[1], 155);

  std::vector<uint8_t> untouched(10, 50);
  platform::crtSrand(5);
  addUniformNoise(untouched.data(), 10, 1, 0);
  addUniformNoise(untouched.data(), 10, 1, -3);
  for (uint8_t v : untouched) EXPECT_EQ(v, 50);
  const int32_t first = platform::crtRand();
  platform::crtSrand(5);
  EXPECT_EQ(platform::crtRand(), first);  // no draws were made
}

}  // namespace
}  // namespace vizar
