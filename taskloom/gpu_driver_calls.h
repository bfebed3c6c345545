// The job manager's thin layer over the GPU driver's queue calls.
#pragma once

#include <cstdint>

namespace taskloom {

// Returned by mapComputeQueue for a null queue record.
inline constexpr uint32_t kMapNullQueueRecord = 0x80D170FFu;

// Maps a compute queue and stores its id in the record's first word. Returns
// 0, the driver's negative status, or kMapNullQueueRecord.
uint32_t mapComputeQueue(uint32_t* queueRecord, uint32_t pipe, uint32_t queue, void* ring,
                         uint32_t ringDwords, uint32_t* readPointer);
// As mapComputeQueue, with the queue's priority.
uint32_t mapComputeQueueEx(uint32_t* queueRecord, uint32_t pipe, uint32_t queue, void* ring,
                           uint32_t ringDwords, uint32_t* readPointer, uint32_t priority);
void unmapComputeQueue(uint32_t queueId);
void dingDoorbell(uint32_t queueId, uint32_t writeOffset);
int32_t addComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe);
void deleteComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe);

}  // namespace taskloom
