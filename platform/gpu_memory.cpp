/*
 * Maps page-rounded anonymous memory below the GPU address limit and keeps a table of the live
 * blocks, which gpuMemoryContains searches. One mutex covers the table and stays held across
 * mapping, unmapping and the matching change to the kernel's region list, so two calls cannot
 * interleave those steps.
 */
#include "platform/gpu_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "platform/kernel_services.h"

namespace platform {
namespace {

struct GpuBlock {
  uint64_t start;
  uint64_t bytes;
  int32_t memoryType;
};

// Few blocks live at once (a manager needs one), so a small table will do.
constexpr int kMaxBlocks = 256;

std::mutex& blockMutex() {
  static std::mutex mutex;
  return mutex;
}

GpuBlock g_blocks[kMaxBlocks];
int g_blockCount = 0;

int findBlockLocked(uint64_t address) {
  for (int i = 0; i < g_blockCount; ++i) {
    // Comparing the offset avoids computing start + bytes.
    if (address >= g_blocks[i].start && address - g_blocks[i].start < g_blocks[i].bytes) return i;
  }
  return -1;
}

size_t pageRounded(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// The first two gigabytes are below the limit and usable under every
// sanitizer's address layout.
void* mapLow(size_t bytes) {
  void* p =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p != MAP_FAILED) return p;
  // Without MAP_FIXED the address is only a hint, so the kernel may choose a place above the
  // limit; the result is tested below.
  p = mmap(reinterpret_cast<void*>(uint64_t{1} << 40), bytes, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uint64_t>(p) + bytes > kGpuAddressLimit) {
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}

}  // namespace

void* gpuMemoryMap(size_t bytes, int32_t memoryType) {
  if (bytes == 0) return nullptr;
  const size_t rounded = pageRounded(bytes);
  std::lock_guard<std::mutex> lock(blockMutex());
  // Tested before mapping, so a full table leaves nothing to undo.
  if (g_blockCount == kMaxBlocks) return nullptr;
  void* p = mapLow(rounded);
  if (p == nullptr) return nullptr;
  g_blocks[g_blockCount++] = GpuBlock{reinterpret_cast<uint64_t>(p), rounded, memoryType};
  kernelStandInSetMemoryRegion(p, rounded,
                               kMemoryProtectionCpuRead | kMemoryProtectionCpuWrite |
                                   kMemoryProtectionGpuRead | kMemoryProtectionGpuWrite,
                               memoryType);
  return p;
}

void gpuMemoryUnmap(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(blockMutex());
  const int i = findBlockLocked(reinterpret_cast<uint64_t>(block));
  // Only a block's first address is accepted; a pointer into its middle is ignored.
  if (i < 0 || g_blocks[i].start != reinterpret_cast<uint64_t>(block)) return;
  kernelStandInRemoveMemoryRegion(block);
  munmap(block, g_blocks[i].bytes);
  // The last entry fills the gap, so table order is not creation order. The block's size had to be
  // used before this overwrites it.
  g_blocks[i] = g_blocks[--g_blockCount];
}

bool gpuMemoryContains(uint64_t address, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(blockMutex());
  const int i = findBlockLocked(address);
  if (i < 0) return false;
  // Compares with what remains of the block: from 4 bytes before its end, a request for 8 fails.
  return bytes <= g_blocks[i].bytes - (address - g_blocks[i].start);
}

}  // namespace platform
