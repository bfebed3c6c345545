/*
 * Packs base address, stride, record count, format and memory type into the four dwords of a
 * descriptor, and reads format and memory type back. The makers build on small helpers that each
 * replace one group of bits. setBase overwrites dword 1 whole, so stride and memory type must be
 * stored after it.
 */
#include "taskloom/buffer_descriptor.h"

#include "taskloom/gpu_data_format.h"

namespace taskloom {
namespace {

// Selects and number format always go in; the data format only for the plain
// buffer formats, and the packed 10/11-bit ones only as floats.
uint32_t withFormat(uint32_t dword3, uint32_t format) {
  const uint32_t data = format & 0xFF;
  const uint32_t number = (format >> 8) & 7;
  // Bits 19-31 are kept, so a format change leaves the memory-type bits 27-29 alone.
  uint32_t out = (dword3 & 0xFFF80000u) | ((format >> 12) & 0xFFF) | (number << 12);
  // Plain means bit 11 clear and a data format of 1 to 14. Otherwise the field stays 0, as it does
  // for 0x0406: data format 6 with number format 4 is packed but not float.
  const bool plain = (format & 0x800) == 0 && data >= 1 && data <= 14;
  const bool packedNotFloat = (data == 6 || data == 7) && number != 7;
  if (plain && !packedNotFloat) out |= data << 15;
  return out;
}

constexpr uint32_t kDword3Preset = 0x20000000u;

void setBase(uint32_t* d, uint64_t base) {
  d[0] = static_cast<uint32_t>(base);
  // Only 44 address bits fit; higher ones are dropped.
  d[1] = static_cast<uint32_t>(base >> 32) & 0xFFF;
}

void setStride(uint32_t* d, uint32_t stride) {
  d[1] = (d[1] & 0xC000FFFFu) | ((stride & 0x3FFF) << 16);
}

}  // namespace

void makeBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t format,
                          uint32_t records) {
  makeStridedBufferDescriptor(descriptor, base, format, elementBytes(format), records);
}

void makeStridedBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t format,
                                 uint32_t stride, uint32_t records) {
  uint32_t* d = descriptor->dword;
  // Must come before withFormat, which keeps the upper bits it finds and would otherwise carry
  // over stale ones.
  d[3] = kDword3Preset;
  setBase(d, base);
  setStride(d, stride);
  d[3] = withFormat(d[3], format);
  d[2] = records;
}

void setDescriptorFormat(BufferDescriptor* descriptor, uint32_t format) {
  descriptor->dword[3] = withFormat(descriptor->dword[3], format);
}

void makeFloatBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t records,
                               uint32_t memoryType) {
  makeBufferDescriptor(descriptor, base, kFormatOneFloat, records);
  // Has to follow the maker, which rewrites dwords 1 and 3 and so resets the memory type to 0x10.
  setDescriptorMemoryType(descriptor, memoryType);
}

void makeConstantBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t bytes) {
  uint32_t* d = descriptor->dword;
  setBase(d, base);
  setStride(d, 16);
  // Rounded up in 64 bits: a size near 4 GiB must not wrap to a few records.
  d[2] = static_cast<uint32_t>((uint64_t{bytes} + 15) / 16);
  d[3] = 0x20077FACu;  // four 32-bit floats, selects X, Y, Z, W
}

void makeRawBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t bytes) {
  uint32_t* d = descriptor->dword;
  // setBase leaves the stride bits at 0, which is the stride wanted here.
  setBase(d, base);
  d[2] = bytes;
  d[3] = 0x2000C004u;  // one unsigned byte, select X
}

uint32_t descriptorMemoryType(const BufferDescriptor& descriptor) {
  const uint32_t* d = descriptor.dword;
  return ((d[1] >> 14) & 3) | (((d[3] >> 27) & 7) << 2) | (((d[1] >> 12) & 3) << 5);
}

uint32_t descriptorFormat(const BufferDescriptor& descriptor) {
  const uint32_t d3 = descriptor.dword[3];
  return ((d3 >> 15) & 0xF) | (((d3 >> 12) & 7) << 8) | ((d3 & 0xFFF) << 12);
}

void setDescriptorMemoryType(BufferDescriptor* descriptor, uint32_t memoryType) {
  uint32_t* d = descriptor->dword;
  // The seven bits are split over two dwords: bits 0-1 go to 14-15 and bits 5-6 to 12-13 here,
  // bits 2-4 to 27-29 of dword 3. For 0x6D these parts are 1, 3 and 3, giving 0x4000 | 0x3000 =
  // 0x7000 here and 0x18000000 there.
  d[1] = (d[1] & ~0xF000u) | ((memoryType & 3) << 14) | (((memoryType >> 5) & 3) << 12);
  d[3] = (d[3] & ~0x38000000u) | (((memoryType >> 2) & 7) << 27);
}

}  // namespace taskloom
