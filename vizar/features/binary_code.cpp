/*
 * Turns float descriptors into packed bit codes, one comparison per bit, and manages the word
 * blocks that hold them. A bit is cleared when the second element, or the threshold, is strictly
 * greater. Pair codes made of whole words take an SSE path that must give the same bits as the
 * scalar packing used for other lengths. Unpacking copies stored words into codes and follows the
 * borrowed flag, which decides whether a block is replaced or written in place.
 */
#include "vizar/features/binary_code.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

// 256 pairs (first, second), first < second, every element of a 128-float
// descriptor used, no pair repeated.
// clang-format off
constexpr int32_t kDefaultPairs[512] = {
    12, 14, 30, 82, 95, 110, 34, 116, 4, 68, 9, 89, 81, 122, 21, 39, 25, 97, 70, 118, 24, 57, 0, 27, 98, 113, 80, 86, 90, 114, 4, 28,
    7, 46, 20, 124, 1, 103, 11, 67, 37, 101, 19, 107, 31, 63, 2, 10, 3, 127, 5, 62, 29, 93, 37, 45, 59, 91, 17, 69, 75, 99, 103, 111,
    56, 120, 10, 18, 23, 31, 5, 88, 79, 109, 56, 80, 33, 72, 72, 82, 40, 54, 48, 76, 38, 80, 76, 123, 59, 84, 52, 61, 35, 63, 61, 89,
    67, 102, 23, 87, 27, 43, 7, 10, 37, 90, 25, 59, 25, 85, 21, 101, 86, 102, 6, 66, 102, 124, 34, 78, 58, 99, 33, 68, 4, 57, 90, 123,
    55, 81, 37, 78, 5, 18, 16, 104, 30, 95, 21, 28, 26, 94, 94, 117, 28, 114, 115, 122, 11, 101, 13, 108, 31, 103, 83, 91, 20, 97, 14, 70,
    42, 122, 23, 113, 32, 55, 65, 83, 62, 122, 27, 118, 11, 42, 50, 57, 0, 96, 60, 96, 13, 45, 44, 89, 17, 119, 7, 97, 21, 22, 1, 33,
    13, 127, 38, 125, 39, 65, 39, 121, 105, 111, 14, 106, 29, 123, 38, 107, 4, 77, 29, 65, 57, 95, 55, 79, 12, 44, 31, 69, 2, 123, 67, 100,
    18, 75, 14, 30, 20, 52, 26, 58, 64, 73, 39, 71, 5, 99, 54, 61, 85, 93, 71, 103, 51, 115, 3, 35, 1, 120, 3, 51, 53, 84, 59, 74,
    111, 119, 98, 126, 76, 119, 20, 51, 19, 66, 2, 25, 5, 38, 34, 50, 49, 88, 76, 100, 3, 121, 57, 71, 55, 112, 22, 96, 50, 65, 7, 39,
    63, 119, 33, 90, 74, 89, 39, 127, 19, 95, 15, 91, 4, 12, 44, 76, 74, 106, 116, 125, 8, 79, 100, 120, 82, 105, 1, 106, 86, 94, 14, 94,
    7, 24, 76, 117, 33, 97, 70, 71, 47, 105, 1, 2, 19, 26, 11, 24, 63, 86, 88, 112, 28, 60, 95, 127, 17, 41, 8, 32, 52, 116, 125, 126,
    61, 62, 16, 88, 67, 98, 4, 5, 1, 19, 15, 85, 92, 115, 33, 125, 24, 118, 37, 111, 94, 103, 43, 87, 36, 67, 34, 66, 23, 39, 9, 86,
    6, 31, 54, 126, 35, 49, 15, 104, 101, 113, 0, 7, 96, 97, 97, 98, 26, 33, 56, 108, 91, 98, 64, 116, 53, 104, 64, 93, 92, 124, 42, 112,
    47, 62, 13, 73, 17, 25, 105, 106, 119, 127, 1, 104, 0, 126, 96, 104, 16, 102, 40, 104, 12, 112, 88, 95, 79, 80, 26, 113, 8, 28, 104, 124,
    49, 50, 18, 49, 6, 49, 111, 126, 87, 98, 16, 37, 58, 73, 38, 41, 72, 113, 66, 104, 55, 58, 80, 112, 66, 81, 80, 124, 36, 80, 52, 72,
    29, 48, 32, 72, 31, 48, 2, 48, 40, 57, 72, 95, 29, 72, 80, 121, 17, 80, 22, 40, 2, 72, 78, 80, 80, 101, 40, 102, 7, 80, 7, 40,
};
// clang-format on

