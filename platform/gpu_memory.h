// GPU-visible memory and the kernel's memory-region query.
//
// The console's GPU addresses memory through 44-bit base addresses, so every
// block the GPU is to read or write (compute rings, labels, buffers behind a
// descriptor) is mapped below 2^44. The region query reports, per address, the
// protection and type words that callers check before handing memory to the
// GPU: mapped GPU memory carries CPU and GPU read/write protection and type 0,
// any other address reads as plain CPU memory.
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

// Status of a region query with a null information record.
inline constexpr int32_t kMemoryQueryInvalidArgument = static_cast<int32_t>(0x80020016u);

// The kernel's description of the region that holds an address (72 bytes).
struct OsMemoryRegionInfo {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  int32_t protection;
  int32_t memoryType;
  uint8_t isFlexibleMemory;
  uint8_t isDirectMemory;
  uint8_t isStack;
  uint8_t isPooledMemory;
  uint8_t isCommitted;
  uint8_t reserved[3];
  char name[32];
};
static_assert(sizeof(OsMemoryRegionInfo) == 72);

// Fills info for the region holding address. Returns 0, or
// kMemoryQueryInvalidArgument when info is null.
int32_t osQueryMemoryRegion(const void* address, uint32_t flags, OsMemoryRegionInfo* info);

// Maps a zeroed block of GPU memory below kGpuAddressLimit, page-aligned, that
// the region query reports with the given type word. Null on failure.
void* gpuMemoryMap(size_t bytes, int32_t memoryType = 0);
// Unmaps a block returned by gpuMemoryMap; null is ignored.
void gpuMemoryUnmap(void* block);
// Whether [address, address + bytes) lies inside one mapped GPU block.
bool gpuMemoryContains(uint64_t address, uint64_t bytes);

}  // namespace platform
