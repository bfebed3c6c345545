/*
 * Answers questions about a packed format word by isolating its low byte and using it as a table
 * index or comparing it with fixed codes. channelSelect is the exception: it reads the select
 * fields and ignores the data format.
 */
#include "taskloom/gpu_data_format.h"

namespace taskloom {
namespace {

// Data formats 0..14 are the plain buffer formats; the rest of the GPU's
// numbering is not used by buffer descriptors here and reads as 0.
constexpr uint8_t kComponents[kDataFormatCount] = {0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4};
// Bits count the whole element, not one component: format 13 has three components and 96 bits, so
// elementBytes gives 12.
constexpr uint8_t kBits[kDataFormatCount] = {0,  8,  16, 16, 32, 32, 32, 32,
                                             32, 32, 32, 64, 64, 96, 128};

}  // namespace

uint32_t componentCount(uint32_t format) {
  const uint32_t data = format & 0xFF;
  return data < kDataFormatCount ? kComponents[data] : 0;
}

uint32_t bitsPerElement(uint32_t format) {
  const uint32_t data = format & 0xFF;
  return data < kDataFormatCount ? kBits[data] : 0;
}

uint32_t elementBytes(uint32_t format) { return bitsPerElement(format) / 8; }

bool isBlockCompressed(uint32_t format) {
  const uint32_t data = format & 0xFF;
  return data >= 35 && data <= 41;
}

uint32_t formatMultiplier(uint32_t format) {
  const uint32_t data = format & 0xFF;
  if (isBlockCompressed(format)) return 16;
  return (data == 59 || data == 60) ? 8 : 1;
}

uint32_t dataFormatCode(uint32_t format) {
  switch (format & 0xFF) {
    case 2:
      return 1;
    case 4:
      return 3;
    default:
      return 0;
  }
}

bool isByteFormat(uint32_t format) { return (format & 0xFF) == 1; }

uint32_t channelSelect(uint32_t format, uint32_t index) {
  // Index 1 of 0x1AC40D shifts by 15 and yields 5. The bound also keeps the shift defined, since
  // index 7 would shift by 33.
  return index > 3 ? 2 : (format >> (12 + 3 * index)) & 7;
}

}  // namespace taskloom
