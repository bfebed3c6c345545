/*
 * Implements the slots and the recency list that hand camera frames to tracking jobs. Creating the
 * pool allocates each slot's image and levels up front; afterwards a copy claims a free slot,
 * fills it and publishes it at the front of the list. Filling marks the slot's pyramid stale, and
 * the next buildPyramid call recomputes it.
 */
#include "vizar/targets/frame_pool.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/image_records.h"
#include "vizar/targets/pyramid_levels.h"

namespace vizar {

FrameSlot::~FrameSlot() { clear(); }

void FrameSlot::clear() {
  // Needs the old level count, so it runs before levels is zeroed.
  freePyramidLevels(&levelArray, static_cast<int32_t>(levels));
  if (pixels) freeCountedBlock(pixels);
  pixels = nullptr;
  width = 0;
  height = 0;
  levels = 0;
  pyramidValid = 0;
}

bool FrameSlot::init(uint32_t levelCount, int32_t w, int32_t h) {
  uint64_t bytes = 0;
  if (levelCount < 1 || levelCount > 31 || !grayByteCount(w, h, &bytes)) return false;
  width = w;
  height = h;
  pixels = allocZeroedArray<uint8_t>(bytes);
  // Set before the build so that clear() can free a partly made level array.
  levels = levelCount;
  // The zero image gets its levels now so that no frame allocates them; a
  // level that cannot be made fails the pool at start, not a frame later.
  if (!pixels ||
      !buildPyramidLevels(&levelArray, pixels, width, height, static_cast<int32_t>(levels))) {
    clear();
    return false;
  }
  pyramidValid = 0;
  return true;
}

bool FrameSlot::buildPyramid(uint32_t levelCount) {
  if (levelCount != levels) {
    // The array is freed with the count it was made for, before the new count replaces it.
    freePyramidLevels(&levelArray, static_cast<int32_t>(levels));
    levels = levelCount;
    pyramidValid = 0;
  }
  if (!pyramidValid) {
    // A level left out would be read as null by every tracking job.
    pyramidValid = (levels >= 1 && levels <= 31 &&
                    buildPyramidLevels(&levelArray, pixels, width, height,
                                       static_cast<int32_t>(levels)))
                       ? 1
                       : 0;
  }
  return pyramidValid != 0;
}

void FrameSlot::fill(const uint8_t* frame, uint64_t time) {
  pyramidValid = 0;
  // Widened before multiplying, so the product is not computed in 32 bits.
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (bytes) std::memcpy(pixels, frame, bytes);
  stamp = time;
}

bool FramePool::create(int32_t width, int32_t height, int32_t slotCount, uint32_t levels) {
  destroy();
  if (slotCount < 1) return false;
  slots = newCountedArray<FrameSlot>(static_cast<uint64_t>(slotCount));
  if (!slots) return false;
  count = slotCount;
  for (int32_t i = 0; i < slotCount; ++i) {
    if (!slots[i].init(levels, width, height)) {
      destroy();
      return false;
    }
  }
  // Linked only once every slot has been made. With one slot, current and oldest coincide and
  // claimSlot finds nothing.
  for (int32_t i = 0; i < slotCount; ++i) {
    slots[i].prev = i > 0 ? &slots[i - 1] : nullptr;
    slots[i].next = i + 1 < slotCount ? &slots[i + 1] : nullptr;
  }
  current = &slots[0];
  oldest = &slots[slotCount - 1];
  return true;
}

// Reference counts are not consulted, so users must have let go of their slots first.
void FramePool::destroy() {
  deleteCountedArray(slots);
  slots = nullptr;
  count = 0;
  current = nullptr;
  oldest = nullptr;
}

// The slot stays in the list unmarked, so a second claim before publish could return it again;
// hence one copy at a time.
FrameSlot* FramePool::claimSlot() {
  for (FrameSlotBase* slot = oldest; slot && slot != current; slot = slot->prev)
    if (slot->refCount == 0) return static_cast<FrameSlot*>(slot);
  return nullptr;
}

void FramePool::publish(FrameSlot* slot) {
  if (!slot || slot == current) return;
  // oldest moves while slot->prev is still intact. Publishing 3 in the order 0, 1, 2, 3 makes 2
  // the oldest and gives 3, 0, 1, 2.
  if (slot == oldest) oldest = static_cast<FrameSlot*>(slot->prev);
  if (slot->prev) slot->prev->next = slot->next;
  if (slot->next) slot->next->prev = slot->prev;
  slot->prev = nullptr;
  slot->next = current;
  if (current) current->prev = slot;
  current = slot;
}

}  // namespace vizar
