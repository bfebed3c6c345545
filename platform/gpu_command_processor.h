// The software command processor behind the GPU driver stand-in.
//
// One processor per mapped compute queue executes the ring from its read
// pointer up to the last doorbell, never beyond, and decodes every packet the
// job manager writes: NOP, ACQUIRE_MEM, RELEASE_MEM (writing its data and, with
// interrupt selection 2, raising an end-of-pipe event), WAIT_REG_MEM, REWIND,
// WRITE_DATA, SET_SH_REG and the driver's own dispatch packets. Dispatches run
// host functions registered per shader code address, or the simulated
// instruction the code starts with. An unknown opcode, a packet reaching past
// the doorbell or an access outside GPU memory stops the queue with a
// diagnostic on stderr and a fault that tests can read.
//
// Execution modes:
// - Inline: a doorbell executes the ring on the calling thread (deterministic).
// - Asynchronous: each queue has its own thread, started by the map (a map
//   that cannot start it fails with kGfxqErrorOutOfResources).
// A hold latch defers all execution until it is released.
#pragma once

#include <cstdint>

namespace platform {

enum class GpuExecutionMode { kInline, kAsynchronous };

// One workgroup of a dispatch, as a host shader sees it.
struct GpuDispatchInfo {
  uint32_t queueId;
  uint32_t userData[16];
  uint32_t groups[3];
  uint32_t group[3];
};

using GpuHostShader = void (*)(void* context, const GpuDispatchInfo& info);

// Applies to queues mapped afterwards; change it only while no queue is mapped.
void gpuSimSetMode(GpuExecutionMode mode);
GpuExecutionMode gpuSimMode();

// Dispatches whose program address is codeAddress call shader once per
// workgroup. Registering null removes the entry. False when the table of
// host shaders is full (nothing registered).
bool gpuSimRegisterShader(uint64_t codeAddress, GpuHostShader shader, void* context);

// While held, doorbells are recorded but nothing executes.
void gpuSimHold();
// Opens the latch; in inline mode the calling thread executes what is pending.
void gpuSimRelease();
// Retries queues stalled on a WAIT_REG_MEM or REWIND (inline mode).
void gpuSimKick();
// Waits until every mapped queue has executed up to its doorbell or stalls.
void gpuSimWaitIdle();

// Receives every end-of-pipe event instead of the kernel's event queues
// (null restores them).
using GpuEventDelivery = void (*)(uint64_t eventQueue, uint32_t pipe, void* userData);
void gpuSimSetEventDelivery(GpuEventDelivery delivery);

struct GpuQueueStats {
  bool mapped;
  uint32_t doorbells;
  uint32_t lastDoorbell;
  uint32_t readPointer;
  uint32_t dispatches;
  uint32_t endOfPipeEvents;
};
GpuQueueStats gpuSimQueueStats(uint32_t queueId);

// The first fault since the last clear, or null.
const char* gpuSimFault();
void gpuSimClearFault();

namespace gpu_processor {
// The driver's side.
int32_t mapQueue(uint32_t pipe, uint32_t queue, uint32_t* ring, uint32_t ringDwords,
                 uint32_t* readPointer);
int32_t unmapQueue(uint32_t queueId);
int32_t doorbell(uint32_t queueId, uint32_t writeOffset);
int32_t addEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe, void* userData);
int32_t deleteEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe);
}  // namespace gpu_processor

}  // namespace platform
