/*
 * Packs comparisons between neighbouring values into bit strings and scores two strings by the
 * share of bits that agree. Both similarities count differing bits through one SSE routine, and
 * the three patch functions share one mask builder that compares signed bytes. Unsigned pixels
 * therefore have their top bit flipped first, either inside the builder or while being copied to a
 * scratch buffer. The functions keep no state between calls.
 */
#include "vizar/core/bit_signature.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vizar {
namespace {

// Bit count per byte through a nibble table, summed into two 64-bit lanes.
inline __m128i popcountBytes(__m128i v) {
  // Entry i is the number of set bits in i, so a shuffle looks up sixteen nibbles at once. Byte
  // 0xB7 gives 3 for 7 and 3 for 0xB, 6 in total.
  const __m128i table = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(v, low));
  // The shift works on 16-bit lanes and drags bits in from the neighbouring byte; the mask removes
  // them.
  const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(v, 4), low));
  return _mm_sad_epu8(_mm_add_epi8(lo, hi), _mm_setzero_si128());
}

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Whole 32-byte blocks go through SSE and the rest byte by byte: 70 bytes take two blocks and a
// tail of 6. Zero or fewer bytes give 0.
int32_t differingBits(const uint8_t* a, const uint8_t* b, int32_t bytes) {
  __m128i acc = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    acc = _mm_add_epi64(acc, popcountBytes(_mm_xor_si128(load16(a + i), load16(b + i))));
    acc = _mm_add_epi64(acc, popcountBytes(_mm_xor_si128(load16(a + i + 16), load16(b + i + 16))));
  }
  int64_t d = _mm_cvtsi128_si64(acc) + _mm_extract_epi64(acc, 1);
  for (; i < bytes; ++i) d += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return static_cast<int32_t>(d);
}

inline void storeMask(uint8_t* out, __m128i greater) {
  const uint16_t mask = static_cast<uint16_t>(_mm_movemask_epi8(greater));
  out[0] = static_cast<uint8_t>(mask);
  out[1] = static_cast<uint8_t>(mask >> 8);
}

// The nine masks from 16-byte loads; flip turns unsigned bytes into signed.
void buildMasks(const uint8_t* patch, int32_t stride, __m128i flip, uint8_t* out) {
  // The furthest load starts at patch + 32 + stride + 1, so the patch must be readable for stride
  // + 49 bytes. The byte compare is signed; flipping the top bit maps 0..255 to -128..127 and
  // keeps the order.
  for (int k = 0; k < 3; ++k) {
    const uint8_t* p = patch + 16 * k;
    const __m128i v = _mm_xor_si128(load16(p), flip);
    storeMask(out + 6 * k, _mm_cmpgt_epi8(v, _mm_xor_si128(load16(p + 1), flip)));
    storeMask(out + 6 * k + 2, _mm_cmpgt_epi8(v, _mm_xor_si128(load16(p + stride + 1), flip)));
    storeMask(out + 6 * k + 4, _mm_cmpgt_epi8(v, _mm_xor_si128(load16(p + stride), flip)));
  }
}

}  // namespace

float hammingSimilarity(const uint8_t* a, const uint8_t* b, int32_t nBits) {
  // No bits compared carries no similarity; 1 / 0 would make the result NaN.
  if (nBits < 1) return 0.0f;
  // Below 8 bits no byte is compared, so d is 0 and the result is about 1 whatever the inputs
  // hold.
  const int32_t d = differingBits(a, b, nBits / 8);
  return (1.0f / static_cast<float>(nBits)) * static_cast<float>(nBits - d);
}

bool ringComparisonBits(const float* v, int32_t n, uint8_t* bits) {
  for (int32_t i = 0; i < n; ++i) {
    const float next = i + 1 < n ? v[i + 1] : v[0];
    // Eight doublings push a byte's old content out, but a last partial byte keeps it above the
    // new bits, hence the need for zeroed input.
    bits[i / 8] = static_cast<uint8_t>(bits[i / 8] * 2 + (v[i] > next ? 1 : 0));
  }
  return true;
}

void convertPatchToSigned(const uint8_t* src, int32_t srcStride, int32_t rows, int8_t* dst) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (int32_t r = 0; r < rows; ++r) {
    const __m128i v = _mm_xor_si128(load16(src + static_cast<int64_t>(r) * srcStride), flip);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<int64_t>(r) * rows), v);
  }
}

void comparisonSignature(const int8_t* patch, int32_t stride, uint8_t* out) {
  buildMasks(reinterpret_cast<const uint8_t*>(patch), stride, _mm_setzero_si128(), out);
  out[18] = 0;
  out[19] = 0;
}

void comparisonSignatureU8(const uint8_t* patch, int32_t stride, uint8_t* out) {
  buildMasks(patch, stride, _mm_set1_epi8(static_cast<char>(0x80)), out);
  std::memset(out + 18, 0, 14);
}

float comparisonSimilarity(const uint8_t* patch, const void* /*unused*/, int32_t stride, int32_t rows,
                           const uint8_t* signature) {
  // The masks read 16 x 4 + 1 bytes of the copy; one spare row keeps the
  // last lower-right neighbour inside the scratch.
  constexpr int kRows = 5;
  alignas(16) uint8_t scratch[16 * kRows] = {};
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  // Rows past the fifth cannot affect the masks. Missing rows stay zero, which after the flip
  // stands for pixel value 128.
  const int32_t copied = std::clamp(rows, 0, kRows);
  for (int32_t r = 0; r < copied; ++r)
    _mm_store_si128(reinterpret_cast<__m128i*>(scratch + 16 * r),
                    _mm_xor_si128(load16(patch + static_cast<int64_t>(r) * stride), flip));
  alignas(16) uint8_t own[32] = {};
  // With stride 16 the groups are rows 0 to 2, and the very last lower-right neighbour is the
  // first byte of row 4.
  buildMasks(scratch, 16, _mm_setzero_si128(), own);
  // All 32 bytes count, including the 14 zero bytes after the masks. Against a signature with the
  // same zero tail, d is at most 144 and the result at least 112 / 256.
  const int32_t d = differingBits(own, signature, 32);
  return static_cast<float>(256 - d) / 256.0f;
}

}  // namespace vizar
