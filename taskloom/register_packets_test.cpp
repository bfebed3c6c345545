/*
 * Checks the register packet writers against a table of exact dwords, used both with enough space
 * and one dword short. A separate test passes counts, a source pointer and table indices that must
 * be refused, and then writes the longest run allowed. That run is read back with an independent
 * packet reader, which shows that the header's count and the dwords written agree.
 */
#include "taskloom/register_packets.h"

#include <gtest/gtest.h>

#include <vector>

#include "taskloom/packet_case_table.h"

namespace taskloom {
namespace {

// Three different values, so dwords copied in the wrong order or from the wrong place show up.
const uint32_t kValues[3] = {0xA, 0xB, 0xC};

// Registers are passed by full number and expected as offsets from their base: 0x2E41 becomes
// 0x241 and 0xC342 becomes 0x342. Headers of opcodes 0x76 and 0x78 end in 02, because shader type
// 1 is shifted to bit 1, while the config and uconfig ones end in 00.
std::vector<PacketCase> registerCases() {
  return {
      {"config one",
       [](CommandWriter* w) { return writeSetConfigReg(w, 0x2480, 7); },
       {0xC0016800u, 0x480u, 7},
       3,
       {0x68}},
      {"config three",
       [](CommandWriter* w) { return writeSetConfigRegs(w, 0x2001, kValues, 3); },
       {0xC0036800u, 1, 0xA, 0xB, 0xC},
       5,
       {0x68}},
      {"uconfig one",
       [](CommandWriter* w) { return writeSetUconfigReg(w, 0xC342, 0x89000000u); },
       {0xC0017900u, 0x342u, 0x89000000u},
       3,
       {0x79}},
      {"uconfig two",
       [](CommandWriter* w) { return writeSetUconfigRegs(w, 0xC000, kValues, 2); },
       {0xC0027900u, 0, 0xA, 0xB},
       4,
       {0x79}},
      {"sh one",
       [](CommandWriter* w) { return writeSetShReg(w, 0x2E40, 5); },
       {0xC0017602u, 0x240u, 5},
       3,
       {0x76}},
      {"sh one, like the user-data packet",
       [](CommandWriter* w) { return writeSetShRegs(w, 0x2E41, kValues, 1); },
       {0xC0017602u, 0x241u, 0xA},
       3,
       {0x76}},
      {"indexed",
       [](CommandWriter* w) { return writeSetIndexedReg(w, 0x3250, 2, 9); },
       {0xC0017802u, 0x20010u, 9},
       3,
       {0x78}},
      {"caller header",
       [](CommandWriter* w) { return writeHeaderAndDwords(w, 0xC0031000u, 0x1234u, kValues, 3); },
       {0xC0031000u, 0x1234u, 0xA, 0xB, 0xC},
       5,
       {0x10}},
      {"indexed value",
       [](CommandWriter* w) { return writeIndexedRegValue(w, 0x1FF, 0xFFFFFFFFu); },
       {0xC0017802u, 0x01FF000Bu, 0xFFFFFFFFu},
       3,
       {0x78}},
      {"indexed enable",
       [](CommandWriter* w) { return writeIndexedRegEnable(w, 3, 1, 0xFF); },
       {0xC0017802u, 0x0003000Cu, 0x10 + (63 << 8) + 1},
       3,
       {0x78}},
      {"indexed enable, a without bit 0",
       [](CommandWriter* w) { return writeIndexedRegEnable(w, 3, 0xFFFFFFFEu, 2); },
       {0xC0017802u, 0x0003000Cu, 0x201},
       3,
       {0x78}},
      {"indexed clear",
       [](CommandWriter* w) { return writeIndexedRegClear(w, 0xFFFF); },
       {0xC0017802u, 0xFFFF000Cu, 0},
       3,
       {0x78}},
      {"sh 0x218",
       [](CommandWriter* w) { return writeShReg218(w, 0xFFFFFFFFu, 0xFFFFFFFFu); },
       {0xC0017602u, 0x218u, 0x1FFFFFFu},
       3,
       {0x76}},
      {"sh 0x218 fields",
       [](CommandWriter* w) { return writeShReg218(w, 0x123, 0x45); },
       {0xC0017602u, 0x218u, 0x45123u},
       3,
       {0x76}},
      {"sh 0x215",
       [](CommandWriter* w) { return writeShReg215(w, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu); },
       {0xC0017602u, 0x215u, 0x3FF3FFu},
       3,
       {0x76}},
      {"sh table 0",
       [](CommandWriter* w) { return writeShRegFromTable(w, 0, 0x12345678u); },
       {0xC0017602u, 0x216u, 0x5678u},
       3,
       {0x76}},
      {"sh table 3",
       [](CommandWriter* w) { return writeShRegFromTable(w, 3, 1); },
       {0xC0017602u, 0x21Au, 1},
       3,
       {0x76}},
      {"uconfig 0x41D address",
       [](CommandWriter* w) { return writeUconfigReg41DAddress(w, 0x0000123487654321ull, 1, 2); },
       {0xC0037900u, 0x41Du, 0x87654321u, 0x1234u, 0x80200005u},
       5,
       {0x79}},
      {"uconfig 0x41D address, fields at their widths",
       [](CommandWriter* w) {
         // With all bits set, b keeps four (0xF00000) and a keeps fourteen, shifted by two
         // (0xFFFC). Adding 0x80000001 gives 0x80F0FFFD, so neither field spills into the other or
         // into the constant.
         return writeUconfigReg41DAddress(w, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
       },
       {0xC0037900u, 0x41Du, 0, 0, 0x80F0FFFDu},
       5,
       {0x79}},
      {"uconfig 0x41D value",
       [](CommandWriter* w) { return writeUconfigReg41DValue(w, 0xAABBCCDD00000001ull); },
       {0xC0037900u, 0x41Du, 1, 0xAABBCCDDu, 0},
       5,
       {0x79}},
  };
}

TEST(RegisterPackets, WriteTheirDwordsExactly) { expectPacketsWritten(registerCases()); }

TEST(RegisterPackets, RefusedPacketsLeaveThePositionUnchanged) {
  expectPacketsRefused(registerCases());
}

TEST(RegisterPackets, CountsAndIndicesFromTheCallerAreChecked) {
  std::vector<uint32_t> values(kMaxRegisterRun + 1, 1);
  // Large enough for a run one longer than allowed, which takes 0x4002 of the 0x4007 dwords. Its
  // refusal therefore comes from the count check and not from lack of space.
  std::vector<uint32_t> buffer(kMaxRegisterRun + 8, kUntouched);
  CommandWriter w;
  w.init(buffer.data(), static_cast<uint32_t>(buffer.size() * 4), nullptr, nullptr);
  // The last two counts make 2 + n wrap to 0 and 1, sizes that would seem to fit the buffer.
  for (uint32_t n : {0u, kMaxRegisterRun + 1, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(writeSetConfigRegs(&w, 0x2000, values.data(), n));
    EXPECT_FALSE(writeSetUconfigRegs(&w, 0xC000, values.data(), n));
    EXPECT_FALSE(writeSetShRegs(&w, 0x2C00, values.data(), n));
    EXPECT_FALSE(writeHeaderAndDwords(&w, 0xC0001000u, 0, values.data(), n));
  }
  // The count is valid here, so the null source alone causes the refusal.
  EXPECT_FALSE(writeSetShRegs(&w, 0x2C00, nullptr, 1));
  // 4 is the first index past the table; the others would reach far outside it.
  for (uint32_t index : {4u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(writeShRegFromTable(&w, index, 1));
  }
  // One writer served all the refused calls, so this covers each of them.
  EXPECT_EQ(w.position(), buffer.data());
  EXPECT_EQ(buffer[0], kUntouched);
  // The longest run fits one header exactly.
  ASSERT_TRUE(writeSetShRegs(&w, 0x2C00, values.data(), kMaxRegisterRun));
  // The count field equals n, the packet's total minus 2. At 0x3FFF all 14 bits are set and the
  // header is 0xFFFF7602; one more register would not fit.
  EXPECT_EQ(buffer[0], 0xC0000000u | (kMaxRegisterRun << 16) | 0x7602u);
  EXPECT_EQ(w.position() - buffer.data(), static_cast<ptrdiff_t>(kMaxRegisterRun + 2));
  std::vector<testing_support::Type3Packet> packets;
  ASSERT_TRUE(testing_support::splitType3Packets(buffer.data(), kMaxRegisterRun + 2, &packets));
  // A single packet must span all the dwords. A header count that was too small would leave values
  // behind to be read as further headers.
  EXPECT_EQ(packets.size(), 1u);
}

}  // namespace
}  // namespace taskloom
