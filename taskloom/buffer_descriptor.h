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

}  // namespace taskloom
