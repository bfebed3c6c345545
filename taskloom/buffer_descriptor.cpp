#include "taskloom/buffer_descriptor.h"

#include "taskloom/gpu_data_format.h"

namespace taskloom {
namespace {

// Selects and number format always go in; the data format only for the plain
// buffer formats, and the packed 10/11-bit ones only as floats.
uint32_t withFormat(uint32_t dword3, uint32_t format) {
  const uint32_t data = format & 0xFF;
  const uint32_t number = (format >> 8) & 7;
  uint32_t out = (dword3 & 0xFFF80000u) | ((format >> 12) & 0xFFF) | (number << 12);
  const bool plain = (format & 0x800) == 0 && data >= 1 && data <= 14;
  const bool packedNotFloat = (data == 6 || data == 7) && number != 7;
  if (plain && !packedNotFloat) out |= data << 15;
  return out;
}

}  // namespace

void makeBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t format,
                          uint32_t records) {
  uint32_t* d = descriptor->dword;
  d[3] = 0x20000000u;
  d[0] = static_cast<uint32_t>(base);
  d[1] = static_cast<uint32_t>(base >> 32) & 0xFFF;
  d[1] = (d[1] & 0xC000FFFFu) | ((elementBytes(format) & 0x3FFF) << 16);
  d[3] = withFormat(d[3], format);
  d[2] = records;
}

void setDescriptorMemoryType(BufferDescriptor* descriptor, uint32_t memoryType) {
  uint32_t* d = descriptor->dword;
  d[1] = (d[1] & ~0xF000u) | ((memoryType & 3) << 14) | (((memoryType >> 5) & 3) << 12);
  d[3] = (d[3] & ~0x38000000u) | (((memoryType >> 2) & 7) << 27);
}

}  // namespace taskloom
