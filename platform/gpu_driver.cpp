/*
 * Checks the arguments of the console's compute-queue calls and writes command packets into
 * buffers the caller supplies. The queue calls end in gpu_processor, which keeps the queues;
 * nothing is stored here. The packet writers work without it: each tests size and arguments before
 * its first store, so a refused call leaves the buffer as it was. What they write takes effect
 * once it lies in a mapped ring and a doorbell covers it.
 */
#include "platform/gpu_driver.h"

#include <cstring>

#include "platform/gpu_command_processor.h"
#include "platform/gpu_memory.h"
#include "platform/gpu_packet_format.h"

namespace platform {

using namespace gpu_format;

namespace {

// A named marker: NOP header, tag, name length, the value's two dwords when
// there is one, then the zero-padded name.
int32_t writeNamedMarker(uint32_t* cmd, uint32_t dwords, uint32_t tag, const char* name,
                         const uint64_t* value) {
  if (cmd == nullptr || name == nullptr) return kGfxqErrorInvalidArgument;
  const size_t length = std::strlen(name);
  const size_t fixed = value != nullptr ? 5 : 3;
  // Rounding down and adding one leaves room for a terminating zero even when the length is a
  // multiple of four: 4 characters take 2 dwords, so the smallest packet is 5 dwords, or 7 with a
  // value.
  const size_t nameDwords = length / 4 + 1;
  // The upper bound keeps the body count inside the header's 14-bit field; a larger count would
  // spill into the packet-type bits.
  if (dwords < fixed + nameDwords || dwords > 0x3FFF) return kGfxqErrorPacketSize;
  cmd[0] = header(kOpNop, dwords - 1);
  cmd[1] = tag;
  cmd[2] = static_cast<uint32_t>(length);
  if (value != nullptr) {
    cmd[3] = static_cast<uint32_t>(*value);
    cmd[4] = static_cast<uint32_t>(*value >> 32);
  }
  // Zeroing comes before the copy, since the name leaves at least one byte of its space unfilled
  // and the remainder must not keep old contents.
  std::memset(cmd + fixed, 0, (dwords - fixed) * 4u);
  std::memcpy(cmd + fixed, name, length);
  return 0;
}

// Shared by the fixed-size markers. A 6-dword packet gets header 0xC0041002, the tag and four
// zeros; with 2 dwords the loop has nothing to do.
int32_t writeTaggedNop(uint32_t* cmd, uint32_t dwords, uint32_t expected, uint32_t tag) {
  if (dwords != expected || cmd == nullptr) return kGfxqErrorPacketSize;
  cmd[0] = header(kOpNop, dwords - 1);
  cmd[1] = tag;
  for (uint32_t i = 2; i < dwords; ++i) cmd[i] = 0;
  return 0;
}

}  // namespace

int32_t gfxqMapComputeQueue(uint32_t pipe, uint32_t queue, void* ringBase, uint32_t ringDwords,
                            uint32_t* readPointer) {
  // The ring needs a power-of-two size of at least 64 dwords and a 256-byte aligned base. These
  // tests come first, so a misaligned ring outside GPU memory reports the argument error.
  if (pipe >= kGfxqComputePipes || queue >= kGfxqQueuesPerPipe || ringBase == nullptr ||
      readPointer == nullptr || ringDwords < 64 || (ringDwords & (ringDwords - 1)) != 0 ||
      (reinterpret_cast<uint64_t>(ringBase) & 0xFF) != 0) {
    return kGfxqErrorInvalidArgument;
  }
  // The size is widened before the multiplication: 0x40000000 dwords times 4 would wrap to 0 in 32
  // bits, and the range test would cover nothing.
  if (!gpuMemoryContains(reinterpret_cast<uint64_t>(ringBase), uint64_t{ringDwords} * 4) ||
      !gpuMemoryContains(reinterpret_cast<uint64_t>(readPointer), 4)) {
    return kGfxqErrorNotGpuMemory;
  }
  return gpu_processor::mapQueue(pipe, queue, static_cast<uint32_t*>(ringBase), ringDwords,
                                 readPointer);
}

int32_t gfxqMapComputeQueueEx(uint32_t pipe, uint32_t queue, void* ringBase, uint32_t ringDwords,
                              uint32_t* readPointer, uint32_t priority) {
  // The priority is tested ahead of the other arguments and is not passed on.
  if (priority > kGfxqMaxQueuePriority) return kGfxqErrorInvalidArgument;
  return gfxqMapComputeQueue(pipe, queue, ringBase, ringDwords, readPointer);
}

int32_t gfxqUnmapComputeQueue(uint32_t queueId) { return gpu_processor::unmapQueue(queueId); }

int32_t gfxqDingDoorbell(uint32_t queueId, uint32_t writeOffset) {
  return gpu_processor::doorbell(queueId, writeOffset);
}

int32_t gfxqAddComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe, void* userData) {
  if (pipe >= kGfxqComputePipes) return kGfxqErrorInvalidArgument;
  return gpu_processor::addEndOfPipeEvent(eventQueue, pipe, userData);
}

int32_t gfxqDeleteComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe) {
  if (pipe >= kGfxqComputePipes) return kGfxqErrorInvalidArgument;
  return gpu_processor::deleteEndOfPipeEvent(eventQueue, pipe);
}

