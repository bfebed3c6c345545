/*
 * Checks the GPU block table together with the kernel's region query: placement and zeroing, range
 * tests at a block's edges, reported protection and type, and refusal of a zero size.
 */
#include "platform/gpu_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/kernel_services.h"

namespace platform {
namespace {

TEST(GpuMemory, MapsZeroedBlocksBelowTheAddressLimit) {
  void* block = gpuMemoryMap(3 << 20);
  ASSERT_NE(block, nullptr);
  const uint64_t a = reinterpret_cast<uint64_t>(block);
  EXPECT_LT(a + (3 << 20), kGpuAddressLimit);
  EXPECT_EQ(a % 4096, 0u);
  EXPECT_EQ(static_cast<unsigned char*>(block)[12345], 0);
  EXPECT_TRUE(gpuMemoryContains(a, 3 << 20));
  EXPECT_TRUE(gpuMemoryContains(a + 100, 8));
  // Four of the eight bytes lie past the end, so a range that merely starts inside must be
  // refused.
  EXPECT_FALSE(gpuMemoryContains(a + (3 << 20) - 4, 8));
  gpuMemoryUnmap(block);
  EXPECT_FALSE(gpuMemoryContains(a, 4));
}

TEST(GpuMemory, RegionQueryReportsProtectionAndType) {
  void* gpu = gpuMemoryMap(4096);
  void* typed = gpuMemoryMap(4096, 3);
  std::unique_ptr<char[]> heap(new char[64]);
  OsMemoryRegionInfo info;
  ASSERT_EQ(osQueryMemoryRegion(static_cast<char*>(gpu) + 10, 0, &info), 0);
  // 0x32 joins the CPU write bit with both GPU bits.
  EXPECT_EQ(info.protection & 0x32, 0x32);
  EXPECT_EQ(info.type, 0);
  EXPECT_EQ(info.start, reinterpret_cast<uint64_t>(gpu));
  ASSERT_EQ(osQueryMemoryRegion(typed, 0, &info), 0);
  EXPECT_EQ(info.type, 3);
  ASSERT_EQ(osQueryMemoryRegion(heap.get(), 0, &info), 0);
  // Heap memory reports 0x03, so only 0x02 survives the mask.
  EXPECT_NE(info.protection & 0x32, 0x32);
  gpuMemoryUnmap(gpu);
  gpuMemoryUnmap(typed);
}

TEST(GpuMemory, RefusesEmptyBlocks) { EXPECT_EQ(gpuMemoryMap(0), nullptr); }

}  // namespace
}  // namespace platform
