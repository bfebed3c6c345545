/*
 * Checks the SSE bit counting and mask building against plain scalar versions on pseudo-random
 * bytes from fixed seeds. The ring bits are checked against a hand-worked vector. The signed and
 * unsigned signatures must both match one reference, and the similarity is then tested with a
 * signature known to be right and with a copy that has chosen bits flipped.
 */
#include "vizar/core/bit_signature.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

TEST(HammingSimilarity, CountsWholeBytesOnly) {
  platform::crtSrand(9);
  // The lengths straddle the 32-byte block: 0, 1 and 31 use only the scalar tail, 32 only the
  // block loop, 33 and 70 both.
  for (int bytes : {0, 1, 31, 32, 33, 70}) {
    GuardBuffer a(bytes), b(bytes);
    int d = 0;
    for (int i = 0; i < bytes; ++i) {
      a.data()[i] = static_cast<uint8_t>(platform::crtRand());
      b.data()[i] = static_cast<uint8_t>(platform::crtRand() >> 7);
      d += __builtin_popcount(a.data()[i] ^ b.data()[i]);
    }
    const int nBits = bytes * 8 + 3;  // the three extra bits are not compared
    EXPECT_EQ(hammingSimilarity(a.data(), b.data(), nBits),
              (1.0f / static_cast<float>(nBits)) * static_cast<float>(nBits - d))
        << bytes;
  }
  const uint8_t x = 0xFF, y = 0;
  // 5 / 8 is 0 bytes, so even 0xFF against 0 counts as no difference.
  EXPECT_EQ(hammingSimilarity(&x, &y, 5), (1.0f / 5.0f) * 5.0f);
  EXPECT_EQ(hammingSimilarity(&x, &y, 8), 0.0f);
  EXPECT_EQ(hammingSimilarity(&x, &y, 0), 0.0f);
}

TEST(RingComparisonBits, FillsBytesFromTheTop) {
  const float v[10] = {5, 4, 6, 3, 3, 2, 9, 1, 0, 8};
  uint8_t bits[2] = {0, 0};
  EXPECT_TRUE(ringComparisonBits(v, 10, bits));
  // Pairs: 5>4 1, 4>6 0, 6>3 1, 3>3 0, 3>2 1, 2>9 0, 9>1 1, 1>0 1 | 0>8 0, 8>5 1.
  EXPECT_EQ(bits[0], 0b10101011);
  // Only two bits reach the second byte, so they sit at its low end instead of its top.
  EXPECT_EQ(bits[1], 0b01);
  GuardBuffer none(0);
  uint8_t untouched = 0x5A;
  EXPECT_TRUE(ringComparisonBits(none.as<float>(), 0, &untouched));
  EXPECT_EQ(untouched, 0x5A);
}

// Masks of one 16-byte group written out bit by bit.
void referenceMasks(const int8_t* p, int stride, uint8_t* out) {
  for (int k = 0; k < 3; ++k) {
    uint16_t m[3] = {0, 0, 0};
    for (int j = 0; j < 16; ++j) {
      const int8_t* q = p + 16 * k + j;
      m[0] |= static_cast<uint16_t>((q[0] > q[1]) << j);
      m[1] |= static_cast<uint16_t>((q[0] > q[stride + 1]) << j);
      m[2] |= static_cast<uint16_t>((q[0] > q[stride]) << j);
    }
    // Copying the 16-bit values in x86 byte order puts the low byte first, as the tested code
    // stores them.
    std::memcpy(out + 6 * k, m, 6);
  }
}

TEST(ComparisonSignature, SignedUnsignedAndSimilarityAgree) {
  platform::crtSrand(2);
  const int stride = 16, rows = 16;
  GuardBuffer patch(stride * rows);
  for (int i = 0; i < stride * rows; ++i) patch.data()[i] = static_cast<uint8_t>(platform::crtRand() >> 9);
  int8_t converted[16 * 16];
  convertPatchToSigned(patch.data(), stride, rows, converted);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(converted[i], static_cast<int8_t>(patch.data()[i] - 128));

  uint8_t expected[32] = {};
  referenceMasks(converted, stride, expected);
  uint8_t sig[20];
  // The 0xEE fill exposes any byte the function fails to write, including the zero bytes after the
  // masks.
  std::memset(sig, 0xEE, sizeof sig);
  comparisonSignature(converted, stride, sig);
  EXPECT_EQ(std::memcmp(sig, expected, 20), 0);
  uint8_t sigU8[32];
  std::memset(sigU8, 0xEE, sizeof sigU8);
  comparisonSignatureU8(patch.data(), stride, sigU8);
  EXPECT_EQ(std::memcmp(sigU8, expected, 32), 0);

  // An exact match is possible because the stride is 16: the similarity rebuilds its masks from a
  // copy with that stride.
  EXPECT_EQ(comparisonSimilarity(patch.data(), nullptr, stride, rows, sigU8), 1.0f);
  uint8_t flipped[32];
  std::memcpy(flipped, sigU8, 32);
  // Four bits flipped in the first mask and one in the zero tail make d = 5, which shows that the
  // tail is compared too. Division by 256 is exact in float, so plain equality works.
  flipped[0] ^= 0x0F;
  flipped[31] ^= 0x01;
  EXPECT_EQ(comparisonSimilarity(patch.data(), nullptr, stride, rows, flipped), 251.0f / 256.0f);
}

}  // namespace
}  // namespace vizar
