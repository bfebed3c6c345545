/*
 * Checks the size formula and the carving against each other. Literal sizes pin the formula, and
 * blocks of exactly the computed size are then carved to show that the regions and enough nodes
 * fit. Most of the carving tests use a bare core and a vector rounded up to 256 bytes; one goes
 * through a manager's create. The id test needs no memory, since only the address is hashed.
 */
#include "taskloom/memory_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "taskloom/test_manager.h"
#include "testing/deadline.h"

namespace taskloom {
namespace {

using namespace std::chrono_literals;
using testing_support::Deadline;

TEST(RequiredSize, FollowsTheFormula) {
  struct Row {
    ManagerParams params;
    uint64_t size;
  };
  // First row: the sequences start at 1472 and one takes 576 bytes, giving 2048; the slack makes
  // 4096, and three nodes of 72 bytes make 4312. The third and fourth rows differ only in pieces
  // and so have the same size.
  const Row rows[] = {
      {{0, 1, 1, 0, 1, 0, 0, 0, 0}, 4312},
      {{0, 4, 4, 1000, 100, 10, 4, 0, 0}, 14584},
      {{0, 6, 32, 0, 32736, 8160, 2016, 0, 0}, 3114376},
      {{0, 6, 32, 32767 * 32, 32736, 8160, 2016, 0, 0}, 3114376},
      {{2, 1, 1, 0, 1, 0, 0, 0, 0}, 0},
      {{0, 0, 1, 0, 1, 0, 0, 0, 0}, 0},
      {{0, 7, 1, 0, 1, 0, 0, 0, 0}, 0},
      {{0, 1, 33, 0, 1, 0, 0, 0, 0}, 0},
      {{0, 1, 0, 0, 1, 0, 0, 0, 0}, 0},
      {{0, 1, 1, 32768, 1, 0, 0, 0, 0}, 0},
      {{0, 1, 1, 0, 1024, 0, 0, 0, 0}, 0},
      {{0, 1, 1, 0, 1, 256, 0, 0, 0}, 0},
      {{0, 1, 1, 0, 1, 0, 64, 0, 0}, 0},
      // With GPU sequences.
      {{1, 1, 0, 0, 1, 0, 0, 0, 0}, 0},
      {{1, 1, 1, 0, 1, 0, 0, 1, uint64_t{1} << 56}, 0},
      {{1, 1, 1, 0, 1, 0, 0, 2, 1}, 0},
      {{1, 1, 1, 0, 1, 0, 0, 32, 0xFFFFFFFFull}, 0},  // 33 sequences
      {{1, 1, 0xFFFFFFFF, 0, 1, 0, 0, 1, 1}, 0},       // no wrap of the sum
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.params.flags << "," << row.params.threads << ","
                                    << row.params.cpuSequences << "," << row.params.commands);
    EXPECT_EQ(computeRequiredSize(&row.params), row.size);
  }
  EXPECT_EQ(computeRequiredSize(nullptr), 0u);
  // One GPU queue: the ring, read pointer, label and copy shader follow the
  // sequences and the event monitor.
  const ManagerParams gpu{1, 1, 1, 0, 1, 0, 0, 1, 0x4};
  // Two sequences and the monitor end at 2984, rounded to 3072. The ring, read pointer and label
  // reach 1051664, rounded to 1051904; the shader and slack bring 1054464 after rounding, and four
  // nodes add 288.
  EXPECT_EQ(computeRequiredSize(&gpu), 1054752u);
}

TEST(MemoryBlock, WritesTheHeaderAndCarvesEnoughNodes) {
  Deadline deadline(30s, "WritesTheHeaderAndCarvesEnoughNodes");
  TestManager m(4, 4, 100, 10, 4);
  ASSERT_EQ(m.size, 14584u);
  ASSERT_EQ(m.create(), 0u);
  // The magic, then 16 as two bytes and 0x05000001 as four, both low byte first.
  const uint8_t expected[] = {0x54, 0x4C, 0x10, 0x00, 0x01, 0x00, 0x00, 0x05};
  EXPECT_EQ(std::memcmp(m.block, expected, 8), 0);
  // reserved starts at 1, so reading 0 shows that the header's field was really zero.
  uint32_t size = 0, reserved = 1;
  std::memcpy(&size, m.block + 8, 4);
  std::memcpy(&reserved, m.block + 12, 4);
  EXPECT_EQ(size, 14584u);
  EXPECT_EQ(reserved, 0u);
  ManagerCore* core = m.core();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(core), m.block + 16);
  EXPECT_GE(core->nodeCount, 100u + 4 + 10 + 4 + 1);
  // The regions come in order, each aligned, and the side slots end inside.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(core->workers), m.block + 736);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(core->normalQueue) % 64, 0u);
  EXPECT_LT(reinterpret_cast<uint8_t*>(core->pool), reinterpret_cast<uint8_t*>(core->dispatchers));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(core->cpuSequences),
            reinterpret_cast<uint8_t*>(core->dispatchersB) + 128);
  EXPECT_LE(reinterpret_cast<uint8_t*>(core->sideSlots + core->nodeCount), m.block + m.size);
}

TEST(MemoryBlock, EveryConfigurationCarvesInItsQueriedSize) {
  for (uint32_t threads = 1; threads <= 6; ++threads) {
    for (uint32_t sequences : {1u, 5u, 32u}) {
      ManagerParams p{0, threads, sequences, 0, 3 * sequences, sequences, sequences, 0, 0};
      const uint64_t size = computeRequiredSize(&p);
      ManagerCore core;
      // The 256 extra bytes leave room to round the start up to a 256-byte boundary.
      std::vector<uint8_t> storage(size + 256);
      auto* block = reinterpret_cast<uint8_t*>(
          (reinterpret_cast<uintptr_t>(storage.data()) + 255) & ~uintptr_t{255});
      ASSERT_EQ(carveBlock(&core, block, size, threads, sequences), 0u);
      EXPECT_GE(core.nodeCount, 5 * sequences + 1) << threads << " " << sequences;
      EXPECT_LE(reinterpret_cast<uint8_t*>(core.sideSlots + core.nodeCount), block + size);
      // This size ends right after the workers, so the run queues are the first region that cannot
      // fit.
      EXPECT_EQ(carveBlock(&core, block, 736 + 72 * threads, threads, sequences),
                TASKLOOM_ERROR_MEMORY_TOO_SMALL);
    }
  }
}

TEST(MemoryBlock, CapsTheNodeCount) {
  // After the fixed regions 6 MiB would hold 87344 nodes, well above the cap, so the count comes
  // from the limit and not from the space.
  const uint64_t size = 6u << 20;
  std::vector<uint8_t> storage(size + 256);
  auto* block = reinterpret_cast<uint8_t*>(
      (reinterpret_cast<uintptr_t>(storage.data()) + 255) & ~uintptr_t{255});
  ManagerCore core;
  ASSERT_EQ(carveBlock(&core, block, size, 2, 2), 0u);
  EXPECT_EQ(core.nodeCount, 65535u);
}

TEST(MemoryBlock, ManagerIdIsTheUpperHalfOfTheAddressCrc) {
  EXPECT_EQ(managerIdFor(reinterpret_cast<void*>(0x100)), 0x6803);
  // The CRC starts at 0 and is not inverted, so eight zero bytes leave it at 0.
  EXPECT_EQ(managerIdFor(nullptr), 0);
}

}  // namespace
}  // namespace taskloom
