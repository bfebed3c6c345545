// Packed GPU data-format words and the per-format property tables.
//
// A format word holds the data format in bits 0-7, the number format in bits
// 8-11 and the x, y, z, w channel selects in four 3-bit fields from bit 12.
#pragma once

#include <cstdint>

namespace taskloom {

// The data formats of the GPU's buffer numbering that the tables describe.
inline constexpr uint32_t kDataFormatCount = 61;

constexpr uint32_t makeDataFormat(uint32_t data, uint32_t number, uint32_t x, uint32_t y,
                                  uint32_t z, uint32_t w) {
  return (data & 0xFF) | ((number & 0xF) << 8) | ((x & 7) << 12) | ((y & 7) << 15) |
         ((z & 7) << 18) | ((w & 7) << 21);
}

// Three 32-bit unsigned components selecting X, Y, Z and 0: the records of
// an indirect dispatch's group counts.
inline constexpr uint32_t kFormatThreeU32 = makeDataFormat(13, 4, 4, 5, 6, 0);
static_assert(kFormatThreeU32 == 0x1AC40D);

// One 32-bit float selecting X, 0, 0 and 1.
inline constexpr uint32_t kFormatOneFloat = makeDataFormat(4, 7, 4, 0, 0, 1);
static_assert(kFormatOneFloat == 0x204704);

// Components and bits per element of the format word's data format; 0 for
// data formats outside the tables.
uint32_t componentCount(uint32_t format);
uint32_t bitsPerElement(uint32_t format);
uint32_t elementBytes(uint32_t format);

// The block-compressed data formats, 35-41.
bool isBlockCompressed(uint32_t format);
// The element multiplier: 16 for the block-compressed formats, 8 for data
// formats 59 and 60, 1 for every other.
uint32_t formatMultiplier(uint32_t format);
// 1 for data format 2, 3 for data format 4, 0 for every other.
uint32_t dataFormatCode(uint32_t format);
// Whether the data format is 1 (one 8-bit component).
bool isByteFormat(uint32_t format);
// The select of channel index (0 x .. 3 w); 2 for an index above 3.
uint32_t channelSelect(uint32_t format, uint32_t index);

}  // namespace taskloom
