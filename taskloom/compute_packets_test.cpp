#include "taskloom/compute_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gpu_packet_format.h"

namespace taskloom {
namespace {

struct PacketCase {
  const char* name;
  std::function<bool(CommandWriter*)> write;
  std::vector<uint32_t> expected;  // dwords the packet must produce, in order
  uint32_t dwords;                 // total size (expected may only be a prefix)
};

const uint32_t kSource[2] = {0x11111111, 0x22222222};

std::vector<PacketCase> packetCases() {
  BufferDescriptor d{{1, 2, 3, 4}};
  return {
      {"nop 1", [](CommandWriter* w) { return writeNop(w, 1); }, {0xFFFF1000u}, 1},
      {"nop 2", [](CommandWriter* w) { return writeNop(w, 2); }, {0xC0001000u, 0}, 2},
      {"nop 7", [](CommandWriter* w) { return writeNop(w, 7); }, {0xC0051000u, 0}, 7},
      {"acquire cache",
       [](CommandWriter* w) { return writeAcquireMem(w, 0x38, 0); },
       {0xC0055800u, 0x00C40000u, 0, 0, 0, 0, 10},
       7},
      {"acquire coherence",
       [](CommandWriter* w) { return writeAcquireMem(w, 0, 0x28000000); },
       {0xC0055800u, 0x28000000u, 0, 0, 0, 0, 10},
       7},
      {"release",
       [](CommandWriter* w) { return writeReleaseMem(w, 0x2F, 0, 0x1234567890ull, 1, 5, 0x38, 2); },
       {0xC0054902u, 0x0403862Fu, 0x22000000u, 0x34567890u, 0x12u, 5, 0},
       7},
      {"release quiet",
       [](CommandWriter* w) { return writeReleaseMemQuiet(w, 0x2F, 0, 0x40, 1, 9, 0, 2); },
       {0xC0054902u, 0x0400062Fu, 0x23000000u, 0x40, 0, 9, 0},
       7},
      {"release other event with flags",
       [](CommandWriter* w) {
         return writeReleaseMem(w, 0x14, 0x11, 0x80, 2, 0x100000002ull, 1, 1);
       },
       {0xC0054902u, 0x14u | 0x500u | 0x8000000u | 0x1000u | 0x2000000u, 0x42010000u, 0x80, 0, 2,
        1},
       7},
      {"release to rewind",
       [](CommandWriter* w) { return writeReleaseToRewind(w, 0x2F, 0x100000, 0x38, 2); },
       {0xC0054902u, 0x0403862Fu, 0x23000000u, 0xFFFFCu, 0, 0x80000000u, 0},
       7},
      {"wait for rewind",
       [](CommandWriter* w) { return writeWaitForRewind(w, 0x100000); },
       {0xC0053C00u, 0x13u, 0xFFFFCu, 0, 0x80000000u, 0x80000000u, 10},
       7},
      {"wait for rewind high",
       [](CommandWriter* w) { return writeWaitForRewind(w, 0x123400000010ull); },
       {0xC0053C00u, 0x13u, 0x0000000Cu, 0x1234u, 0x80000000u, 0x80000000u, 10},
       7},
      {"wait for rewind register",
       [](CommandWriter* w) { return writeWaitForRewind(w, 0x1008); },
       {0xC0053C00u, 3u, 0x1004u, 0, 0x80000000u, 0x80000000u, 10},
       7},
      {"rewind", [](CommandWriter* w) { return writeRewind(w, 0); }, {0xC0005902u, 0}, 2},
      {"rewind reserved",
       [](CommandWriter* w) { return writeRewind(w, 3); },
       {0xC0005902u, 0, 3},
       5},
      {"write data 1",
       [](CommandWriter* w) { return writeWriteData(w, 0x500000007ull, kSource, 1, 0); },
       {0xC0033700u, 0x04000500u, 0x4u, 0x5u, 0x11111111u},
       5},
      {"write data 2 confirm",
       [](CommandWriter* w) { return writeWriteData(w, 0x40, kSource, 2, 1); },
       {0xC0043700u, 0x04100500u, 0x40, 0, 0x11111111u, 0x22222222u},
       6},
      {"user data 64",
       [](CommandWriter* w) { return writeSetUserData64(w, 0, 0xAABBCCDD11223344ull); },
       {0xC0027602u, 0x240u, 0x11223344u, 0xAABBCCDDu},
       4},
      {"user data buffer",
       [d](CommandWriter* w) { return writeSetUserDataBuffer(w, 4, d); },
       {0xC0001000u, 0x68750004u, 0xC0047602u, 0x244u, 1, 2, 3, 4},
       8},
      {"push marker",
       [](CommandWriter* w) { return writePushMarker(w, "abc"); },
       {},
       2 + 2 * 1 + 2},
      {"push marker 9",
       [](CommandWriter* w) { return writePushMarker(w, "123456789"); },
       {},
       4 + 4 + 2},
      {"pop marker", [](CommandWriter* w) { return writePopMarker(w); }, {}, 6},
      {"dispatch", [](CommandWriter* w) { return writeDispatchDirect(w, 1, 2, 3); }, {}, 9},
      {"dispatch indirect",
       [](CommandWriter* w) { return writeDispatchIndirect(w, 0x1020); },
       {},
       8},
      {"set shader",
       [](CommandWriter* w) {
         static const uint32_t regs[7] = {1, 0, 0, 0, 1, 1, 1};
         return writeSetComputeShader(w, regs, 0);
       },
       {},
       25},
  };
}

uint32_t g_lieCalls = 0;
bool lieAboutSpace(CommandWriter*, uint32_t, void*) {
  ++g_lieCalls;
  return true;
}

TEST(ComputePackets, WriteTheirDwordsExactly) {
  for (const PacketCase& c : packetCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> buffer(64, 0xDEADBEEFu);
    CommandWriter w;
    w.init(buffer.data(), 64 * 4, nullptr, nullptr);
    ASSERT_TRUE(c.write(&w));
    EXPECT_EQ(w.position() - buffer.data(), static_cast<ptrdiff_t>(c.dwords));
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(buffer[i], c.expected[i]) << "dword " << i;
    }
    EXPECT_EQ(buffer[c.dwords], 0xDEADBEEFu);
    // Every single packet's header announces its own length, so a ring decodes.
    const std::string name = c.name;
    if (name != "nop 1" && name != "set shader" && name != "rewind reserved" &&
        name != "user data buffer") {
      EXPECT_EQ(platform::gpu_format::headerDwords(buffer[0]), c.dwords);
    }
  }
}

TEST(ComputePackets, RefusedPacketsLeaveThePositionUnchanged) {
  for (const PacketCase& c : packetCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> buffer(64, 0xDEADBEEFu);
    for (OutOfSpaceCallback callback : {static_cast<OutOfSpaceCallback>(nullptr), lieAboutSpace}) {
      CommandWriter w;
      w.init(buffer.data(), 4 * (c.dwords - 1), callback, nullptr);
      g_lieCalls = 0;
      EXPECT_FALSE(c.write(&w));
      EXPECT_EQ(w.position(), buffer.data());
      EXPECT_EQ(buffer[0], 0xDEADBEEFu);
      if (callback == lieAboutSpace) {
        EXPECT_EQ(g_lieCalls, 1u);
      }
    }
  }
}

TEST(ComputePackets, SizesFollowTheirArguments) {
  EXPECT_EQ(pushMarkerDwords(""), 2u + 2 + 2);
  EXPECT_EQ(pushMarkerDwords("12345678901234567890"), 7u + 8 + 2);
  std::vector<uint32_t> buffer(8);
  CommandWriter w;
  w.init(buffer.data(), 8 * 4, nullptr, nullptr);
  EXPECT_TRUE(writeNop(&w, 0));
  EXPECT_EQ(w.position(), buffer.data());
  EXPECT_FALSE(writeNop(&w, kMaxNopDwords + 1));
  EXPECT_FALSE(writeWriteData(&w, 0x40, kSource, 0, 0));
  // The end is rounded down to whole dwords.
  CommandWriter odd;
  odd.init(buffer.data(), 4 * 7 + 3, nullptr, nullptr);
  EXPECT_EQ(odd.freeDwords(), 7u);
  EXPECT_EQ(odd.sizeDwords(), 7u);
}

}  // namespace
}  // namespace taskloom
