// The record of a GPU sequence's hardware compute queue, the first member of
// every job sequence. CPU sequences never map it; the GPU side maps it on a
// ring buffer in the manager's block and writes dispatches through it.
#pragma once

#include <cstdint>

namespace taskloom {

struct ComputeQueue {
  uint32_t queueId;
  uint32_t pending;    // dispatches written since the last label release
  uint32_t submitted;  // value of the last label release
  uint64_t labelAddress;
  uint8_t* ringBase;
  uint32_t ringBytes;
  uint32_t* readPointer;
  uint64_t barrierRelease;
  uint64_t barrierEnd;
  uint8_t writer[64];  // the command writer over the ring
  uint64_t eventQueue;  // 0 while unmapped

  bool mapped() const { return eventQueue != 0; }
};
static_assert(sizeof(ComputeQueue) == 136);

}  // namespace taskloom
