/*
 * Counts the bits in which binary codes differ, for one pair or for one query against a batch.
 * hammingDistance chooses by length: eight words take four 64-bit population counts, other lengths
 * a loop of 16-word blocks with a scalar tail. The batch calls go to AVX2 only when the query has
 * exactly eight words and the processor reports support. There candidates run in groups of four,
 * and a group with a short candidate, or the last one to three, goes through codeDistance instead.
 * The counts are exact integers on each route, so the choice changes speed and not results.
 */
#include "vizar/features/hamming_distance.h"

#include <immintrin.h>

#include <cstring>

#include "platform/cpu_features.h"

namespace vizar {

namespace {

// The bit-parallel steps on four lanes at once.
inline __m128i popcountLanes(__m128i x) {
  // Each mask is just wide enough for the largest count at its step: a nibble holds at most 4,
  // which fits 0x07, a byte at most 8, which fits 0x0F, and a half at most 16, which needs 0x1F.
  const __m128i m1 = _mm_set1_epi32(0x55555555), m2 = _mm_set1_epi32(0x33333333);
  const __m128i m4 = _mm_set1_epi32(0x07070707), m8 = _mm_set1_epi32(0x000F000F);
  const __m128i m16 = _mm_set1_epi32(0x1F);
  x = _mm_add_epi32(_mm_and_si128(x, m1), _mm_and_si128(_mm_srli_epi32(x, 1), m1));
  x = _mm_add_epi32(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi32(x, 2), m2));
  x = _mm_add_epi32(_mm_and_si128(x, m4), _mm_and_si128(_mm_srli_epi32(x, 4), m4));
  x = _mm_add_epi32(_mm_and_si128(x, m8), _mm_and_si128(_mm_srli_epi32(x, 8), m8));
  return _mm_add_epi32(_mm_and_si128(x, m16), _mm_and_si128(_mm_srli_epi32(x, 16), m16));
}

// memcpy reads the two words without asking for 8-byte alignment, which a uint32_t pointer does
// not promise, and without breaking the aliasing rules.
inline uint64_t load64(const uint32_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline int32_t distance256(const uint32_t* a, const uint32_t* b) {
  return __builtin_popcountll(load64(a) ^ load64(b)) + __builtin_popcountll(load64(a + 2) ^ load64(b + 2)) +
         __builtin_popcountll(load64(a + 4) ^ load64(b + 4)) + __builtin_popcountll(load64(a + 6) ^ load64(b + 6));
}

int32_t distanceBitParallel(const uint32_t* a, const uint32_t* b, int32_t words) {
  int32_t w = 0;
  __m128i acc = _mm_setzero_si128();
  // For 33 words this loop runs twice and covers 32; the scalar loop below counts the last one.
  for (; w + 16 <= words; w += 16) {
    for (int32_t j = 0; j < 16; j += 4) {
      const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + w + j)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + w + j)));
      acc = _mm_add_epi32(acc, popcountLanes(x));
    }
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  int32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; w < words; ++w) sum += static_cast<int32_t>(popcountBitParallel(a[w] ^ b[w]));
  return sum;
}

// Set bits per byte of the 256-bit vector by nibble look-up.
__attribute__((target("avx2"))) inline __m256i byteCounts(__m256i x) {
  // The 16 counts appear twice because the byte shuffle looks up within each 128-bit half
  // separately.
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                         2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
  // The shift works on 16-bit units, so bits of the neighbouring byte slide into the upper nibble;
  // the mask removes them before the look-up.
  const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
  return _mm256_add_epi8(lo, hi);
}

// Four 64-bit partial sums of one candidate's differing bits.
__attribute__((target("avx2"))) inline __m256i partialSums(__m256i query, const uint32_t* words) {
  const __m256i x = _mm256_xor_si256(query, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words)));
  // The sum of absolute differences against zero adds up the eight byte counts of each 64-bit
  // lane, giving at most 64 per lane.
  return _mm256_sad_epu8(byteCounts(x), _mm256_setzero_si256());
}

// Distances of four 256-bit codes to the query, as four 32-bit lanes.
__attribute__((target("avx2"))) inline __m128i fourDistances(__m256i query, const BinaryCode* codes) {
  // Each partial sum is below 2^32, so two candidates share a 64-bit lane:
  // s01 holds candidate 0 in the low and 1 in the high half of each lane.
  const __m256i s0 = partialSums(query, codes[0].words), s1 = partialSums(query, codes[1].words);
  const __m256i s2 = partialSums(query, codes[2].words), s3 = partialSums(query, codes[3].words);
  const __m256i s01 = _mm256_or_si256(s0, _mm256_slli_epi64(s1, 32));
  const __m256i s23 = _mm256_or_si256(s2, _mm256_slli_epi64(s3, 32));
  // 32-bit lanes: {c0, c1, c2, c3} of partial sums 0 and 2, then 1 and 3.
  const __m256i even = _mm256_unpacklo_epi64(s01, s23), odd = _mm256_unpackhi_epi64(s01, s23);
  // The low half now holds partial sums 0 + 1 for the four candidates and the high half 2 + 3, so
  // adding the halves completes each distance.
  const __m256i sum = _mm256_add_epi32(even, odd);
  return _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
}

