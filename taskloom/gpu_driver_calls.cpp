/*
 * Forwards queue and event calls to the GPU driver. The two map functions share storeQueueId,
 * which turns the driver's signed result, an id or a negative status, into a status alone and puts
 * the id in the caller's record.
 */
#include "taskloom/gpu_driver_calls.h"

#include "platform/gpu_driver.h"

namespace taskloom {
namespace {

uint32_t storeQueueId(uint32_t* queueRecord, int32_t id, uint32_t* readPointer) {
  // A failed mapping leaves both the record and the read pointer as they were.
  if (id < 0) return static_cast<uint32_t>(id);
  queueRecord[0] = static_cast<uint32_t>(id);
  // The release order makes the stored id visible to a thread that reads this zero with acquire
  // order.
  __atomic_store_n(readPointer, 0u, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

uint32_t mapComputeQueue(uint32_t* queueRecord, uint32_t pipe, uint32_t queue, void* ring,
                         uint32_t ringDwords, uint32_t* readPointer) {
  // Checked before the driver is called, so no queue gets mapped whose id could not be handed
  // back.
  if (queueRecord == nullptr) return kMapNullQueueRecord;
  return storeQueueId(queueRecord,
                      platform::gfxqMapComputeQueue(pipe, queue, ring, ringDwords, readPointer),
                      readPointer);
}

uint32_t mapComputeQueueEx(uint32_t* queueRecord, uint32_t pipe, uint32_t queue, void* ring,
                           uint32_t ringDwords, uint32_t* readPointer, uint32_t priority) {
  if (queueRecord == nullptr) return kMapNullQueueRecord;
  return storeQueueId(queueRecord,
                      platform::gfxqMapComputeQueueEx(pipe, queue, ring, ringDwords, readPointer,
                                                      priority),
                      readPointer);
}

void unmapComputeQueue(uint32_t queueId) { platform::gfxqUnmapComputeQueue(queueId); }

void dingDoorbell(uint32_t queueId, uint32_t writeOffset) {
  platform::gfxqDingDoorbell(queueId, writeOffset);
}

int32_t addComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe) {
  return platform::gfxqAddComputeEndOfPipeEvent(eventQueue, pipe, nullptr);
}

void deleteComputeEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe) {
  platform::gfxqDeleteComputeEndOfPipeEvent(eventQueue, pipe);
}

}  // namespace taskloom
