/*
 * Checks the packet writers from two sides. A table of cases fixes the exact dwords of each packet
 * and is run once with ample space and once one dword short, and further tests cover counts too
 * large for their fields. The CPU's release of a REWIND is tried on a plain array, where each
 * dword can be inspected. The last two tests map a ring as a compute queue, write packets into it,
 * ring the doorbell with the end position in dwords, and then compare the read pointer, the labels
 * and the fault state.
 */
#include "taskloom/memory_packets.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/gpu_command_processor.h"
#include "platform/gpu_driver.h"
#include "taskloom/compute_packets.h"
#include "taskloom/marker_packets.h"
#include "taskloom/register_packets.h"
#include "taskloom/packet_case_table.h"

namespace taskloom {
namespace {

const uint32_t kSource[2] = {0x11111111, 0x22222222};

// Many inputs carry bits outside their field, so a lost mask changes a dword. Bits 16 to 29 of
// each header hold the packet's dword total minus 2: the 5-dword COND_EXEC starts 0xC003, the
// 7-dword DMA_DATA 0xC005. A packet that changes size therefore needs both its header and its
// dword count changed here.
std::vector<PacketCase> memoryCases() {
  return {
      {"cond exec",
       [](CommandWriter* w) { return writeCondExec(w, 0xFFFF123456789ABCull, 0x3FFF); },
       {0xC0032200u, 0x56789ABCu, 0x1234u, 0, 0x3FFFu},
       5,
       {0x22}},
      {"write data with policy",
       [](CommandWriter* w) { return writeWriteDataWithPolicy(w, 0x700000013ull, kSource, 2, 7, 3); },
       {0xC0043700u, (3u << 25) + (1u << 20) + 0x200, 0x10u, 7, 0x11111111u, 0x22222222u},
       6,
       {0x37}},
      {"write to rewind",
       [](CommandWriter* w) { return writeWriteToRewind(w, 0x100000); },
       {0xC0033700u, 0x04000500u, 0xFFFFCu, 0, 0x80000000u},
       5,
       {0x37}},
      {"dma",
       [](CommandWriter* w) {
         // Both addresses lie above 4 GiB so that the halves can be told apart: 0x100000200
         // becomes 0x200, then 1. The largest count, 0x1FFFFF, meets flags 0xF shifted to bit 21,
         // and the two join without overlap as 0x1FFFFFF.
         return writeDmaData(w, 0x100000200ull, 0x300000400ull, 0x1FFFFF, 0xF, 1, 2, 1);
       },
       {0xC0055000u, (0x80000000u + 0x40000000u + 0x100000u) + 0x04004000u, 0x200, 1, 0x400, 3,
        0x1FFFFFu | 0x1E00000u},
       7,
       {0x50}},
      {"dma, fields masked",
       [](CommandWriter* w) {
         // Last, policy and sync have only bits outside their masks set, so the control word falls
         // back to its constant 0x04004000. The flags have all bits set, and just four of them may
         // survive, as 0x1E00000.
         return writeDmaData(w, 0, 0, 16, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFCu, 0xFFFFFFFEu);
       },
       {0xC0055000u, 0x04004000u, 0, 0, 0, 0, 16u | 0x1E00000u},
       7,
       {0x50}},
      {"event write 7",
       [](CommandWriter* w) { return writeEventWrite(w, 7); },
       {0xC0004600u, 0x407u},
       2,
       {0x46}},
      {"event write masked",
       [](CommandWriter* w) { return writeEventWrite(w, 0xFFFFFFC7u); },
       {0xC0004600u, 7u},
       2,
       {0x46}},
      {"release without data",
       [](CommandWriter* w) { return writeReleaseMemNoData(w, 0x2F, 0, 0x38, 2); },
       {0xC0054902u, 0x0403862Fu, 0x1000000u, 0, 0, 0, 0},
       7,
       {0x49}},
      {"release pair",
       [](CommandWriter* w) { return writeReleaseMemPair(w, 0x1200000040ull, 0x12345, 0xBEEF); },
       {0xC0054902u, 0x62Fu, 0xA3000000u, 0x40u, 0x12u, 0xBEEF2345u, 0},
       7,
       {0x49}},
      {"release to rewind with event",
       [](CommandWriter* w) { return writeReleaseToRewindWithEvent(w, 0x2F, 0x100000, 0x38, 2); },
       {0xC0054902u, 0x0403862Fu, 0x22000000u, 0xFFFFCu, 0, 0x80000000u, 0},
       7,
       {0x49}},
      {"wait reg mem",
       [](CommandWriter* w) {
         // Function 0xFFFFFFFD is cut to its low three bits, 5. The address is above 0xFFFF, which
         // adds the memory bit 0x10, and its low two bits are dropped, turning 0x12347 into
         // 0x12344.
         return writeWaitRegMem(w, 0xFFFFFFFDu, 1, 0xABCD00012347ull, 5, 0xFF, 0x40);
       },
       {0xC0053C00u, 5u | 0x10u | 0x100u, 0x00012344u, 0xABCDu, 5, 0xFF, 0x40},
       7,
       {0x3C}},
      {"wait reg mem on a register",
       [](CommandWriter* w) { return writeWaitRegMem(w, 3, 0, 0x1234, 1, 1, 10); },
       {0xC0053C00u, 3u, 0x1234u, 0, 1, 1, 10},
       7,
       {0x3C}},
      {"indirect buffer",
       [](CommandWriter* w) { return writeIndirectBuffer(w, 0x12345678ABCull, 0xFFFFF, false); },
       {0xC0023F02u, 0x45678ABCu, 0x123u, 0x18FFFFFu},
       4,
       {0x3F}},
      {"indirect buffer chained",
       [](CommandWriter* w) { return writeIndirectBuffer(w, 0x1003, 16, true); },
       {0xC0023F02u, 0x1000u, 0, 0x1900010u},
       4,
       {0x3F}},
      {"acquire range",
       [](CommandWriter* w) {
         // Bit 31 is masked out of both words, leaving 1 | 2 = 3, and engine bits 0x38 contribute
         // 0x00C40000.
         return writeAcquireMemRange(w, 0x38, 0x80000001u, 0x80000002u, 0x100, 0x2000);
       },
       {0xC0055800u, 0x00C40003u, 0x100, 0, 0x2000, 0, 10},
       7,
       {0x58}},
      {"opcode 0x39",
       [](CommandWriter* w) { return writeOpcode39(w, 0xFFFFFFFF00000010ull, 3, 1); },
       {0xC0013900u, 0x10u, 0xFFFFu + 0x100000u + 0x10000u + 0xC0000000u},
       3,
       {0x39}},
      {"opcode 0x39 plain",
       [](CommandWriter* w) { return writeOpcode39(w, 0x20, 0, 0); },
       {0xC0013900u, 0x20u, 0xC0000000u},
       3,
       {0x39}},
  };
}

TEST(MemoryPackets, WriteTheirDwordsExactly) { expectPacketsWritten(memoryCases()); }

TEST(MemoryPackets, RefusedPacketsLeaveThePositionUnchanged) {
  expectPacketsRefused(memoryCases());
}

// The fixed-size packets would fit the 64-dword buffer, so their refusals come from the count
// checks and not from lack of space.
TEST(MemoryPackets, FieldOverflowsAreRefused) {
  std::vector<uint32_t> buffer(64, kUntouched);
  CommandWriter w;
  w.init(buffer.data(), 64 * 4, nullptr, nullptr);
  EXPECT_FALSE(writeCondExec(&w, 0, 0x4000));
  EXPECT_FALSE(writeCondExec(&w, 0, 0xFFFFFFFFu));
  EXPECT_FALSE(writeDmaData(&w, 0, 0, kMaxDmaBytes + 1, 0, 0, 0, 0));
  EXPECT_FALSE(writeIndirectBuffer(&w, 0, kMaxIndirectDwords + 1, false));
  // WRITE_DATA takes 4 + n dwords, so its header count is n + 2: 0x3FFE would give 0x4000, one
  // more than 14 bits hold. The two largest values make 4 + n wrap to 0 and 3, which a check made
  // on the sum alone would accept.
  for (uint32_t n : {0u, 0x3FFEu, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    EXPECT_FALSE(writeWriteDataWithPolicy(&w, 0x40, kSource, n, 0, 0)) << n;
  }
  EXPECT_FALSE(writeWriteDataWithPolicy(&w, 0x40, nullptr, 1, 0, 0));
  // All the calls share one writer, so a single refused packet that moved the position would show
  // here.
  EXPECT_EQ(w.position(), buffer.data());
  EXPECT_EQ(buffer[0], kUntouched);
}

// A REWIND with four reserved dwords, as writeRewind lays it out.
struct Rewind {
  // Index 0 is the header and index 1 the release dword, with bit 31 clear while the REWIND is
  // closed. Indices 2 to 5 are the reserved dwords, the first holding their count, and 6 and 7 are
  // guards beyond the packet.
  uint32_t dwords[8] = {0xC0005902u, 0, 4, kUntouched, kUntouched, kUntouched, kUntouched,
                        kUntouched};
  // The release functions take the first reserved dword, so they find the release dword one before
  // it and the header two before it.
  uint32_t* position() { return dwords + 2; }
};

TEST(MemoryPackets, CpuReleaseFillsTheReservedDwordsThenOpensTheRewind) {
  Rewind copy;
  const uint32_t commands[3] = {0xFFFF1000u, 0xFFFF1000u, 0xFFFF1000u};
  ASSERT_TRUE(releaseRewind(copy.position(), 4, commands, 3));
  EXPECT_EQ(copy.dwords[1], 0x80000000u);
  EXPECT_EQ(copy.dwords[2], 0xFFFF1000u);
  EXPECT_EQ(copy.dwords[4], 0xFFFF1000u);
  // Three commands fill indices 2 to 4, and the fourth reserved dword keeps its old content.
  EXPECT_EQ(copy.dwords[5], kUntouched);

  Rewind plain;
  // With n = 0 a null command pointer is accepted: the REWIND is opened and the stored count stays
  // where it was.
  ASSERT_TRUE(releaseRewind(plain.position(), 4, nullptr, 0));
  EXPECT_EQ(plain.dwords[1], 0x80000000u);
  EXPECT_EQ(plain.dwords[2], 4u);

  Rewind indirect;
  ASSERT_TRUE(releaseRewindToIndirectBuffer(indirect.position(), 4, 0x123400001000ull, 64));
  // The comparison starts at the release dword. The INDIRECT_BUFFER, in its chained form
  // (0x1900000 | 64), takes exactly the four reserved dwords, and the sixth value checks the guard
  // after them.
  const uint32_t expected[6] = {0x80000000u, 0xC0023F02u, 0x1000u, 0x1234u, 0x1900040u, kUntouched};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(indirect.dwords[1 + i], expected[i]) << i;
}

TEST(MemoryPackets, CpuReleaseRefusesWhatDoesNotFitItsRewind) {
  const uint32_t commands[5] = {};
  Rewind r;
  EXPECT_FALSE(releaseRewind(r.position(), 4, commands, 5));
  EXPECT_FALSE(releaseRewind(r.position(), 4, commands, 0xFFFFFFFFu));
  EXPECT_FALSE(releaseRewind(r.position(), 4, nullptr, 1));
  // The reserved count stored in the REWIND must be the caller's.
  EXPECT_FALSE(releaseRewind(r.position(), 5, commands, 5));
  // The REWIND stores 4, so a claimed count of 0 does not match it either, even with no commands
  // to place.
  EXPECT_FALSE(releaseRewind(r.position(), 0, commands, 0));
  EXPECT_FALSE(releaseRewind(nullptr, 4, commands, 1));
  EXPECT_FALSE(releaseRewindToIndirectBuffer(r.position(), 4, 0x1000, kMaxIndirectDwords + 1));
  // Here the stored count agrees with the caller's, so the refusal comes from the size: an
  // INDIRECT_BUFFER needs 4 dwords and only 3 are reserved.
  Rewind small;
  small.dwords[2] = 3;
  EXPECT_FALSE(releaseRewindToIndirectBuffer(small.position(), 3, 0x1000, 4));
  Rewind other;
  // An ACQUIRE_MEM header in place of the REWIND's; count and commands would otherwise be
  // accepted.
  other.dwords[0] = 0xC0055800u;
  EXPECT_FALSE(releaseRewind(other.position(), 4, commands, 1));
  // A refusal must come before the first store: the release dword is still 0 and the reserved
  // dwords are not partly filled.
  for (const Rewind* x : {&r, &small, &other}) {
    EXPECT_EQ(x->dwords[1], 0u);
    EXPECT_EQ(x->dwords[3], kUntouched);
  }
}

// The software command processor stops at a REWIND that writeRewind wrote
// and goes on, through the commands placed in its reserved dwords, once the
// CPU releases it.
TEST(MemoryPackets, CpuReleaseLetsTheCommandProcessorPass) {
  constexpr uint32_t kRingDwords = 256;
  // One mapping holds the ring, the read pointer just after it and the labels 16 dwords further
  // on, so the extra 4096 bytes must stay outside the size given to the queue.
  uint32_t* memory = static_cast<uint32_t*>(platform::gpuMemoryMap(kRingDwords * 4 + 4096));
  ASSERT_NE(memory, nullptr);
  uint32_t* readPointer = memory + kRingDwords;
  uint32_t* label = memory + kRingDwords + 16;
  // A fault left by an earlier test would otherwise fail the check at the end.
  platform::gpuSimClearFault();
  const int32_t id = platform::gfxqMapComputeQueue(4, 5, memory, kRingDwords, readPointer);
  ASSERT_GE(id, 0);
  CommandWriter w;
  w.init(memory, kRingDwords * 4, nullptr, nullptr);
  ASSERT_TRUE(writeRewind(&w, 7));
  // The REWIND has two dwords before its reserved ones, so these are ring dwords 2 to 8 and the
  // WRITE_DATA starts at 9.
  uint32_t* reserved = memory + 2;
  const uint32_t value = 0x5A5A;
  ASSERT_TRUE(writeWriteData(&w, reinterpret_cast<uint64_t>(label), &value, 1, 0));
  const uint32_t end = static_cast<uint32_t>(w.position() - memory);
  ASSERT_EQ(platform::gfxqDingDoorbell(static_cast<uint32_t>(id), end), 0);
  // The doorbell covers both packets, yet nothing counts as read while the REWIND is closed.
  EXPECT_EQ(*readPointer, 0u);
  // Seven reserved dwords: a WRITE_DATA of one dword and a 2-dword NOP.
  const uint32_t fill[7] = {0xC0033700u, 0x04000500u,
                            static_cast<uint32_t>(reinterpret_cast<uint64_t>(label + 1)),
                            static_cast<uint32_t>(reinterpret_cast<uint64_t>(label + 1) >> 32),
                            0x77u, 0xC0001000u, 0};
  // The fill must end exactly at the last reserved dword, because the command processor reads on
  // from there into the WRITE_DATA: 5 + 2 = 7.
  ASSERT_TRUE(releaseRewind(reserved, 7, fill, 7));
  // The release is only a memory write and rings no doorbell, so the waiting queue is prompted to
  // look again.
  platform::gpuSimKick();
  platform::gpuSimWaitIdle();
  EXPECT_EQ(platform::gpuSimFault(), nullptr);
  EXPECT_EQ(*readPointer, end);
  // The first label is written by the packet after the REWIND, the second by the commands placed
  // inside it.
  EXPECT_EQ(label[0], value);
  EXPECT_EQ(label[1], 0x77u);
  // The queue goes first, since its ring and read pointer lie in the memory unmapped next.
  platform::gfxqUnmapComputeQueue(static_cast<uint32_t>(id));
  platform::gpuMemoryUnmap(memory);
}

// The packets whose opcodes the software command processor knows run on it
// without a fault and with their effects: GPU-side REWIND releases by
// WRITE_DATA and by RELEASE_MEM (with its end-of-pipe event), a passing
// WAIT_REG_MEM, and NOP-carried user data, records and markers.
TEST(MemoryPackets, TheCommandProcessorExecutesThePacketsItKnows) {
  constexpr uint32_t kRingDwords = 512;
  uint32_t* memory = static_cast<uint32_t*>(platform::gpuMemoryMap(kRingDwords * 4 + 4096));
  ASSERT_NE(memory, nullptr);
  uint32_t* readPointer = memory + kRingDwords;
  uint32_t* label = memory + kRingDwords + 16;
  platform::gpuSimClearFault();
  const int32_t id = platform::gfxqMapComputeQueue(4, 6, memory, kRingDwords, readPointer);
  ASSERT_GE(id, 0);
  CommandWriter w;
  w.init(memory, kRingDwords * 4, nullptr, nullptr);
  // Gives the address a number of dwords past the current position. The argument is evaluated
  // before the packet is written, so the offset must include that packet's own size plus the 2
  // dwords of the REWIND whose end is wanted.
  auto at = [&](uint32_t dwords) { return reinterpret_cast<uint64_t>(w.position() + dwords); };
  // WRITE_DATA (5 dwords) opens the REWIND right after it.
  ASSERT_TRUE(writeWriteToRewind(&w, at(5 + 2)));
  ASSERT_TRUE(writeRewind(&w, 0));
  // RELEASE_MEM (7 dwords) opens the REWIND right after it, with an event.
  ASSERT_TRUE(writeReleaseToRewindWithEvent(&w, 0x2F, at(7 + 2), 0x38, 2));
  ASSERT_TRUE(writeRewind(&w, 0));
  const uint32_t value = 0x5A5A;
  ASSERT_TRUE(writeWriteData(&w, reinterpret_cast<uint64_t>(label), &value, 1, 0));
  // The WRITE_DATA before it has already stored the reference, and 0x5A5A & 0xFFFF is still
  // 0x5A5A, so the wait passes. Placed ahead of that write it would hold up the queue.
  ASSERT_TRUE(writeWaitRegMem(&w, 3, 0, reinterpret_cast<uint64_t>(label), value, 0xFFFF, 10));
  ASSERT_TRUE(writeReleaseMemNoData(&w, 0x2F, 0, 0, 2));
  ASSERT_TRUE(writeAcquireMemRange(&w, 0x38, 0, 0, 0x100, 0));
  const uint32_t words[3] = {1, 2, 3};
  ASSERT_TRUE(writeSetUserDataDwords(&w, 0, words, 3));
  ASSERT_TRUE(writeSetShRegs(&w, kShRegisterBase + 0x243, words, 2));
  // This writer returns a pointer rather than a bool, so null is its refusal.
  ASSERT_NE(writeEmbeddedData(&w, 40, 6), nullptr);
  ASSERT_TRUE(writePaddingNop(&w));
  ASSERT_TRUE(writeTemplateRecord(&w));
  ASSERT_TRUE(writeMarkerWithValue(&w, "pass", 9));
  ASSERT_TRUE(writePushMarkerAlt(&w, "alt"));
  ASSERT_TRUE(writePopMarkerAlt(&w));
  const uint32_t end = static_cast<uint32_t>(w.position() - memory);
  ASSERT_EQ(platform::gfxqDingDoorbell(static_cast<uint32_t>(id), end), 0);
  platform::gpuSimWaitIdle();
  EXPECT_EQ(platform::gpuSimFault(), nullptr);
  // Reaching the end shows that both REWINDs opened and that each packet's length led to the next
  // header.
  EXPECT_EQ(*readPointer, end);
  // Two RELEASE_MEM packets ran, one to the REWIND and one without data, and just one end-of-pipe
  // event may be counted.
  EXPECT_EQ(platform::gpuSimQueueStats(static_cast<uint32_t>(id)).endOfPipeEvents, 1u);
  // The release dwords of the two REWINDs: the first follows 5 dwords, so its second dword is 6;
  // the other follows 5 + 2 + 7 dwords, so its second is 15.
  EXPECT_EQ(memory[6], 0x80000000u);
  EXPECT_EQ(memory[5 + 2 + 7 + 1], 0x80000000u);
  platform::gfxqUnmapComputeQueue(static_cast<uint32_t>(id));
  platform::gpuMemoryUnmap(memory);
}

}  // namespace
}  // namespace taskloom
