/*
 * Keeps the attribute values of one face at a time, as estimated by the mienbase library.
 * startAttributes records the frame layout and the shared work memory, which estimateAttributes
 * passes to the library on each call. The slots belong to the latest successful estimate, so a
 * caller must copy them out before estimating another face.
 */
#include "mien/attribute_module.h"

#include <algorithm>
#include <cstring>

#include "mien/face_input.h"
#include "mien/model_chunks.h"

namespace mien {

void resetAttributes(AttributeModule* module) {
  // Zero also means not started, which startAttributes requires. The shared pointer is dropped
  // without being freed.
  std::memset(static_cast<void*>(module), 0, sizeof(*module));
}

int64_t attributeSharedSize(int32_t width, int32_t height, int32_t pitch) {
  return mienbaseGetAttributeWorkSize(width, height, pitch, modelChunk(kAttributeChunk));
}

int32_t startAttributes(AttributeModule* module, uint8_t* shared, int32_t width, int32_t height,
                        int32_t pitch) {
  if (module->started) return -1;
  int32_t work = mienbaseGetAttributeWorkSize(width, height, pitch, modelChunk(kAttributeChunk));
  if (work < 0) return -1;
  for (float& s : module->slots) s = -1.0f;
  module->width = width;
  module->height = height;
  module->pitch = pitch;
  module->shared = shared;
  module->workSize = work;
  module->started = true;
  return 0;
}

void stopAttributes(AttributeModule* module) { resetAttributes(module); }

int32_t attributeSlot(int32_t id) {
  // Indexed by id, so entry 0 is only padding: id 2 goes to slot 6, id 4 to slot 1.
  constexpr int32_t kSlotOfId[9] = {-1, 0, 6, 5, 1, 3, 2, 4, 7};
  return (id >= 1 && id <= 8) ? kSlotOfId[id] : -1;
}

int32_t estimateAttributes(AttributeModule* module, const uint8_t* image, const FaceTrack& track) {
  FaceInput input;
  if (!module->started || !buildFaceInput(track.shape, module->width, module->height, &input)) {
    return -1;
  }
  AttributePair pairs[kAttributeCount];
  int32_t count = 0;
  if (mienbaseEstimateAttributes(image, module->width, module->height, module->pitch,
                                 modelChunk(kAttributeChunk), &input.face, input.points,
                                 kLandmarkCount, pairs, kAttributeCount, &count, module->shared,
                                 module->workSize) != 0) {
    // The slots are still untouched here, so a failed call leaves the previous estimate in place.
    return -1;
  }
  // Slots no pair names keep this face's own values, never another face's.
  std::copy(track.attributes, track.attributes + kAttributeCount, module->slots);
  // Keeps the loop inside pairs: a reported count of 1000 is read as 8.
  count = std::clamp(count, 0, kAttributeCount);
  for (int32_t k = 0; k < count; ++k) {
    int32_t slot = attributeSlot(pairs[k].id);
    if (slot >= 0) module->slots[slot] = pairs[k].value;
  }
  return 0;
}

}  // namespace mien
