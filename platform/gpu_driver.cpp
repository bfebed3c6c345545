#include "platform/gpu_driver.h"

#include <cstring>

#include "platform/gpu_command_processor.h"
#include "platform/gpu_memory.h"
#include "platform/gpu_packet_format.h"

namespace platform {

using namespace gpu_format;

int32_t gfxqMapComputeQueue(uint32_t pipe, uint32_t queue, void* ringBase, uint32_t ringDwords,
                            uint32_t* readPointer) {
  if (pipe >= kGfxqComputePipes || queue >= kGfxqQueuesPerPipe || ringBase == nullptr ||
      readPointer == nullptr || ringDwords < 64 || (ringDwords & (ringDwords - 1)) != 0 ||
      (reinterpret_cast<uint64_t>(ringBase) & 0xFF) != 0) {
    return kGfxqErrorInvalidArgument;
  }
  if (!gpuMemoryContains(reinterpret_cast<uint64_t>(ringBase), uint64_t{ringDwords} * 4) ||
      !gpuMemoryContains(reinterpret_cast<uint64_t>(readPointer), 4)) {
    return kGfxqErrorNotGpuMemory;
  }
  return gpu_processor::mapQueue(pipe, queue, static_cast<uint32_t*>(ringBase), ringDwords,
                                 readPointer);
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
  if ((argumentAddress & 3) != 0 || argumentAddress >= kGpuAddressLimit) {
    return kGfxqErrorInvalidArgument;
  }
  cmd[0] = header(kOpDispatchIndirect, kDispatchIndirectDwords - 1);
  cmd[1] = static_cast<uint32_t>(argumentAddress);
  cmd[2] = static_cast<uint32_t>(argumentAddress >> 32);
  cmd[3] = flags | 1u;
  for (uint32_t i = 4; i < kDispatchIndirectDwords; ++i) cmd[i] = 0;
  return 0;
}

int32_t gfxqWritePushMarker(uint32_t* cmd, uint32_t dwords, const char* name) {
  if (cmd == nullptr || name == nullptr) return kGfxqErrorInvalidArgument;
  const size_t length = std::strlen(name);
  const size_t nameDwords = (length + 4) / 4;
  if (dwords < 3 + nameDwords || dwords > 0x3FFF) return kGfxqErrorPacketSize;
  cmd[0] = header(kOpNop, dwords - 1);
  cmd[1] = kTagPushMarker;
  cmd[2] = static_cast<uint32_t>(length);
  std::memset(cmd + 3, 0, (dwords - 3) * 4u);
  std::memcpy(cmd + 3, name, length);
  return 0;
}

int32_t gfxqWritePopMarker(uint32_t* cmd, uint32_t dwords) {
  if (dwords != kPopMarkerDwords || cmd == nullptr) return kGfxqErrorPacketSize;
  cmd[0] = header(kOpNop, kPopMarkerDwords - 1);
  cmd[1] = kTagPopMarker;
  for (uint32_t i = 2; i < kPopMarkerDwords; ++i) cmd[i] = 0;
  return 0;
}

}  // namespace platform
