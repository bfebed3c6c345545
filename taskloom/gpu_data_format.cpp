#include "taskloom/gpu_data_format.h"

namespace taskloom {
namespace {

// Data formats 0..14 are the plain buffer formats; the rest of the GPU's
// numbering is not used by buffer descriptors here and reads as 0.
constexpr uint8_t kComponents[kDataFormatCount] = {0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4};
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

}  // namespace taskloom
