// Memory and synchronisation packets beyond the live path's: conditional
// execution, WRITE_DATA with a cache policy, DMA_DATA, EVENT_WRITE, further
// RELEASE_MEM forms, WAIT_REG_MEM, INDIRECT_BUFFER, ACQUIRE_MEM over a range,
// opcode 0x39, and the CPU's own release of a REWIND.
//
// Like every packet writer, each checks the space first and returns whether
// its packet was written; a refused packet leaves the position unchanged.
// Counts that would not fit their field are refused rather than cut.
#pragma once

#include <cstdint>

#include "taskloom/command_writer.h"

namespace taskloom {

// COND_EXEC (0x22): the 48-bit address, 0, and the number of following
// dwords (at most 0x3FFF) that run only when the dword there is non-zero.
bool writeCondExec(CommandWriter* w, uint64_t address, uint32_t dwordCount);
// WRITE_DATA of n dwords with control ((policy & 3) << 25) +
// ((confirm & 1) << 20) + 0x200.
bool writeWriteDataWithPolicy(CommandWriter* w, uint64_t address, const uint32_t* source,
                              uint32_t n, uint32_t policy, uint32_t confirm);
// WRITE_DATA of 0x80000000 to the second dword of the REWIND ending at
// rewindEnd.
bool writeWriteToRewind(CommandWriter* w, uint64_t rewindEnd);

// DMA_DATA (0x50): control ((last << 31) + ((policy & 3) << 29) |
// ((sync & 1) << 20)) + 0x04004000, source, destination, then the byte
// count (at most kMaxDmaBytes) with the four flag bits above it (21-24).
inline constexpr uint32_t kMaxDmaBytes = 0x1FFFFF;
bool writeDmaData(CommandWriter* w, uint64_t source, uint64_t destination, uint32_t bytes,
                  uint32_t countFlags, uint32_t last, uint32_t policy, uint32_t sync);

// EVENT_WRITE (0x46): event & 63, with 0x400 for event 7.
bool writeEventWrite(CommandWriter* w, uint32_t event);
// RELEASE_MEM that writes no data (third dword 0x1000000).
bool writeReleaseMemNoData(CommandWriter* w, uint32_t event, uint32_t flags, uint32_t cacheField,
                           uint32_t destinationField);
// RELEASE_MEM of the pair (b << 16) | (a & 0xFFFF) to address.
bool writeReleaseMemPair(CommandWriter* w, uint64_t address, uint32_t a, uint32_t b);

// WAIT_REG_MEM until (dword & mask) compares to reference by function (3
// bits); addresses above 0xFFFF are memory, lower ones registers. engine
// goes to bit 8.
bool writeWaitRegMem(CommandWriter* w, uint32_t function, uint32_t engine, uint64_t address,
                     uint32_t reference, uint32_t mask, uint32_t pollInterval);

// INDIRECT_BUFFER (0x3F, compute) of sizeDwords (at most kMaxIndirectDwords)
// at address, with flags 0x1800000 or, for `chained`, 0x1900000.
inline constexpr uint32_t kMaxIndirectDwords = 0xFFFFF;
inline constexpr uint32_t kIndirectBufferDwords = 4;
bool writeIndirectBuffer(CommandWriter* w, uint64_t address, uint32_t sizeDwords, bool chained);

// ACQUIRE_MEM over a range: coherence word (extra & 0x7FFFFFFF) |
// (coherence & 0x79FFFFFF) | the engine bits, then size, 0, base, 0, 10.
bool writeAcquireMemRange(CommandWriter* w, uint32_t engineBits, uint32_t coherence,
                          uint32_t extra, uint32_t size, uint32_t base);

// Opcode 0x39: address low, then (address high & 0xFFFF) + ((a & 1) << 20) +
// ((b & 1) << 16) - 0x40000000.
bool writeOpcode39(CommandWriter* w, uint64_t address, uint32_t a, uint32_t b);

// The CPU's release of a REWIND written with writeRewind(reserved):
// `position` is its first reserved dword (which holds `reserved`). First the
// reserved dwords receive n commands, or an INDIRECT_BUFFER to them, then a
// full fence, then bit 31 of the REWIND's second dword lets the GPU pass.
// False, with nothing changed, when position is not such a REWIND or the
// commands do not fit the reserved dwords.
bool releaseRewind(uint32_t* position, uint32_t reserved, const uint32_t* commands, uint32_t n);
bool releaseRewindToIndirectBuffer(uint32_t* position, uint32_t reserved, uint64_t address,
                                   uint32_t sizeDwords);

}  // namespace taskloom
