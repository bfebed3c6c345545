// The command-packet format of the simulated compute engine, shared by the
// driver's packet writers and the command processor that decodes them.
//
// Packets are type-3: one header dword 0xC0000000 | (count << 16) |
// (opcode << 8) | (shader type << 1), followed by count + 1 body dwords.
// The header 0xFFFF1000 is a one-dword NOP.
#pragma once

#include <cstdint>

namespace platform::gpu_format {

inline constexpr uint32_t kOpNop = 0x10;
inline constexpr uint32_t kOpDispatchDirect = 0x15;
inline constexpr uint32_t kOpDispatchIndirect = 0x16;
inline constexpr uint32_t kOpWriteData = 0x37;
inline constexpr uint32_t kOpWaitRegMem = 0x3C;
inline constexpr uint32_t kOpReleaseMem = 0x49;
inline constexpr uint32_t kOpAcquireMem = 0x58;
inline constexpr uint32_t kOpRewind = 0x59;
inline constexpr uint32_t kOpSetShReg = 0x76;

inline constexpr uint32_t kSingleDwordNop = 0xFFFF1000u;

constexpr uint32_t header(uint32_t opcode, uint32_t bodyDwords, bool compute = true) {
  return 0xC0000000u | ((bodyDwords - 1) << 16) | (opcode << 8) | (compute ? 2u : 0u);
}
constexpr uint32_t headerOpcode(uint32_t h) { return (h >> 8) & 0xFF; }
// Total packet length in dwords, header included.
constexpr uint32_t headerDwords(uint32_t h) { return ((h >> 16) & 0x3FFF) + 2; }
constexpr bool isType3(uint32_t h) { return (h >> 30) == 3; }

// Shader-register offsets (register - 0x2C00) of the compute state.
inline constexpr uint32_t kRegNumThreadX = 0x207;
inline constexpr uint32_t kRegProgramLow = 0x20C;
inline constexpr uint32_t kRegProgramResource1 = 0x212;
inline constexpr uint32_t kRegUserData0 = 0x240;
inline constexpr uint32_t kShRegisterCount = 0x400;
inline constexpr uint32_t kUserDataCount = 16;

// Tags in the first body dword of the driver's NOP packets.
inline constexpr uint32_t kTagShaderPadding = 0x67710001u;
inline constexpr uint32_t kTagPushMarker = 0x67710002u;
inline constexpr uint32_t kTagPopMarker = 0x67710003u;
inline constexpr uint32_t kTagMarkerWithValue = 0x67710004u;
inline constexpr uint32_t kTagPushMarkerAlt = 0x67710005u;
inline constexpr uint32_t kTagMarkerWithValueAlt = 0x67710006u;
inline constexpr uint32_t kTagPopMarkerAlt = 0x67710007u;
inline constexpr uint32_t kTagThreadTraceMarker = 0x67710008u;

// Packet sizes the driver's writers insist on.
inline constexpr uint32_t kSetShaderDwords = 25;
inline constexpr uint32_t kDispatchDirectDwords = 9;
inline constexpr uint32_t kDispatchIndirectDwords = 8;
inline constexpr uint32_t kPopMarkerDwords = 6;
inline constexpr uint32_t kPopMarkerAltDwords = 4;
inline constexpr uint32_t kThreadTraceMarkerDwords = 2;

// The one instruction of the simulated shader language that library shaders
// use: copy three u32 values from the buffer bound in user-data slots 0-3 to
// the buffer bound in slots 4-7 ("TCP3" in memory).
inline constexpr uint32_t kCodeTokenCopy3 = 0x33504354u;

}  // namespace platform::gpu_format
