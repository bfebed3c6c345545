// The compute command packets the job manager writes, in the type-3 packet
// format: header 0xC0000000 | (body dwords - 1) << 16 | opcode << 8 |
// shader type << 1 (1 = compute).
//
// Each writer returns whether the packet was written; a refused packet leaves
// the writer's position unchanged.
#pragma once

#include <cstdint>

#include "taskloom/buffer_descriptor.h"
#include "taskloom/command_writer.h"
#include "taskloom/register_packets.h"

namespace taskloom {

inline constexpr uint32_t kAcquireMemDwords = 7;
inline constexpr uint32_t kReleaseMemDwords = 7;
inline constexpr uint32_t kWaitRegMemDwords = 7;
inline constexpr uint32_t kSetUserData64Dwords = 4;
inline constexpr uint32_t kSetUserDataBufferDwords = 8;
inline constexpr uint32_t kSetComputeShaderDwords = 25;
inline constexpr uint32_t kDispatchDirectDwords = 9;
inline constexpr uint32_t kDispatchIndirectDwords = 8;
inline constexpr uint32_t kPopMarkerDwords = 6;
// The largest NOP one header can describe.
inline constexpr uint32_t kMaxNopDwords = 0x3FFF + 2;

// n = 1: the one-dword NOP 0xFFFF1000; n >= 2: header and a zero dword, the
// remaining n - 2 dwords untouched. n above kMaxNopDwords is refused.
bool writeNop(CommandWriter* w, uint32_t n);
// The second dword of a RELEASE_MEM: (event & 0x3F) | (0x600 for event 0x2F,
// else 0x500) | ((flags & 0x10) << 23) | ((cacheField & 0x3F) << 12) |
// ((destinationField & 3) << 25).
uint32_t releaseEventControl(uint32_t event, uint32_t flags, uint32_t cacheField,
                             uint32_t destinationField);
bool writeAcquireMem(CommandWriter* w, uint32_t engineBits, uint32_t coherence);
// An end-of-pipe write of v to address a with interrupt selection 2 (the
// quiet form: 3, no interrupt).
bool writeReleaseMem(CommandWriter* w, uint32_t event, uint32_t flags, uint64_t address,
                     uint32_t dataSelect, uint64_t value, uint32_t cacheField,
                     uint32_t destinationField);
bool writeReleaseMemQuiet(CommandWriter* w, uint32_t event, uint32_t flags, uint64_t address,
                          uint32_t dataSelect, uint64_t value, uint32_t cacheField,
                          uint32_t destinationField);
// Writes 0x80000000 to the second dword of the REWIND packet that ends at
// rewindEnd, once the preceding work has finished.
bool writeReleaseToRewind(CommandWriter* w, uint32_t event, uint64_t rewindEnd, uint32_t cacheField,
                          uint32_t destinationField);
// As writeReleaseToRewind, with interrupt selection 2 (an end-of-pipe event).
bool writeReleaseToRewindWithEvent(CommandWriter* w, uint32_t event, uint64_t rewindEnd,
                                   uint32_t cacheField, uint32_t destinationField);
// Waits until bit 31 of the second dword of the REWIND ending at rewindEnd.
bool writeWaitForRewind(CommandWriter* w, uint64_t rewindEnd);
// The GPU stops at a REWIND until its second dword has bit 31 set.
bool writeRewind(CommandWriter* w, uint32_t reserved);
bool writeWriteData(CommandWriter* w, uint64_t address, const uint32_t* source, uint32_t n,
                    uint32_t confirm);
bool writeSetUserData64(CommandWriter* w, uint32_t slot, uint64_t value);
bool writeSetUserDataBuffer(CommandWriter* w, uint32_t slot, const BufferDescriptor& descriptor);
// Driver-produced packets; `registers` points at the program address words of
// a shader register block.
bool writeSetComputeShader(CommandWriter* w, const void* registers, uint32_t modifier);
bool writeDispatchDirect(CommandWriter* w, uint32_t x, uint32_t y, uint32_t z);
bool writeDispatchIndirect(CommandWriter* w, uint64_t argumentAddress);
uint32_t pushMarkerDwords(const char* name);
bool writePushMarker(CommandWriter* w, const char* name);
bool writePopMarker(CommandWriter* w);

// Dispatches whose driver flags are the writer's flag bit 0 + 8 * modifier.
bool writeDispatchDirectWithModifier(CommandWriter* w, uint32_t x, uint32_t y, uint32_t z,
                                     uint32_t modifier);
bool writeDispatchIndirectWithModifier(CommandWriter* w, uint64_t argumentAddress,
                                       uint32_t modifier);

// The 7-dword NOP: header 0xC0051000 and 0, the other five dwords untouched.
inline constexpr uint32_t kPaddingNopDwords = 7;
bool writePaddingNop(CommandWriter* w);
// Opcode 0x86 with the one body dword 1.
bool writeOpcode86(CommandWriter* w);

// A NOP tagged 0x68750000 | (alignmentExponent << 12) that holds `bytes`
// bytes aligned to 2^alignmentExponent (at least 4) inside itself. Returns
// their address, or null when the block does not fit, the exponent is above
// kMaxEmbeddedAlignmentExponent or the packet would pass kMaxNopDwords.
inline constexpr uint32_t kMaxEmbeddedAlignmentExponent = 15;
void* writeEmbeddedData(CommandWriter* w, uint32_t bytes, uint32_t alignmentExponent);

// User data behind a tagged NOP, as writeSetUserDataBuffer: an 8-dword image
// descriptor (tag 0x68750005), a 4-dword sampler descriptor (0x68750006) and
// n dwords (0x6875000D; n from 1 to kMaxRegisterRun - 1); one dword goes
// without a tag.
bool writeSetUserDataTexture(CommandWriter* w, uint32_t slot, const uint32_t (&descriptor)[8]);
bool writeSetUserDataSampler(CommandWriter* w, uint32_t slot, const uint32_t (&descriptor)[4]);
bool writeSetUserDataDwords(CommandWriter* w, uint32_t slot, const uint32_t* values, uint32_t n);
bool writeSetUserData32(CommandWriter* w, uint32_t slot, uint32_t value);

// A 5-dword record in the command stream (0xC0031000, 0x68750013, then three
// field dwords) that the CPU fills in later: dword 2 a u32; dword 3 and bits
// 0-7 of dword 4 a 40-bit value; bits 8-10 and 11-13 of dword 4 two 3-bit
// fields. The accessors refuse a record without that header and tag, and
// values wider than their fields.
inline constexpr uint32_t kTemplateRecordDwords = 5;
struct TemplateFields {
  uint32_t word;
  uint64_t value;  // 40 bits
  uint32_t first;  // 3 bits
  uint32_t second;  // 3 bits
};
bool writeTemplateRecord(CommandWriter* w);
bool setTemplateWord(uint32_t* record, uint32_t word);
bool setTemplateValue(uint32_t* record, uint64_t value, uint32_t first, uint32_t second);
bool readTemplateFields(const uint32_t* record, TemplateFields* fields);

}  // namespace taskloom
