// Bit strings that summarise patches and vectors, and their similarities.
#pragma once

#include <cstdint>

namespace vizar {

// (nBits - d) / nBits as (1 / nBits) x (nBits - d), where d counts the
// differing bits of the first nBits / 8 whole bytes. 0 when nBits < 1.
float hammingSimilarity(const uint8_t* a, const uint8_t* b, int32_t nBits);

// One bit per neighbour pair around the ring: bit i is v[i] > v[i + 1] for
// i < n - 1, and the last bit v[n - 1] > v[0]. Bits are shifted into byte
// i / 8 from the low end (the byte doubled, the bit added), so a full byte
// holds its first bit at the top. The caller zeroes the bytes first. Writes
// nothing when n < 1. Always true.
bool ringComparisonBits(const float* v, int32_t n, uint8_t* bits);

// rows rows of 16 bytes from src (row stride srcStride), each byte with its
// top bit flipped (value - 128 as a signed byte), written to dst with row
// stride rows.
void convertPatchToSigned(const uint8_t* src, int32_t srcStride, int32_t rows, int8_t* dst);

// Nine 16-bit masks of signed byte comparisons over three 16-byte groups
// starting at patch + 16 k (k = 0, 1, 2): bit j of mask 3k is p > right
// neighbour, of mask 3k + 1 p > lower-right neighbour (+ stride + 1), of
// mask 3k + 2 p > lower neighbour (+ stride). The masks are stored in order
// from out (18 bytes, little-endian), followed by two zero bytes.
void comparisonSignature(const int8_t* patch, int32_t stride, uint8_t* out);

// The same masks for an unsigned patch, into a 32-byte signature whose bytes
// after the masks are zero.
void comparisonSignatureU8(const uint8_t* patch, int32_t stride, uint8_t* out);

// Copies rows rows of 16 bytes of the patch (row stride stride) as signed
// bytes into a contiguous 16-byte-stride scratch, builds the nine masks from
// it (scratch beyond the copied rows is zero) and returns (256 - d) / 256,
// d the differing bits against the 32-byte signature. The second argument is
// not read.
float comparisonSimilarity(const uint8_t* patch, const void* unused, int32_t stride, int32_t rows,
                           const uint8_t* signature);

}  // namespace vizar
