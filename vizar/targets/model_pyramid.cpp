/*
 * Builds an image pyramid by wrapping the caller's pixels as level 0 and resizing each further
 * level from the one above it. The level count rises only after a level is complete, so a build
 * that stops early still describes valid levels. The source pixels must outlive the pyramid.
 */
#include "vizar/targets/model_pyramid.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/resize.h"
#include "vizar/targets/image_records.h"

namespace vizar {

void ModelPyramid::release() {
  freeWholeImageArray(levels);
  levelCount = 0;
}

bool ModelPyramid::build(const uint8_t* data, int32_t width, int32_t height, int32_t count) {
  // A count below 1 returns before release, so existing levels stay. Later refusals come after
  // release and leave the pyramid empty or partly built.
  if (count < 1) return false;
  release();
  uint64_t bytes = 0;
  if (!grayByteCount(width, height, &bytes) || (!data && bytes != 0)) return false;
  // Zeroed so that slots not yet built hold null.
  levels = allocZeroedArray<Image*>(static_cast<uint64_t>(count));
  if (!levels) return false;
  levels[0] = newImageRecord();
  if (!levels[0]) return false;
  // The cast drops const because the record holds a writable pointer; build itself does not write
  // to these pixels.
  levels[0]->wrap(const_cast<uint8_t*>(data), static_cast<uint32_t>(width),
                  static_cast<uint32_t>(height), 1);
  levelCount = 1;
  for (int32_t k = 1; k < count; ++k) {
    // Shifting a 32-bit value by 32 or more is undefined, so the shift stops at 31. Sizes come
    // from the original: 80 x 60 at level 3 gives 10 x 7.
    const int32_t shift = k < 31 ? k : 31;
    const int32_t lw = width >> shift;
    const int32_t lh = height >> shift;
    Image*& level = levels[k];
    level = newImageRecord();
    if (!level || !level->create(static_cast<uint32_t>(lw), static_cast<uint32_t>(lh), 1)) {
      deleteImageRecord(level);
      return false;
    }
    const Image* above = levels[k - 1];
    if (!resizeGray(above->data, static_cast<int32_t>(above->width),
                    static_cast<int32_t>(above->height), level->data, lw, lh)) {
      deleteImageRecord(level);
      return false;
    }
    levelCount = k + 1;
  }
  return true;
}

bool ModelPyramid::buildFromImage(const Image* image, int32_t count) {
  // Channel counts of 0 and 1 both pass as gray.
  if (!image || image->channels > 1) return false;
  return build(image->data, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height),
               count);
}

bool ModelPyramid::serializedSize(uint64_t* size) const {
  if (levelCount == 0 || !levels) {
    *size = 12;
    return true;
  }
  const uint64_t n = static_cast<uint64_t>(levelCount);
  uint64_t total = 20 + 8 * n + 18 * n;
  for (int32_t k = 1; k < levelCount; ++k)
    if (levels[k]) total += levels[k]->byteCount();
  *size = total;
  return true;
}

}  // namespace vizar
