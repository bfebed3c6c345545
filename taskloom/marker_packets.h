// Marker packets for GPU capture tools: the thread-trace token and marker,
// the marker that carries a value, and the driver's second marker family.
//
// Like every packet writer, each returns whether its packet was written; a
// packet that does not fit, or whose driver part fails, leaves the position
// unchanged. The thread-trace packets take the platform's hardware mode: with
// it set they program the trace unit's register, otherwise a 3-dword NOP holds
// its place so the packet keeps its size.
#pragma once

#include <cstdint>

#include "taskloom/command_writer.h"

namespace taskloom {

inline constexpr uint32_t kThreadTraceTokenDwords = 5;
inline constexpr uint32_t kThreadTraceMarkerDwords = 11;
inline constexpr uint32_t kPopMarkerAltDwords = 4;
// The trace unit's user-data register (offset from the user-config base).
inline constexpr uint32_t kThreadTraceRegister = 0x342;

// Opcode 0x8C with the packed token ((c << 10) & 0xFFC00) |
// ((b << 20) & 0x3FF00000) | (a & 0x3FF) and the writer's flag bit 0 as its
// shader type, then the token also written to the trace register.
bool writeThreadTraceToken(CommandWriter* w, uint32_t a, uint32_t b, uint32_t c,
                           bool hardwareMode);
// The trace register set to 0x89000000, an opcode 0x8D packet of five body
// dwords (markerType, value low, value high, 0, 0) and the driver's closing
// NOP. A driver failure is also printed to stderr, since the packet's callers
// do not examine the result.
bool writeThreadTraceMarker(CommandWriter* w, uint32_t markerType, uint64_t value,
                            bool hardwareMode);

// The same two packets for the platform's own (cached) hardware mode.
bool writeThreadTraceToken(CommandWriter* w, uint32_t a, uint32_t b, uint32_t c);
bool writeThreadTraceMarker(CommandWriter* w, uint32_t markerType, uint64_t value);

// Named markers; a null name writes nothing. The sizes are the push
// marker's, plus two dwords for a value.
uint32_t markerWithValueDwords(const char* name);
bool writeMarkerWithValue(CommandWriter* w, const char* name, uint64_t value);
bool writePushMarkerAlt(CommandWriter* w, const char* name);
bool writeMarkerWithValueAlt(CommandWriter* w, const char* name, uint64_t value);
bool writePopMarkerAlt(CommandWriter* w);

}  // namespace taskloom