// fourDistances reads eight words of every candidate whatever its wordCount, so shorter ones must
// not reach it. Longer ones may, since only the query's eight words count.
inline bool allFull(const BinaryCode* codes) {
  return codes[0].wordCount >= 8 && codes[1].wordCount >= 8 && codes[2].wordCount >= 8 && codes[3].wordCount >= 8;
}

__attribute__((target("avx2"))) void codeDistances256Avx2(const BinaryCode& code, const BinaryCode* codes,
                                                          int32_t count, int32_t* out) {
  const __m256i query = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code.words));
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    if (!allFull(codes + i)) {
      for (int32_t j = i; j < i + 4; ++j) out[j] = codeDistance(code, codes[j]);
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), fourDistances(query, codes + i));
  }
  for (; i < count; ++i) out[i] = codeDistance(code, codes[i]);
}

__attribute__((target("avx2"))) uint64_t codesWithin256Avx2(const BinaryCode& code, const BinaryCode* codes,
                                                            int32_t count, int32_t limit) {
  const __m256i query = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code.words));
  const __m128i limits = _mm_set1_epi32(limit);
  uint64_t within = 0;
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    if (!allFull(codes + i)) {
      for (int32_t j = i; j < i + 4; ++j) within |= static_cast<uint64_t>(codeDistance(code, codes[j]) <= limit) << j;
      continue;
    }
    // A lane is all ones when its distance exceeds the limit, so the inverted sign bits mark the
    // matches. Distances 10, 130, 128, 200 with limit 128 give over = 1010 in binary and bits =
    // 0101: candidates 0 and 2.
    const __m128i over = _mm_cmpgt_epi32(fourDistances(query, codes + i), limits);
    const uint64_t bits = static_cast<uint64_t>(~_mm_movemask_ps(_mm_castsi128_ps(over)) & 0xF);
    within |= bits << i;
  }
  for (; i < count; ++i) within |= static_cast<uint64_t>(codeDistance(code, codes[i]) <= limit) << i;
  return within;
}

}  // namespace

// Traced for 0xFFFFFFFF: the steps give 0xAAAAAAAA, 0x44444444, 0x08080808 and 0x00100010, and the
// last line adds 16 + 16 = 32.
uint32_t popcountBitParallel(uint32_t x) {
  x = (x & 0x55555555u) + ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x & 0x07070707u) + ((x >> 4) & 0x07070707u);
  x = (x & 0x000F000Fu) + ((x >> 8) & 0x000F000Fu);
  return (x & 0x1Fu) + ((x >> 16) & 0x1Fu);
}

int32_t hammingDistanceReference(const uint32_t* a, const uint32_t* b, int32_t words) {
  int32_t sum = 0;
  for (int32_t w = 0; w < words; ++w) sum += static_cast<int32_t>(popcountBitParallel(a[w] ^ b[w]));
  return sum;
}

int32_t hammingDistance(const uint32_t* a, const uint32_t* b, int32_t words) {
  if (words < 1) return 0;
  if (words == 8) return distance256(a, b);
  return distanceBitParallel(a, b, words);
}

void codeDistances(const BinaryCode& query, const BinaryCode* codes, int32_t count, int32_t* out) {
  if (query.wordCount == 8 && platform::cpuHasAvx2()) {
    codeDistances256Avx2(query, codes, count, out);
    return;
  }
  for (int32_t i = 0; i < count; ++i) out[i] = codeDistance(query, codes[i]);
}

uint64_t codesWithin(const BinaryCode& query, const BinaryCode* codes, int32_t count, int32_t limit) {
  // The result has one bit per code, and shifting a 64-bit value by 64 or more is undefined. Codes
  // past the first 64 are therefore ignored, and the AVX2 path relies on this cap too.
  if (count > 64) count = 64;
  if (query.wordCount == 8 && platform::cpuHasAvx2()) return codesWithin256Avx2(query, codes, count, limit);
  uint64_t within = 0;
  for (int32_t i = 0; i < count; ++i) within |= static_cast<uint64_t>(codeDistance(query, codes[i]) <= limit) << i;
  return within;
}

}  // namespace vizar
