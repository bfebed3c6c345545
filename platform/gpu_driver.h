// The console's GPU driver, as the job manager uses it: compute queues mapped
// onto ring buffers, the doorbell that publishes a queue's write offset,
// end-of-pipe event registration, and the driver-written command packets.
//
// Behind it, a software command processor per mapped queue executes the ring
// (platform/gpu_command_processor.h).
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kGfxqComputePipes = 7;
inline constexpr uint32_t kGfxqQueuesPerPipe = 8;

// Filter of the end-of-pipe events on a kernel event queue; the event's id
// is the pipe and its data the queue id.
inline constexpr int16_t kGfxqEventFilterEndOfPipe = -14;

// Failures of the driver calls (negative as signed 32-bit values).
inline constexpr int32_t kGfxqErrorInvalidArgument = static_cast<int32_t>(0x80D17002u);
inline constexpr int32_t kGfxqErrorQueueInUse = static_cast<int32_t>(0x80D17003u);
inline constexpr int32_t kGfxqErrorNotGpuMemory = static_cast<int32_t>(0x80D17004u);
inline constexpr int32_t kGfxqErrorInvalidQueue = static_cast<int32_t>(0x80D17005u);
inline constexpr int32_t kGfxqErrorPacketSize = static_cast<int32_t>(0x80D17006u);
// The driver could not allocate a record or start a queue's thread.
inline constexpr int32_t kGfxqErrorOutOfResources = static_cast<int32_t>(0x80D17007u);

// Maps queue `queue` (0..7) of compute pipe `pipe` (0..6) onto a ring of
// ringDwords dwords (a power of two) at ringBase; both the ring and the u32
// read-pointer word must be GPU memory. Returns the queue id (>= 0) or an
// error. The read pointer is the dword offset the processor has consumed to.
int32_t gfxqMapComputeQueue(uint32_t pipe, uint32_t queue, void* ringBase, uint32_t ringDwords,
                            uint32_t* readPointer);
// As gfxqMapComputeQueue, with the queue's priority (0..kGfxqMaxQueuePriority;
// a larger one is kGfxqErrorInvalidArgument). The software processor runs
// every queue alike, so the priority only has to be valid.
inline constexpr uint32_t kGfxqMaxQueuePriority = 15;
int32_t gfxqMapComputeQueueEx(uint32_t pipe, uint32_t queue, void* ringBase, uint32_t ringDwords,
                              uint32_t* readPointer, uint32_t priority);
// Stops the queue's processor (after the packet it is executing) and frees
// the (pipe, queue) slot.
int32_t gfxqUnmapComputeQueue(uint32_t queueId);
// Lets the processor execute the ring up to writeOffset dwords from its base.
int32_t gfxqDingDoorbell(uint32_t queueId, uint32_t writeOffset);
// End-of-pipe interrupts of every queue of `pipe` arrive as events on the
// kernel event queue `eventQueue` from now on.
int32_t gfxqAddComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe, void* userData);
// Ends that delivery; due before the event queue is deleted.
int32_t gfxqDeleteComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe);

// Packet writers: each fills exactly `dwords` dwords at cmd and returns 0, or
// returns an error and writes nothing when the size or an argument is wrong.
// `registers` points at the program address words of a shader register
// block, followed by its compute registers.
int32_t gfxqWriteSetComputeShader(uint32_t* cmd, uint32_t dwords, const void* registers,
                                  uint32_t modifier);
int32_t gfxqWriteDispatchDirect(uint32_t* cmd, uint32_t dwords, uint32_t x, uint32_t y, uint32_t z,
                                uint32_t flags);
// The group counts are read from three u32 at argumentAddress when the
// packet executes.
int32_t gfxqWriteDispatchIndirect(uint32_t* cmd, uint32_t dwords, uint64_t argumentAddress,
                                  uint32_t flags);
// dwords must hold the header, the tag, the length and the name with its
// terminating zero.
int32_t gfxqWritePushMarker(uint32_t* cmd, uint32_t dwords, const char* name);
int32_t gfxqWritePopMarker(uint32_t* cmd, uint32_t dwords);
// A marker that also carries a 64-bit value: dwords must hold the header, the
// tag, the length, the value's two dwords and the name with its zero.
int32_t gfxqWriteMarkerWithValue(uint32_t* cmd, uint32_t dwords, const char* name, uint64_t value);
// The second marker family: the same layouts under their own tags; its pop
// packet is 4 dwords.
int32_t gfxqWritePushMarkerAlt(uint32_t* cmd, uint32_t dwords, const char* name);
int32_t gfxqWriteMarkerWithValueAlt(uint32_t* cmd, uint32_t dwords, const char* name,
                                    uint64_t value);
int32_t gfxqWritePopMarkerAlt(uint32_t* cmd, uint32_t dwords);
// The 2-dword NOP that closes a thread-trace marker. The trace unit reads it
// from the command buffer itself, so cmd must lie in GPU memory
// (kGfxqErrorNotGpuMemory otherwise).
int32_t gfxqWriteThreadTraceMarker(uint32_t* cmd, uint32_t dwords);

}  // namespace platform
