// GPU-visible memory.
//
// The console's GPU addresses memory through 44-bit base addresses, so every
// block the GPU is to read or write (compute rings, labels, buffers behind a
// descriptor) is mapped below 2^44. Each block is registered with the
// kernel's memory-region query (osQueryMemoryRegion), which then reports CPU
// and GPU read/write protection and the block's type word for it; any other
// address reads as memory for the CPU only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr int32_t kMemoryProtectionCpuRead = 0x01;
inline constexpr int32_t kMemoryProtectionCpuWrite = 0x02;
inline constexpr int32_t kMemoryProtectionGpuRead = 0x10;
inline constexpr int32_t kMemoryProtectionGpuWrite = 0x20;

// The highest address (exclusive) that GPU memory may reach.
inline constexpr uint64_t kGpuAddressLimit = uint64_t{1} << 44;

// Maps a zeroed block of GPU memory below kGpuAddressLimit, page-aligned, that
// the region query reports with the given type word. Null on failure.
void* gpuMemoryMap(size_t bytes, int32_t memoryType = 0);
// Unmaps a block returned by gpuMemoryMap; null is ignored.
void gpuMemoryUnmap(void* block);
// Whether [address, address + bytes) lies inside one mapped GPU block.
bool gpuMemoryContains(uint64_t address, uint64_t bytes);

}  // namespace platform
