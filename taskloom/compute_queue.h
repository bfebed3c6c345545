// One GPU compute queue: a ring buffer mapped onto a hardware queue, fed with
// dispatches, GPU-side barriers and completion-label writes.
//
// Ring protocol: the ring always ends with two 7-dword ACQUIRE_MEM packets
// (the placeholders) that are written but not covered by a doorbell. An
// operation either writes after them or moves back over them (56 bytes) and
// overwrites them. Every doorbell is rung at the position noted before the
// room for fresh placeholders was made.
//
// The GPU writes the running count S into the 64-bit label after the work
// before each label release has finished; a release with interrupt selection
// 2 also raises an end-of-pipe event.
#pragma once

#include <cstdint>

#include "taskloom/command_writer.h"

namespace taskloom {

// Bytes of ring per queue.
inline constexpr uint32_t computeRingSize = 0x100000;
// Longest marker name written; longer names are cut, so one marker packet
// stays far below the ring size.
inline constexpr uint32_t kMaxMarkerNameLength = 127;
// The descriptor's base address has 44 bits.
inline constexpr uint64_t kGpuAddressLimit = uint64_t{1} << 44;

class ComputeQueue {
 public:
  ComputeQueue();

  // Maps the queue and writes the placeholders; no doorbell. Returns 0 or the
  // driver's status.
  uint32_t map(uint32_t pipe, uint32_t queueIndex, void* ringBase, uint32_t ringBytes,
               uint32_t* readPointer, uint64_t* label, uint64_t eventQueue);
  void unmap();
  bool mapped() const { return ringBase_ != nullptr; }

  // Each dispatch is written all or nothing and counts towards the next label
  // release either way, so that its command completes; false when it could not
  // be written. `shader` points at the program address words of its register
  // block.
  bool dispatch(const void* shader, uint64_t userData, uint32_t x, uint32_t y, uint32_t z,
                const char* marker);
  // An indirect dispatch followed by the copy-shader dispatch that writes the
  // dimensions read from argumentAddress to dimensionsAddress, then a submit.
  bool dispatchIndirectWithCopy(const void* shader, uint64_t userData, uint64_t argumentAddress,
                                const char* marker, const void* copyShaderBlock,
                                uint64_t dimensionsAddress);

  bool submit(uint32_t flags);
  bool submitEndOfPipe(uint32_t flags);
  bool insertBarrier();
  bool reopenBarrier(uint32_t flags);
  void requestInterrupt();
  // Whether the GPU has executed everything a doorbell covered.
  bool idle() const { return __atomic_load_n(readPointer_, __ATOMIC_ACQUIRE) == lastDoorbell_; }
  // Whether the GPU has passed the last GPU barrier.
  bool hasPassedBarrier() const;
  // Rewrites the placeholders at the end of the ring, the second with
  // `flags`; no doorbell.
  void rewritePlaceholders(uint32_t flags);
  // A WRITE_DATA of one dword (the GPU stores `value` at `address`).
  bool writeDword(uint64_t address, uint32_t value);

  uint32_t queueId() const { return queueId_; }
  uint32_t pending() const { return pending_; }
  uint32_t submitted() const { return submitted_; }
  uint64_t label() const;
  uint64_t eventQueue() const { return eventQueue_; }
  CommandWriter* writer() { return &writer_; }
  const uint32_t* ringBase() const { return ringBase_; }
  uint32_t lastDoorbell() const { return lastDoorbell_; }

 private:
  friend bool ringWrapCallback(CommandWriter* writer, uint32_t dwords, void* argument);

  bool writePlaceholders(uint32_t flags);
  // Folds P into S and moves back over the placeholders with room for
  // `dwords` in one piece; false (placeholders kept, S unchanged) without room.
  bool foldOverPlaceholders(uint32_t dwords);
  void writeLabelRelease();
  bool writeUserDispatch(const void* shader, uint64_t userData, const char* marker, bool indirect,
                         const uint32_t (&groups)[3], uint64_t argumentAddress, uint32_t extra);
  void ringDoorbellAt(const uint32_t* position);
  uint32_t ringDwords() const { return static_cast<uint32_t>(ringBytes_ / 4); }

  uint32_t queueId_;
  uint32_t pending_;       // P: dispatches written since the last label release
  uint32_t submitted_;     // S: the value of the last label release
  uint32_t lastDoorbell_;  // dword offset of the last doorbell
  uint64_t* label_;
  uint32_t* ringBase_;
  uint64_t ringBytes_;
  uint32_t* readPointer_;
  uint32_t* barrierRelease_;
  uint32_t* barrierEnd_;
  CommandWriter writer_;
  uint64_t eventQueue_;
};
static_assert(sizeof(ComputeQueue) == 136);

// The ring's out-of-space callback: wraps to the ring base behind a NOP and
// waits for the GPU's read pointer so that nothing unread is overwritten.
// False when the room can never appear.
bool ringWrapCallback(CommandWriter* writer, uint32_t dwords, void* argument);

}  // namespace taskloom
