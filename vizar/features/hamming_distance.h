// Bit differences between binary codes: the cheap gate of descriptor
// matching, evaluated for every pair before any float distance.
#pragma once

#include <cstdint>

#include "vizar/features/binary_code.h"

namespace vizar {

// Set bits of one word by the bit-parallel count: pairs, nibbles, bytes,
// 16-bit halves, each step masking both operands before adding, so that an
// all-ones word counts 32.
uint32_t popcountBitParallel(uint32_t x);

// Differing bits of the first words words of a and b, word by word with
// popcountBitParallel: the reference of every faster path. 0 for words < 1.
int32_t hammingDistanceReference(const uint32_t* a, const uint32_t* b, int32_t words);

// The same count: eight words by four 64-bit population counts, other
// lengths bit-parallel with blocks of 16 words four lanes at a time.
int32_t hammingDistance(const uint32_t* a, const uint32_t* b, int32_t words);

// Code distance of the matcher's gate: the query's word count decides, read
// over no more words than the candidate holds.
inline int32_t codeDistance(const BinaryCode& query, const BinaryCode& candidate) {
  const int32_t w = query.wordCount < candidate.wordCount ? query.wordCount : candidate.wordCount;
  return hammingDistance(query.words, candidate.words, w);
}

// out[i] = codeDistance(query, codes[i]) for i < count. 256-bit codes take
// an AVX2 path, four candidates at a time, when the processor has it.
void codeDistances(const BinaryCode& query, const BinaryCode* codes, int32_t count, int32_t* out);

// The gate over up to 64 codes: bit i is set when codeDistance(query,
// codes[i]) <= limit, for i < count. Same paths as codeDistances.
uint64_t codesWithin(const BinaryCode& query, const BinaryCode* codes, int32_t count, int32_t limit);

}  // namespace vizar
