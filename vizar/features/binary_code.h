// 256-bit binary codes of 128-float descriptors: one fixed comparison between
// two descriptor elements per bit, so that codes can be compared by Hamming
// distance before any float distance is computed.
#pragma once

#include <cstdint>

namespace vizar {

// First test in the most significant bit of word 0. An owned code holds its
// words as a counted block; a borrowed one points into a shared pool.
struct BinaryCode {
  uint32_t* words;
  int32_t wordCount;
  uint8_t borrowed;
};

// Frees owned words; wordCount becomes 0 and words null.
void releaseBinaryCode(BinaryCode& code);

// Test t compares element pairs[2t] (first) with element pairs[2t + 1]
// (second) of a descriptor of dimension floats.
struct BinaryTestSet {
  int32_t dimension;
  int32_t bitCount;
  const int32_t* pairs;
};

// {128, 256, the fixed table}: the tests of every code on the recognition path.
extern const BinaryTestSet defaultBinaryTestSet;

// Words for bitCount tests, ceil(bitCount x 1/32) in single precision.
int32_t binaryCodeWordCount(int32_t bitCount);

// Bit of test t is 1 unless d[second] > d[first] (1 for equal values and for
// NaN). Whole words hold their first test in the top bit; a last partial word
// fills from the low end. Always true.
bool binarizeDescriptor(const float* descriptor, int32_t bitCount, const int32_t* pairs, uint32_t* words);
// Bit of test t is 1 unless thresholds[t] > d[indices[t]]. Always true.
bool binarizeThresholded(const float* descriptor, int32_t bitCount, const int32_t* indices,
                         const float* thresholds, uint32_t* words);

// Normalised cross-correlation of two byte arrays in single precision; NaN
// for n < 1 or a constant array.
float nccBytes(const uint8_t* a, const uint8_t* b, int32_t n);

// Copies n codes of eight words each into dst. An owned destination gets a
// fresh block of eight words; a borrowed one must already hold eight. False
// on a null argument, a borrowed code with fewer than eight words or an
// allocation failure (codes before it are copied).
bool unpackBinaryCodes(const uint32_t* src, BinaryCode* dst, int32_t n);

}  // namespace vizar
