// The caller's memory block: its 16-byte header, the size formula and the
// carving of the manager's regions in a fixed order.
#pragma once

#include <cstdint>

#include "taskloom/manager_core.h"
#include "taskloom/taskloom.h"

namespace taskloom {

struct BlockHeader {
  char magic[2];         // "TL"
  uint16_t coreOffset;   // 16
  uint32_t version;      // 0x05000001
  uint32_t blockSize;    // low 32 bits of the size passed to create
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == 16);

inline constexpr uint32_t kBlockHeaderBytes = 16;
inline constexpr uint32_t kManagerCoreBytes = 720;
inline constexpr uint32_t kBlockVersion = 0x05000001;
inline constexpr uint32_t kNodeBytes = 64 + 8;  // the node and its side slot
inline constexpr uint32_t kMaxNodes = 65535;
inline constexpr uint64_t kComputeRingBytes = 0x100000;
inline constexpr uint32_t kCopyShaderBlobBytes = 456;

// Bytes a configuration needs; 0 when it is invalid.
uint64_t computeRequiredSize(const ManagerParams* params);

void writeBlockHeader(void* block, uint64_t blockSize);

// Lays out the regions after the header and the core and stores their
// addresses and the node count in the core; with GPU sequences also one GPU
// sequence per queue of the mask, the event monitor, the rings, read
// pointers, labels and the copy shader. The nodes left after the pool's are
// one reserve per sequence slot.
uint32_t carveBlock(ManagerCore* core, uint8_t* block, uint64_t blockSize, uint32_t threads,
                    uint32_t cpuSequences, uint32_t gpuSequences = 0, uint64_t queueMask = 0);

// The upper 16 bits of the CRC-32C (reflected 0x82F63B78, start 0, no
// inversions) of the block address as 8 little-endian bytes.
uint16_t managerIdFor(const void* block);

}  // namespace taskloom
