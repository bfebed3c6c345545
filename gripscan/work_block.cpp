#include "gripscan/work_block.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace gripscan {

namespace {

// "GSCN": written last by init, so a block that init never finished is
// refused.
constexpr uint32_t kInitMark = 0x4E435347u;
// The mark sits in the tracker object's 4 bytes of tail padding; the list
// header follows the 400-byte object.
constexpr size_t kMarkOffset = 396;
constexpr size_t kListPointerOffset = 384;

}  // namespace

uint32_t workMemorySize(int32_t maxHands) {
  const int64_t bytes = GripscanTracker::blockBytes(maxHands, kExportedPointsPerHand);
  return bytes > static_cast<int64_t>(UINT32_MAX) ? 0u : static_cast<uint32_t>(bytes);
}

GripscanTracker* buildTracker(void* work, int32_t width, int32_t height, int32_t pitch, int32_t maxHands,
                              const HandInitOptions& options) {
  uint8_t* block = static_cast<uint8_t*>(work);
  std::memset(block + kMarkOffset, 0, sizeof kInitMark);
  HandInitOptions chosen = options;
  if (chosen.pointsPerHand <= 0) chosen = HandInitOptions{};
  GripscanTracker* tracker = new (work) GripscanTracker();
  tracker->setInitParams(chosen);
  if (!tracker->setup(maxHands, width, height, pitch, block + GripscanTracker::kObjectBytes)) return nullptr;
  tracker->initMark = kInitMark;
  return tracker;
}

GripscanTracker* trackerInBlock(void* block) {
  if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 8 != 0) return nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  uint32_t mark;
  std::memcpy(&mark, bytes + kMarkOffset, sizeof mark);
  if (mark != kInitMark) return nullptr;
  // A block moved or copied by the caller no longer points at its own list.
  const void* list;
  std::memcpy(&list, bytes + kListPointerOffset, sizeof list);
  if (list != bytes + GripscanTracker::kObjectBytes) return nullptr;
  return std::launder(static_cast<GripscanTracker*>(block));
}

}  // namespace gripscan
