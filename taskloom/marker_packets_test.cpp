/*
 * Checks the marker writers against literal dwords. One table of cases drives both the success
 * test and the refusal test, so a new packet needs only a new row. The remaining tests cover what
 * the table does not: the driver failure that prints a message, the overloads that look up the
 * hardware mode, and names that are null or too long.
 */
#include "taskloom/marker_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "taskloom/packet_case_table.h"
#include "taskloom/platform_queries.h"

namespace taskloom {
namespace {

// Opcodes as the reader reports them.
constexpr uint32_t kNop = 0x10;
constexpr uint32_t kUconfig = 0x79;
constexpr uint32_t kToken = 0x8C;
constexpr uint32_t kMarker = 0x8D;

const char kMarkerFailure[] = "Invalid Cmd Buffer, cannot insert the thread trace marker.\n";
// sizeof counts the terminating zero, hence the minus one. The check pins the length of the text
// that the stderr test compares in full.
static_assert(sizeof(kMarkerFailure) - 1 == 59);

// A row holds a label, the call, the leading dwords expected, the packet's full size and the
// opcodes in order. The size can exceed the listed dwords: the thread-trace marker without the
// hardware mode lists 9 of its 11.
std::vector<PacketCase> markerCases() {
  // Sets flag bit 0 on the writer before the call. The token header carries that bit one place
  // higher, so 0xC0008C00 becomes 0xC0008C02.
  auto flagged = [](CommandWriter* w, uint32_t a, uint32_t b, uint32_t c, bool mode) {
    w->setFlags(1);
    return writeThreadTraceToken(w, a, b, c, mode);
  };
  // The token rows probe the ten-bit fields from both sides: all ones in a, b and c pack to
  // 0x3FFFFFFF, and 0x400, the first value past the width, packs to 0 in each field.
  return {
      {"token",
       [](CommandWriter* w) { return writeThreadTraceToken(w, 5, 6, 7, true); },
       {0xC0008C00u, 0x00601C05u, 0xC0017900u, 0x342u, 0x00601C05u},
       5,
       {kToken, kUconfig}},
      {"token flagged, fields at their widths",
       [flagged](CommandWriter* w) { return flagged(w, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, true); },
       {0xC0008C02u, 0x3FFFFFFFu, 0xC0017900u, 0x342u, 0x3FFFFFFFu},
       5,
       {kToken, kUconfig}},
      {"token without the hardware mode",
       [](CommandWriter* w) { return writeThreadTraceToken(w, 0x400, 0x400, 0x400, false); },
       {0xC0008C00u, 0, 0xC0011000u, 0, kUntouched},
       5,
       {kToken, kNop}},
      {"thread-trace marker",
       [](CommandWriter* w) { return writeThreadTraceMarker(w, 3, 0x1122334455667788ull, true); },
       {0xC0017900u, 0x342u, 0x89000000u, 0xC0048D00u, 3, 0x55667788u, 0x11223344u, 0, 0,
        0xC0001002u, 0x67710008u},
       11,
       {kUconfig, kMarker, kNop}},
      {"thread-trace marker without the hardware mode",
       [](CommandWriter* w) { return writeThreadTraceMarker(w, 0xFFFFFFFFu, ~0ull, false); },
       {0xC0011000u, 0, kUntouched, 0xC0048D00u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
       11,
       {kNop, kMarker, kNop}},
      {"marker with a value",
       [](CommandWriter* w) { return writeMarkerWithValue(w, "abc", 0x900000001ull); },
       {0xC0061002u, 0x67710004u, 3, 1, 9, 0x00636261u},
       8,
       {kNop}},
      {"push marker, second family",
       [](CommandWriter* w) { return writePushMarkerAlt(w, "abcd"); },
       {0xC0071002u, 0x67710005u, 4, 0x64636261u, 0},
       9,
       {kNop}},
      {"marker with a value, second family",
       [](CommandWriter* w) { return writeMarkerWithValueAlt(w, "", 5); },
       {0xC0061002u, 0x67710006u, 0, 5, 0, 0},
       8,
       {kNop}},
      {"pop marker, second family",
       [](CommandWriter* w) { return writePopMarkerAlt(w); },
       {0xC0021002u, 0x67710007u, 0, 0},
       4,
       {kNop}},
  };
}

TEST(MarkerPackets, WriteTheirDwordsExactly) { expectPacketsWritten(markerCases()); }

TEST(MarkerPackets, RefusedPacketsLeaveThePositionUnchanged) {
  expectPacketsRefused(markerCases());
}

TEST(MarkerPackets, MarkerOutsideGpuMemoryReportsAndWritesNothingFurther) {
  // Sixteen dwords are enough for the marker's 11, so reserving succeeds and the failure has to
  // come from the platform call, which is the path that prints.
  uint32_t host[16];
  CommandWriter w;
  w.init(host, sizeof(host), nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writeThreadTraceMarker(&w, 1, 2, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kMarkerFailure));
  // The register and marker dwords were already stored in host by then; what must hold is that the
  // writer did not move past them.
  EXPECT_EQ(w.position(), host);
}

TEST(MarkerPackets, PlatformFormsFollowTheCachedHardwareMode) {
  const bool mode = hardwareMode() != 0;
  PacketBuffer expected;
  PacketBuffer actual;
  // Without the hardware mode the NOP leaves its last dword unwritten. Both buffers therefore need
  // known, equal contents beforehand, or the comparison below would read indeterminate values.
  expected.fill();
  actual.fill();
  CommandWriter e;
  CommandWriter a;
  e.init(expected.data(), PacketBuffer::kDwords * 4, nullptr, nullptr);
  a.init(actual.data(), PacketBuffer::kDwords * 4, nullptr, nullptr);
  ASSERT_TRUE(writeThreadTraceToken(&e, 1, 2, 3, mode));
  ASSERT_TRUE(writeThreadTraceMarker(&e, 4, 5, mode));
  ASSERT_TRUE(writeThreadTraceToken(&a, 1, 2, 3));
  ASSERT_TRUE(writeThreadTraceMarker(&a, 4, 5));
  // Equal distances are required first; the loop then compares the 5 token dwords and the 11
  // marker dwords, 16 in all.
  ASSERT_EQ(a.position() - actual.data(), e.position() - expected.data());
  for (uint32_t i = 0; i < kThreadTraceTokenDwords + kThreadTraceMarkerDwords; ++i) {
    EXPECT_EQ(actual.data()[i], expected.data()[i]) << i;
  }
}

TEST(MarkerPackets, NamelessAndOversizedMarkersAreRefused) {
  // The writer has a usable buffer, so the three refusals below can only be due to the null name.
  PacketBuffer buffer;
  CommandWriter w;
  w.init(buffer.data(), PacketBuffer::kDwords * 4, nullptr, nullptr);
  EXPECT_FALSE(writeMarkerWithValue(&w, nullptr, 0));
  EXPECT_FALSE(writePushMarkerAlt(&w, nullptr));
  EXPECT_FALSE(writeMarkerWithValueAlt(&w, nullptr, 0));
  // A name too long for one packet header is the driver's refusal, even
  // with room to spare.
  std::vector<uint32_t> big(0x8000);
  std::string name(0xC000, 'n');
  CommandWriter large;
  large.init(big.data(), static_cast<uint32_t>(big.size() * 4), nullptr, nullptr);
  EXPECT_FALSE(writePushMarkerAlt(&large, name.c_str()));
  EXPECT_FALSE(writeMarkerWithValue(&large, name.c_str(), 1));
  // Both writers must still stand at their start, so a refused marker leaves no gap in the command
  // stream.
  EXPECT_EQ(large.position(), big.data());
  EXPECT_EQ(w.position(), buffer.data());
}

}  // namespace
}  // namespace taskloom
