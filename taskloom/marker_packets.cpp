/*
 * Emits GPU capture markers through a command writer. The thread-trace packets are assembled here
 * in a fixed order: reserve the space, store the dwords, then advance, so an early return leaves
 * the position alone. The named markers and the pop marker work out their size first and let a
 * platform call fill the space through writeFilledPacket. The overloads without a mode argument
 * look up the hardware mode and forward to those that take it.
 */
#include "taskloom/marker_packets.h"

#include <cstdio>

#include "platform/gpu_driver.h"
#include "taskloom/compute_packets.h"
#include "taskloom/platform_queries.h"

namespace taskloom {
namespace {

// The trace register write, or a 3-dword NOP of the same size whose last
// dword is left as it was.
void storeTraceRegister(uint32_t* p, uint32_t value, bool hardwareMode) {
  if (hardwareMode) {
    storeCommandDword(p, 0xC0017900u);
    storeCommandDword(p + 1, kThreadTraceRegister);
    storeCommandDword(p + 2, value);
  } else {
    // The header's count field is body dwords minus one, so 1 makes the NOP cover two dwords after
    // it and the reader skips the third, unwritten one.
    storeCommandDword(p, 0xC0011000u);
    storeCommandDword(p + 1, 0);
  }
}

}  // namespace

bool writeThreadTraceToken(CommandWriter* w, uint32_t a, uint32_t b, uint32_t c,
                           bool hardwareMode) {
  // Each argument keeps its low ten bits and the top two bits stay clear: a=5, b=6, c=7 give 0x5 |
  // 0x1C00 | 0x600000 = 0x00601C05, while 0x400 in a field becomes 0.
  const uint32_t token = ((c << 10) & 0xFFC00u) | ((b << 20) & 0x3FF00000u) | (a & 0x3FFu);
  uint32_t* p = w->reserve(kThreadTraceTokenDwords);
  if (p == nullptr) return false;
  storeCommandDword(p, 0xC0008C00u | ((w->flags() & 1u) << 1));
  storeCommandDword(p + 1, token);
  storeTraceRegister(p + 2, token, hardwareMode);
  w->advance(kThreadTraceTokenDwords);
  return true;
}

bool writeThreadTraceMarker(CommandWriter* w, uint32_t markerType, uint64_t value,
                            bool hardwareMode) {
  uint32_t* p = w->reserve(kThreadTraceMarkerDwords);
  if (p == nullptr) return false;
  storeTraceRegister(p, 0x89000000u, hardwareMode);
  const uint32_t marker[6] = {0xC0048D00u, markerType, static_cast<uint32_t>(value),
                              static_cast<uint32_t>(value >> 32), 0, 0};
  for (uint32_t i = 0; i < 6; ++i) storeCommandDword(p + 3 + i, marker[i]);
  // The register packet takes dwords 0 to 2 and the marker 3 to 8, which leaves two for the
  // driver. On failure the nine stored dwords stay in memory, but the position still points at
  // their start.
  if (platform::gfxqWriteThreadTraceMarker(p + 9, kThreadTraceMarkerDwords - 9) != 0) {
    std::fputs("Invalid Cmd Buffer, cannot insert the thread trace marker.\n", stderr);
    return false;
  }
  w->advance(kThreadTraceMarkerDwords);
  return true;
}

bool writeThreadTraceToken(CommandWriter* w, uint32_t a, uint32_t b, uint32_t c) {
  return writeThreadTraceToken(w, a, b, c, hardwareMode() != 0);
}

bool writeThreadTraceMarker(CommandWriter* w, uint32_t markerType, uint64_t value) {
  return writeThreadTraceMarker(w, markerType, value, hardwareMode() != 0);
}

uint32_t markerWithValueDwords(const char* name) { return pushMarkerDwords(name) + 2; }

bool writeMarkerWithValue(CommandWriter* w, const char* name, uint64_t value) {
  // Tested before sizing, because the packet's length is derived from the name.
  if (name == nullptr) return false;
  const uint32_t dwords = markerWithValueDwords(name);
  return writeFilledPacket(w, dwords, [&](uint32_t* p) {
    return platform::gfxqWriteMarkerWithValue(p, dwords, name, value);
  });
}

bool writePushMarkerAlt(CommandWriter* w, const char* name) {
  if (name == nullptr) return false;
  const uint32_t dwords = pushMarkerDwords(name);
  return writeFilledPacket(
      w, dwords, [&](uint32_t* p) { return platform::gfxqWritePushMarkerAlt(p, dwords, name); });
}

bool writeMarkerWithValueAlt(CommandWriter* w, const char* name, uint64_t value) {
  if (name == nullptr) return false;
  const uint32_t dwords = markerWithValueDwords(name);
  return writeFilledPacket(w, dwords, [&](uint32_t* p) {
    return platform::gfxqWriteMarkerWithValueAlt(p, dwords, name, value);
  });
}

bool writePopMarkerAlt(CommandWriter* w) {
  return writeFilledPacket(w, kPopMarkerAltDwords, [](uint32_t* p) {
    return platform::gfxqWritePopMarkerAlt(p, kPopMarkerAltDwords);
  });
}

}  // namespace taskloom
