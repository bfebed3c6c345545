// The pool of recent camera frames of a started tracker: a few
// reference-counted slots, each a frame buffer with its level array, kept in
// a recency list from `current` (the newest copy) to `oldest`.
//
// Locking: refCount, the recency list and `current` change only under the
// tracker lock. A frame is copied in three steps so that only the pixel copy
// runs unlocked: claimSlot (lock held) picks a slot no one references, fill
// (lock released) writes it, publish (lock held) makes it `current`. A job's
// last read of a slot happens before its release under the lock, and so
// before the claim that hands the slot to the next copy. One thread at a time
// copies into a pool.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

class FrameSlotBase {
 public:
  FrameSlotBase() = default;
  FrameSlotBase(const FrameSlotBase&) = delete;
  FrameSlotBase& operator=(const FrameSlotBase&) = delete;
  virtual ~FrameSlotBase() = default;

  virtual void acquire() = 0;
  virtual void release() = 0;
  virtual const uint8_t* image() const = 0;
  virtual uint64_t timestamp() const = 0;
  // Builds the level array from the image unless it is valid already; true
  // when the array then matches the image.
  virtual bool buildPyramid(uint32_t levelCount) = 0;
  virtual Image** pyramid() const = 0;

  uint32_t refCount = 0;
  uint8_t* pixels = nullptr;  // width x height bytes, a counted block
  uint64_t stamp = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t pyramidValid = 0;
  uint32_t levels = 0;
  Image** levelArray = nullptr;
  FrameSlotBase* prev = nullptr;  // toward `current`
  FrameSlotBase* next = nullptr;  // toward `oldest`
};

class FrameSlot final : public FrameSlotBase {
 public:
  ~FrameSlot() override;

  void acquire() override { ++refCount; }
  void release() override { --refCount; }
  const uint8_t* image() const override { return pixels; }
  uint64_t timestamp() const override { return stamp; }
  bool buildPyramid(uint32_t levelCount) override;
  Image** pyramid() const override { return levelArray; }

  // A zero-filled width x height image and its level array over it (not yet
  // valid). False, the slot empty again, when a size does not fit or an
  // allocation fails.
  bool init(uint32_t levelCount, int32_t w, int32_t h);

  // The unlocked step of a copy: width x height bytes of frame and the time
  // stamp into a slot claimed from the pool.
  void fill(const uint8_t* frame, uint64_t time);

 private:
  void clear();
};

class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() { destroy(); }

  // count slots of width x height with `levels` pyramid levels each; slot 0
  // is `current`, the last slot `oldest`. False, pool empty, when count < 1
  // or any slot's image or levels cannot be made.
  bool create(int32_t width, int32_t height, int32_t count, uint32_t levels);
  // Destroys the slots from the last to the first and frees the block.
  void destroy();

  // Lock held. The slot filled longest ago that no one references, never
  // `current`; null when every other slot is referenced (the frame is then
  // dropped).
  FrameSlot* claimSlot();
  // Lock held. Makes a filled slot `current`, at the front of the list.
  void publish(FrameSlot* slot);

  // The three steps of one copy. Lock is anything with lock() and unlock()
  // (the tracker's lock); false when the frame was dropped.
  template <typename Lock>
  bool copyFrame(Lock& lock, const uint8_t* frame, uint64_t time) {
    lock.lock();
    FrameSlot* slot = claimSlot();
    lock.unlock();
    if (!slot) return false;
    slot->fill(frame, time);
    lock.lock();
    publish(slot);
    lock.unlock();
    return true;
  }

  int32_t count = 0;
  FrameSlot* slots = nullptr;
  FrameSlot* current = nullptr;
  FrameSlot* oldest = nullptr;
};

}  // namespace vizar