// The set-shader packet is three register writes (program address, resource
// words, thread-group size) and a padding NOP that keeps the size the callers
// reserve.
int32_t gfxqWriteSetComputeShader(uint32_t* cmd, uint32_t dwords, const void* registers,
                                  uint32_t modifier) {
  if (dwords != kSetShaderDwords || cmd == nullptr || registers == nullptr || modifier != 0) {
    return kGfxqErrorPacketSize;
  }
  uint32_t regs[7];
  // Reads 28 bytes, which registers must provide; memcpy puts no alignment demand on the source.
  std::memcpy(regs, registers, sizeof(regs));
  uint32_t* p = cmd;
  *p++ = header(kOpSetShReg, 3);
  *p++ = kRegProgramLow;
  *p++ = regs[0];
  *p++ = regs[1];
  *p++ = header(kOpSetShReg, 3);
  *p++ = kRegProgramResource1;
  *p++ = regs[2];
  *p++ = regs[3];
  *p++ = header(kOpSetShReg, 4);
  *p++ = kRegNumThreadX;
  *p++ = regs[4];
  *p++ = regs[5];
  *p++ = regs[6];
  // The three writes take 4 + 4 + 5 = 13 dwords, leaving 12 of 25: the NOP header, the tag and ten
  // zeros.
  const uint32_t rest = kSetShaderDwords - static_cast<uint32_t>(p - cmd);
  *p++ = header(kOpNop, rest - 1);
  *p++ = kTagShaderPadding;
  for (uint32_t i = 2; i < rest; ++i) *p++ = 0;
  return 0;
}

int32_t gfxqWriteDispatchDirect(uint32_t* cmd, uint32_t dwords, uint32_t x, uint32_t y, uint32_t z,
                                uint32_t flags) {
  if (dwords != kDispatchDirectDwords || cmd == nullptr) return kGfxqErrorPacketSize;
  cmd[0] = header(kOpDispatchDirect, kDispatchDirectDwords - 1);
  cmd[1] = x;
  cmd[2] = y;
  cmd[3] = z;
  cmd[4] = flags | 1u;  // dispatch initiator: compute shader enable
  for (uint32_t i = 5; i < kDispatchDirectDwords; ++i) cmd[i] = 0;
  return 0;
}

int32_t gfxqWriteDispatchIndirect(uint32_t* cmd, uint32_t dwords, uint64_t argumentAddress,
                                  uint32_t flags) {
  if (dwords != kDispatchIndirectDwords || cmd == nullptr) return kGfxqErrorPacketSize;
  // Only the number is tested, for dword alignment and the address limit; the memory behind it is
  // not looked at.
  if ((argumentAddress & 3) != 0 || argumentAddress >= kGpuAddressLimit) {
    return kGfxqErrorInvalidArgument;
  }
  cmd[0] = header(kOpDispatchIndirect, kDispatchIndirectDwords - 1);
  // 0x123456789C becomes 0x3456789C here and 0x12 in the next dword.
  cmd[1] = static_cast<uint32_t>(argumentAddress);
  cmd[2] = static_cast<uint32_t>(argumentAddress >> 32);
  cmd[3] = flags | 1u;
  for (uint32_t i = 4; i < kDispatchIndirectDwords; ++i) cmd[i] = 0;
  return 0;
}

int32_t gfxqWritePushMarker(uint32_t* cmd, uint32_t dwords, const char* name) {
  return writeNamedMarker(cmd, dwords, kTagPushMarker, name, nullptr);
}

int32_t gfxqWritePopMarker(uint32_t* cmd, uint32_t dwords) {
  return writeTaggedNop(cmd, dwords, kPopMarkerDwords, kTagPopMarker);
}

int32_t gfxqWriteMarkerWithValue(uint32_t* cmd, uint32_t dwords, const char* name, uint64_t value) {
  return writeNamedMarker(cmd, dwords, kTagMarkerWithValue, name, &value);
}

int32_t gfxqWritePushMarkerAlt(uint32_t* cmd, uint32_t dwords, const char* name) {
  return writeNamedMarker(cmd, dwords, kTagPushMarkerAlt, name, nullptr);
}

int32_t gfxqWriteMarkerWithValueAlt(uint32_t* cmd, uint32_t dwords, const char* name,
                                    uint64_t value) {
  return writeNamedMarker(cmd, dwords, kTagMarkerWithValueAlt, name, &value);
}

int32_t gfxqWritePopMarkerAlt(uint32_t* cmd, uint32_t dwords) {
  return writeTaggedNop(cmd, dwords, kPopMarkerAltDwords, kTagPopMarkerAlt);
}

int32_t gfxqWriteThreadTraceMarker(uint32_t* cmd, uint32_t dwords) {
  if (dwords != kThreadTraceMarkerDwords || cmd == nullptr) return kGfxqErrorPacketSize;
  // Runs after the null test, so a null cmd gives the size error and not kGfxqErrorNotGpuMemory.
  if (!gpuMemoryContains(reinterpret_cast<uint64_t>(cmd), uint64_t{dwords} * 4)) {
    return kGfxqErrorNotGpuMemory;
  }
  return writeTaggedNop(cmd, dwords, kThreadTraceMarkerDwords, kTagThreadTraceMarker);
}

}  // namespace platform
