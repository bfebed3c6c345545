/*
 * Turns a gray frame into a chain of blurred, successively halved images, reusing its storage
 * while the frame size and level count repeat. build gets the storage from allocate, blurs the
 * frame into level 0 and derives each further level from the finished one above. If storage or a
 * resize fails, release empties the pyramid, so the next call starts afresh.
 */
#include "vizar/targets/frame_pyramid.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/core/pyramid.h"
#include "vizar/core/resize.h"
#include "vizar/targets/image_records.h"

namespace vizar {

void FramePyramid::init() {
  levelCount = 0;
  baseWidth = 0;
  baseHeight = 0;
  levels = nullptr;
  scratch = nullptr;
}

// Also cleans up after a half-finished allocate, when levelCount is still 0; the array is
// therefore freed without passing a count.
void FramePyramid::release() {
  freeWholeImageArray(levels);
  if (scratch) freeCountedBlock(scratch);
  init();
}

bool FramePyramid::allocate(int32_t width, int32_t height, int32_t count) {
  if (levels && baseWidth == width && baseHeight == height && levelCount == count) return true;
  release();
  uint64_t bytes = 0;
  if (count < 1 || !grayByteCount(width, height, &bytes)) return false;
  levels = allocZeroedArray<Image*>(static_cast<uint64_t>(count));
  if (!levels) return false;
  // A level that cannot be made fails the whole pyramid: the size test above
  // would otherwise keep a pyramid with a hole in it for every later frame.
  uint32_t w = static_cast<uint32_t>(width);
  uint32_t h = static_cast<uint32_t>(height);
  // Sides truncate: 641 x 481 gives 320 x 240, then 160 x 120. Small frames can reach a side of 0,
  // which is why build checks data before using a level.
  for (int32_t k = 0; k < count; ++k) {
    levels[k] = newImageRecord();
    if (!levels[k] || !levels[k]->create(w, h, 1)) {
      release();
      return false;
    }
    w /= 2;
    h /= 2;
  }
  // Sized for level 0, the largest, so one scratch serves the blur of every level.
  scratch = allocZeroedArray<uint8_t>(bytes);
  if (!scratch) {
    release();
    return false;
  }
  // Recorded last, so the reuse test at the top matches only a complete pyramid.
  baseWidth = width;
  baseHeight = height;
  levelCount = count;
  return true;
}

namespace {

// Any kernel other than 7 is treated as 5; build has already refused the rest.
void blurInPlace(Image* image, uint8_t* scratch, int32_t kernel) {
  if (!image->data) return;
  const int32_t w = static_cast<int32_t>(image->width);
  const int32_t h = static_cast<int32_t>(image->height);
  if (kernel == 7)
    gaussianBlur7x7(image->data, image->data, scratch, w, h);
  else
    gaussianBlur5x5(image->data, image->data, scratch, w, h);
}

}  // namespace

bool FramePyramid::build(const uint8_t* source, int32_t width, int32_t height, int32_t count,
                         int32_t kernel) {
  if (kernel != 5 && kernel != 7) return false;
  if (!allocate(width, height, count)) return false;
  Image* base = levels[0];
  if (base->data) {
    // A null source matters only when level 0 has pixels to fill.
    if (!source) {
      release();
      return false;
    }
    if (kernel == 7)
      gaussianBlur7x7(source, base->data, scratch, width, height);
    else
      gaussianBlur5x5(source, base->data, scratch, width, height);
  }
  for (int32_t k = 1; k < levelCount; ++k) {
    const Image* above = levels[k - 1];
    Image* level = levels[k];
    const int32_t aw = static_cast<int32_t>(above->width);
    const int32_t ah = static_cast<int32_t>(above->height);
    if (level->data) {
      // An odd side has no exact half: 15 rows become 7, a ratio above 2, so the level is resized.
      // Even sides reduce by exactly 2.
      if ((aw & 1) || (ah & 1)) {
        if (!resizeGray(above->data, aw, ah, level->data, static_cast<int32_t>(level->width),
                        static_cast<int32_t>(level->height))) {
          release();
          return false;
        }
      } else {
        decimate(above->data, level->data, aw, ah, 1, 2);
      }
    }
    // Blurred before the next pass, which reads this level as its source.
    blurInPlace(level, scratch, kernel);
  }
  return true;
}

}  // namespace vizar
