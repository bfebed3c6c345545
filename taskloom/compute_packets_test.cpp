/*
 * Checks the packet writers dword by dword against tables of expected output. Each table drives
 * two tests: one gives the writer enough room and compares the result, the other makes the space
 * too small and expects a refusal without side effects. Separate tests cover what a fixed row
 * cannot show: marker sizes, alignment of embedded data, template record access and out-of-range
 * counts. Buffers are prefilled with a marker value, so a dword that was not written can be told
 * from one written as zero.
 */
#include "taskloom/compute_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/gpu_packet_format.h"
#include "taskloom/packet_case_table.h"

namespace taskloom {
namespace {

// One writer call and its expected output. Rows for driver-filled packets leave expected empty, so
// only their size is checked.
struct LivePacketCase {
  const char* name;
  std::function<bool(CommandWriter*)> write;
  std::vector<uint32_t> expected;  // dwords the packet must produce, in order
  uint32_t dwords;                 // total size (expected may only be a prefix)
};

const uint32_t kSource[2] = {0x11111111, 0x22222222};

// The descriptor is a local, so its row captures it by copy; the lambda runs after this function
// has returned.
std::vector<LivePacketCase> packetCases() {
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
         // flags 0x11 exercises both flag paths: bit 4 appears as 0x8000000 in the second dword
         // and bit 0 as 0x10000 in the third. dataSelect 2 adds 0x40000000 and the interrupt
         // selection 0x2000000, giving 0x42010000. The 64-bit value splits into 2 and 1.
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

// Counts callback calls; it has to be reset before each write under test.
uint32_t g_lieCalls = 0;
// Claims to have made room without doing so. The writer must check the space again after the
// callback instead of relying on its answer.
bool lieAboutSpaceCounted(CommandWriter*, uint32_t, void*) {
  ++g_lieCalls;
  return true;
}

TEST(ComputePackets, WriteTheirDwordsExactly) {
  for (const LivePacketCase& c : packetCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> buffer(64, 0xDEADBEEFu);
    CommandWriter w;
    // 64 dwords leave at least one spare dword behind the largest row, which the overrun check
    // below reads.
    w.init(buffer.data(), 64 * 4, nullptr, nullptr);
    ASSERT_TRUE(c.write(&w));
    EXPECT_EQ(w.position() - buffer.data(), static_cast<ptrdiff_t>(c.dwords));
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(buffer[i], c.expected[i]) << "dword " << i;
    }
    // The dword just after the packet must still hold the fill value, which catches a writer that
    // stores more than it advances.
    EXPECT_EQ(buffer[c.dwords], 0xDEADBEEFu);
    // Every single packet's header announces its own length, so a ring decodes.
    const std::string name = c.name;
    // These rows are left out of the length check. The one-dword NOP has 0x3FFF in its count
    // field, the reserved dwords lie outside the REWIND's header, and the buffer row consists of
    // two packets, the first only two dwords long. A new row that spans several packets belongs in
    // this list too.
    if (name != "nop 1" && name != "set shader" && name != "rewind reserved" &&
        name != "user data buffer") {
      EXPECT_EQ(platform::gpu_format::headerDwords(buffer[0]), c.dwords);
    }
  }
}

TEST(ComputePackets, RefusedPacketsLeaveThePositionUnchanged) {
  for (const LivePacketCase& c : packetCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> buffer(64, 0xDEADBEEFu);
    // The cast gives both list elements the same pointer type; a bare nullptr would not deduce to
    // it.
    for (OutOfSpaceCallback callback : {static_cast<OutOfSpaceCallback>(nullptr), lieAboutSpaceCounted}) {
      CommandWriter w;
      // One dword short of what the packet needs, the tightest case that must still be refused.
      w.init(buffer.data(), 4 * (c.dwords - 1), callback, nullptr);
      g_lieCalls = 0;
      EXPECT_FALSE(c.write(&w));
      EXPECT_EQ(w.position(), buffer.data());
      // An untouched first dword shows that the space is checked before anything is stored, not
      // merely that the position was left alone.
      EXPECT_EQ(buffer[0], 0xDEADBEEFu);
      if (callback == lieAboutSpaceCounted) {
        // Exactly one call: the writer asks for space once and does not loop on a callback that
        // keeps returning true.
        EXPECT_EQ(g_lieCalls, 1u);
      }
    }
  }
}

TEST(ComputePackets, SizesFollowTheirArguments) {
  // Even an empty name takes 8 / 4 + 2 * (12 / 8) + 2 = 6 dwords. Twenty characters give 28 / 4 +
  // 2 * (32 / 8) + 2 = 17.
  EXPECT_EQ(pushMarkerDwords(""), 2u + 2 + 2);
  EXPECT_EQ(pushMarkerDwords("12345678901234567890"), 7u + 8 + 2);
  std::vector<uint32_t> buffer(8);
  CommandWriter w;
  w.init(buffer.data(), 8 * 4, nullptr, nullptr);
  // Success without movement, unlike the two refusals below, which return false.
  EXPECT_TRUE(writeNop(&w, 0));
  EXPECT_EQ(w.position(), buffer.data());
  EXPECT_FALSE(writeNop(&w, kMaxNopDwords + 1));
  EXPECT_FALSE(writeWriteData(&w, 0x40, kSource, 0, 0));
  // The end is rounded down to whole dwords.
  CommandWriter odd;
  // 31 bytes hold seven whole dwords; the three left over are ignored.
  odd.init(buffer.data(), 4 * 7 + 3, nullptr, nullptr);
  EXPECT_EQ(odd.freeDwords(), 7u);
  EXPECT_EQ(odd.sizeDwords(), 7u);
}

const uint32_t kWords[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The last list of a row names the opcodes of its packets in order: the texture row's headers
// 0xC0001000 and 0xC0087602 give 0x10 and 0x76. kUntouched marks dwords that the writer reserves
// but must not store to.
std::vector<PacketCase> streamCases() {
  return {
      {"padding nop",
       [](CommandWriter* w) { return writePaddingNop(w); },
       {0xC0051000u, 0, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched},
       7,
       {0x10}},
      {"opcode 0x86", [](CommandWriter* w) { return writeOpcode86(w); }, {0xC0008600u, 1}, 2,
       {0x86}},
      {"texture user data",
       [](CommandWriter* w) { return writeSetUserDataTexture(w, 8, kWords); },
       {0xC0001000u, 0x68750005u, 0xC0087602u, 0x248u, 1, 2, 3, 4, 5, 6, 7, 8},
       12,
       {0x10, 0x76}},
      {"sampler user data",
       [](CommandWriter* w) {
         static const uint32_t sampler[4] = {9, 8, 7, 6};
         return writeSetUserDataSampler(w, 2, sampler);
       },
       {0xC0001000u, 0x68750006u, 0xC0047602u, 0x242u, 9, 8, 7, 6},
       8,
       {0x10, 0x76}},
      {"three user-data dwords",
       [](CommandWriter* w) { return writeSetUserDataDwords(w, 1, kWords, 3); },
       {0xC0001000u, 0x6875000Du, 0xC0037602u, 0x241u, 1, 2, 3},
       7,
       {0x10, 0x76}},
      {"one user-data dword",
       [](CommandWriter* w) { return writeSetUserData32(w, 15, 0xFEEDu); },
       {0xC0017602u, 0x24Fu, 0xFEEDu},
       3,
       {0x76}},
      {"template record",
       [](CommandWriter* w) { return writeTemplateRecord(w); },
       {0xC0031000u, 0x68750013u, 0, 0, 0},
       5,
       {0x10}},
      {"dispatch with modifier",
       [](CommandWriter* w) {
         // With flag bit 0 set and modifier 2, the driver receives 1 + 16, so the row shows that
         // the modifier does not displace the writer's own flag.
         w->setFlags(1);
         return writeDispatchDirectWithModifier(w, 4, 5, 6, 2);
       },
       {0xC0071502u, 4, 5, 6, (1u + 16) | 1},
       9,
       {0x15}},
      {"dispatch indirect with modifier",
       [](CommandWriter* w) { return writeDispatchIndirectWithModifier(w, 0x1000, 1); },
       {0xC0061602u, 0x1000, 0, 8u + 1},
       8,
       {0x16}},
  };
}

TEST(ComputePackets, StreamPacketsWriteTheirDwordsExactly) { expectPacketsWritten(streamCases()); }

// Uses the same rows as the test above, so a row added to streamCases gets both the written and
// the refused check.
TEST(ComputePackets, RefusedStreamPacketsLeaveThePositionUnchanged) {
  expectPacketsRefused(streamCases());
}

// Places blocks at various offsets and checks where the data lands, how long the packet becomes
// and that oversized requests are refused.
TEST(ComputePackets, EmbeddedDataIsAlignedInsideItsNop) {
  PacketBuffer buffer;
  ASSERT_NE(buffer.data(), nullptr);
  struct Row {
    uint32_t offset;  // dwords already written
    uint32_t bytes;
    uint32_t exponent;
    uint32_t dwords;  // expected packet size
    uint32_t dataAt;  // expected data dword, from the packet's start
  };
  // The buffer is page-aligned, so the padding follows from the offset.
  const Row rows[] = {{0, 8, 2, 4, 2},   {0, 5, 0, 4, 2},   {0, 16, 4, 8, 4},
                      {1, 16, 4, 7, 3},  {3, 0, 4, 5, 5},   {0, 4, 8, 65, 64},
                      {62, 4, 8, 3, 2}};
  // Row {1, 16, 4}: the data could start at dword 3 of the buffer, is moved up to dword 4 for
  // 16-byte alignment, and so sits at p + 3 in a packet of 3 + 4 = 7 dwords. Row {62, 4, 8} needs
  // no padding, because 62 + 2 = 64 dwords is already a multiple of 256 bytes.
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.offset << " " << r.bytes << " " << r.exponent);
    buffer.fill();
    CommandWriter w;
    w.init(buffer.data(), PacketBuffer::kDwords * 4, nullptr, nullptr);
    w.setPosition(buffer.data() + r.offset);
    uint32_t* p = w.position();
    void* data = writeEmbeddedData(&w, r.bytes, r.exponent);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(static_cast<uint32_t*>(data), p + r.dataAt);
    // Exponents 0 and 1 still give 4-byte alignment, hence the lower bound of 2, while the tag
    // keeps the exponent as it was passed.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % (1u << std::max(r.exponent, 2u)), 0u);
    EXPECT_EQ(w.position(), p + r.dwords);
    EXPECT_EQ(p[0], 0xC0001000u | ((r.dwords - 2) << 16));
    EXPECT_EQ(p[1], 0x68750000u | (r.exponent << 12));
    std::vector<testing_support::Type3Packet> packets;
    // Padding and data must lie inside the NOP's announced length, so that a decoder steps over
    // them as one packet.
    ASSERT_TRUE(testing_support::splitType3Packets(p, r.dwords, &packets));
    EXPECT_EQ(packets.size(), 1u);
  }
  CommandWriter w;
  w.init(buffer.data(), PacketBuffer::kDwords * 4, nullptr, nullptr);
  // In 32 bits, 0xFFFFFFFF + 3 would wrap to 2 and pass as an empty block.
  EXPECT_EQ(writeEmbeddedData(&w, 0xFFFFFFFFu, 2), nullptr);
  EXPECT_EQ(writeEmbeddedData(&w, 4, 16), nullptr);
  EXPECT_EQ(writeEmbeddedData(&w, 4, 0xFFFFFFFFu), nullptr);
  // The data alone would fill the whole buffer, leaving no room for the two dwords in front of it.
  EXPECT_EQ(writeEmbeddedData(&w, 4 * PacketBuffer::kDwords, 2), nullptr);
  // Room for the block at this position but not for the worst padding.
  CommandWriter tight;
  tight.init(buffer.data(), 4 * 4, nullptr, nullptr);
  // The call reserves the worst case of 2 + 3 + 2 = 7 dwords, and this writer holds 4.
  EXPECT_EQ(writeEmbeddedData(&tight, 8, 4), nullptr);
  EXPECT_EQ(w.position(), buffer.data());
  EXPECT_EQ(tight.position(), buffer.data());
}

TEST(ComputePackets, TemplateRecordFieldsRoundTripAndAreChecked) {
  std::vector<uint32_t> buffer(8, kUntouched);
  CommandWriter w;
  w.init(buffer.data(), 8 * 4, nullptr, nullptr);
  ASSERT_TRUE(writeTemplateRecord(&w));
  uint32_t* record = buffer.data();
  ASSERT_TRUE(setTemplateWord(record, 0xCAFEF00Du));
  ASSERT_TRUE(setTemplateValue(record, 0xFF12345678ull, 5, 7));
  EXPECT_EQ(record[3], 0x12345678u);
  // The three fields share this dword: 0xFF + 0x500 + 0x3800 = 0x3DFF.
  EXPECT_EQ(record[4], 0xFFu | (5u << 8) | (7u << 11));
  TemplateFields f{};
  ASSERT_TRUE(readTemplateFields(record, &f));
  EXPECT_EQ(f.word, 0xCAFEF00Du);
  EXPECT_EQ(f.value, 0xFF12345678ull);
  EXPECT_EQ(f.first, 5u);
  EXPECT_EQ(f.second, 7u);
  // Values wider than their fields and records of another kind are refused
  // and leave the record as it was.
  EXPECT_FALSE(setTemplateValue(record, uint64_t{1} << 40, 0, 0));
  // 8 is the first value that does not fit in three bits.
  EXPECT_FALSE(setTemplateValue(record, 0, 8, 0));
  EXPECT_FALSE(setTemplateValue(record, 0, 0, 0xFFFFFFFFu));
  EXPECT_EQ(record[4], 0xFFu | (5u << 8) | (7u << 11));
  // Right header with the wrong tag; further down the two are swapped, so each half of the record
  // check is tested by itself.
  uint32_t other[5] = {0xC0031000u, 0x68750012u, 0, 0, 0};
  EXPECT_FALSE(setTemplateWord(other, 1));
  EXPECT_FALSE(readTemplateFields(other, &f));
  other[0] = 0xC0021000u;
  other[1] = 0x68750013u;
  EXPECT_FALSE(setTemplateValue(other, 1, 1, 1));
  EXPECT_FALSE(setTemplateWord(nullptr, 1));
  EXPECT_FALSE(readTemplateFields(record, nullptr));
  // The refused setTemplateWord above would have stored its 1 here.
  EXPECT_EQ(other[2], 0u);
}

TEST(ComputePackets, UserDataCountsAreChecked) {
  std::vector<uint32_t> buffer(64, kUntouched);
  CommandWriter w;
  w.init(buffer.data(), 64 * 4, nullptr, nullptr);
  // kMaxRegisterRun is the first count above the limit. For the last two, 4 + n wraps to 0 and 3,
  // which would look like a small reservation if the count were not checked first.
  for (uint32_t n : {0u, kMaxRegisterRun, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    EXPECT_FALSE(writeSetUserDataDwords(&w, 0, kWords, n)) << n;
  }
  // A null source is refused even though the count is valid.
  EXPECT_FALSE(writeSetUserDataDwords(&w, 0, nullptr, 1));
  EXPECT_EQ(w.position(), buffer.data());
  EXPECT_EQ(buffer[0], kUntouched);
}

}  // namespace
}  // namespace taskloom