// Packs bitCount tests into words: up to 32 tests per word, each shifted in
// at the bottom, so a full word has its first test on top.
template <typename Bit>
void packTests(int32_t bitCount, uint32_t* words, Bit bit) {
  const int32_t wordCount = binaryCodeWordCount(bitCount);
  int32_t t = 0;
  for (int32_t w = 0; w < wordCount; ++w) {
    uint32_t word = 0;
    // t runs on across the words, so the last word can end early: 40 tests give one word of 32
    // bits and one of 8, whose upper 24 bits stay 0.
    for (int32_t i = 0; i < 32 && t < bitCount; ++i, ++t) word = (word << 1) | bit(t);
    words[w] = word;
  }
}

}  // namespace

const BinaryTestSet defaultBinaryTestSet = {128, 256, kDefaultPairs};

void releaseBinaryCode(BinaryCode& code) {
  // A borrowed code's words lie inside a block owned elsewhere, so they are just detached. The
  // borrowed flag itself keeps its value.
  if (!code.borrowed) freeCountedBlock(code.words);
  code.words = nullptr;
  code.wordCount = 0;
}

int32_t binaryCodeWordCount(int32_t bitCount) {
  // The factor is exactly 1/32, so 40 tests give 1.25 and round up to 2 words, and 256 give 8.
  // Zero and negative counts become 0 in the next step.
  const float words = std::ceil(static_cast<float>(bitCount) * 0.03125f);
  return words < 1.0f ? 0 : static_cast<int32_t>(words);
}

bool binarizeDescriptor(const float* d, int32_t bitCount, const int32_t* pairs, uint32_t* words) {
  if (bitCount % 32 == 0) {
    // Whole words, four tests per compare: the first of the four in the top
    // lane, so the mask's bits come out in the order the tests shift in.
    for (int32_t w = 0; w < bitCount / 32; ++w) {
      uint32_t word = 0;
      for (int32_t g = 0; g < 8; ++g) {
        const int32_t* p = pairs + 2 * (32 * w + 4 * g);
        const __m128 first = _mm_set_ps(d[p[0]], d[p[2]], d[p[4]], d[p[6]]);
        const __m128 second = _mm_set_ps(d[p[1]], d[p[3]], d[p[5]], d[p[7]]);
        // movemask puts the top lane, the first test of the four, in bit 3. A comparison with NaN
        // is false and leaves 0 here, which the inversion then turns into 1, as the scalar path
        // does.
        const uint32_t greater = static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(second, first)));
        // The mask drops the 28 upper bits that the inversion sets. With greater = 0100 the bits
        // shifted in are 1011.
        word = (word << 4) | (~greater & 0xFu);
      }
      words[w] = word;
    }
    return true;
  }
  packTests(bitCount, words, [&](int32_t t) -> uint32_t { return d[pairs[2 * t + 1]] > d[pairs[2 * t]] ? 0u : 1u; });
  return true;
}

bool binarizeThresholded(const float* d, int32_t bitCount, const int32_t* indices, const float* thresholds,
                         uint32_t* words) {
  packTests(bitCount, words, [&](int32_t t) -> uint32_t { return thresholds[t] > d[indices[t]] ? 0u : 1u; });
  return true;
}

float nccBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
  if (n < 1) return std::numeric_limits<float>::quiet_NaN();
  float sa = 0.0f, sb = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sa += static_cast<float>(a[i]);
    sb += static_cast<float>(b[i]);
  }
  const float ma = sa / static_cast<float>(n), mb = sb / static_cast<float>(n);
  float saa = 0.0f, sbb = 0.0f, sab = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float da = static_cast<float>(a[i]) - ma, db = static_cast<float>(b[i]) - mb;
    saa += da * da;
    sbb += db * db;
    sab += da * db;
  }
  // A constant array has zero deviations, so this divides 0 by 0 and gives NaN.
  return sab / (std::sqrt(saa) * std::sqrt(sbb));
}

bool unpackBinaryCodes(const uint32_t* src, BinaryCode* dst, int32_t n) {
  // The count is tested before the pointers, so n = 0 succeeds even with null arguments.
  if (n < 1) return true;
  if (!src || !dst) return false;
  for (int32_t i = 0; i < n; ++i) {
    BinaryCode& code = dst[i];
    if (code.borrowed) {
      // The existing pointer has to stay, since releaseBinaryCode would detach the code from its
      // pool. Words after the eighth are not touched.
      if (!code.words || code.wordCount < 8) return false;
    } else {
      releaseBinaryCode(code);
      uint32_t* words = allocZeroedArray<uint32_t>(8);
      // The old block is already gone here, so on failure this code is left with null words and
      // count 0.
      if (!words) return false;
      code.words = words;
      code.wordCount = 8;
    }
    std::memcpy(code.words, src + 8 * static_cast<size_t>(i), 8 * sizeof(uint32_t));
  }
  return true;
}

}  // namespace vizar
