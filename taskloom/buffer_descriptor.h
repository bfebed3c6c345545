// Four-dword buffer descriptors in the GPU's buffer-resource layout, through
// which a shader reads and writes its buffers.
//
// dword 0: base address bits 0-31
// dword 1: base bits 32-43 (bits 0-11), memory-type bits (12-15), stride (16-29)
// dword 2: number of records
// dword 3: channel selects (0-11), number format (12-14), data format (15-18),
//          further type bits, memory-type bits in 27-29
#pragma once

#include <cstdint>

namespace taskloom {

struct BufferDescriptor {
  uint32_t dword[4];
};
static_assert(sizeof(BufferDescriptor) == 16);

// A descriptor of `records` elements of `format` at `base`, with the stride
// of one element; dword 3 starts from 0x20000000.
void makeBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t format,
                          uint32_t records);
void setDescriptorMemoryType(BufferDescriptor* descriptor, uint32_t memoryType);

// The same with the stride given (masked to its 14 bits) instead of taken from
// the format.
void makeStridedBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t format,
                                 uint32_t stride, uint32_t records);
// Replaces the selects, number format and data format of dword 3, keeping
// its other bits.
void setDescriptorFormat(BufferDescriptor* descriptor, uint32_t format);

// Memory types of the preset buffers: the indirect copy reads with the first.
inline constexpr uint32_t kMemoryTypeDefault = 0x10;  // dword 3 preset 0x20000000
inline constexpr uint32_t kMemoryType6D = 0x6D;       // 0x18000000, dword 1 | 0x7000
inline constexpr uint32_t kMemoryType60 = 0x60;       // 0, dword 1 | 0x3000

// One 32-bit float per record (kFormatOneFloat), with one of the preset
// memory types above.
void makeFloatBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t records,
                               uint32_t memoryType);
// A constant buffer of 16-byte records (four floats), as many as cover bytes.
void makeConstantBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t bytes);
// A raw byte buffer: one record per byte and no stride.
void makeRawBufferDescriptor(BufferDescriptor* descriptor, uint64_t base, uint32_t bytes);

// The memory type that setDescriptorMemoryType stored (its low 7 bits).
uint32_t descriptorMemoryType(const BufferDescriptor& descriptor);
// The format word dword 3 holds (selects, number format, data format); the
// data format reads 0 where the descriptor left it out.
uint32_t descriptorFormat(const BufferDescriptor& descriptor);

}  // namespace taskloom
