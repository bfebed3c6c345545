/*
 * Holds the sixteen-byte path to the one-byte definition over ordinary, extreme and non-finite
 * gains and biases, then pins the definition itself to bytes worked out by hand.
 */
#include "vizar/geometry/gain_bias.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "testing/guard_buffer.h"

namespace vizar {
namespace {

TEST(GainBias, VectorPathEqualsTheDefinition) {
  const float gains[] = {1.0f, 2.0f, 0.5f, -1.0f, 0.0f, 1.37f, 1e30f, NAN, INFINITY, -INFINITY};
  const float biases[] = {0.0f, -10.0f, 10.0f, -0.5f, 255.5f, -300.0f, NAN, 0.49999997f};
  // Counts below 16 run just the scalar tail, 16 and 256 just whole vector steps, and 17, 31 and
  // 259 both.
  for (size_t count : {0u, 1u, 15u, 16u, 17u, 31u, 256u, 259u}) {
    testing_support::GuardBuffer fast(count), ref(count);
    for (float g : gains)
      for (float b : biases) {
        SCOPED_TRACE(::testing::Message() << count << " gain " << g << " bias " << b);
        // 37 is odd, so 256 consecutive i produce each byte value once; shorter buffers see a
        // scattered subset.
        for (size_t i = 0; i < count; ++i) fast.data()[i] = ref.data()[i] = static_cast<uint8_t>(i * 37 + 11);
        applyGainBiasBytes(fast.data(), count, g, b);
        applyGainBiasReference(ref.data(), count, g, b);
        ASSERT_EQ(std::memcmp(fast.data(), ref.data(), count), 0);
      }
  }
}

TEST(GainBias, ReferenceRules) {
  uint8_t p[4] = {200, 5, 100, 0};
  applyGainBiasReference(p, 4, 2.0f, 0.0f);
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[1], 10);
  EXPECT_EQ(p[2], 200);
  uint8_t q[2] = {5, 100};
  applyGainBiasReference(q, 2, 1.0f, -10.0f);
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[1], 90);
  uint8_t r[1] = {100};
  applyGainBiasReference(r, 1, 1.0f, 0.49999997f);  // 100.99999997 rounds to 101.0f
  EXPECT_EQ(r[0], 101);
}

}  // namespace
}  // namespace vizar
