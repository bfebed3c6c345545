/*
 * Turns one grey frame into a chain of halved images in two passes. The first settles the record
 * and size of each level and notes failures; the second averages from fine to coarse, since each
 * level reads the one above it. Pixels are therefore computed only once the whole chain has
 * storage.
 */
#include "vizar/targets/pyramid_levels.h"

#include <cmath>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/pyramid.h"
#include "vizar/targets/image_records.h"

namespace vizar {

bool buildPyramidLevels(Image*** array, const uint8_t* data, int32_t width, int32_t height,
                        int32_t levels) {
  uint64_t bytes = 0;
  if (!array || levels < 1 || !grayByteCount(width, height, &bytes)) return false;
  if (!data && bytes != 0) return false;
  if (!*array) {
    *array = allocZeroedArray<Image*>(static_cast<uint64_t>(levels));
    if (!*array) return false;
  }
  // A smaller array than the count asked for would be indexed past its end.
  if (countedBlockCount(*array) < static_cast<uint64_t>(levels)) return false;
  Image** level = *array;

  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(height);
  if (!level[0]) level[0] = newImageRecord();
  if (!level[0]) return false;
  Image* base = level[0];
  // Wrapping again is needed only when the buffer or its size changed.
  if (!(base->external && base->data == data && base->width == w && base->height == h &&
        base->channels == 1))
    base->wrap(const_cast<uint8_t*>(data), w, h, 1);

  bool complete = true;
  for (int32_t k = 1; k < levels; ++k) {
    // The cap avoids an undefined shift by 32 or more; sizes are below 2^31, so 31 already gives
    // 0. A width of 641 gives 320, 160, 80.
    const uint32_t lw = w >> (k < 32 ? k : 31);
    const uint32_t lh = h >> (k < 32 ? k : 31);
    Image*& image = level[k];
    if (!image) {
      image = newImageRecord();
      if (!image || !image->create(lw, lh, 1)) {
        deleteImageRecord(image);
        complete = false;
        continue;
      }
    } else if (image->width != lw || image->height != lh || image->channels != 1 ||
               image->external || (!image->data && static_cast<uint64_t>(lw) * lh != 0)) {
      if (!image->ensure(lw, lh, 1)) complete = false;
    }
  }
  if (!complete) return false;

  for (int32_t k = 1; k < levels; ++k) {
    const Image* above = level[k - 1];
    // A side below 2 holds no 2 x 2 block, and the next level is then empty: 5 x 3 gives 2 x 1,
    // then 1 x 0.
    if (above->width >= 2 && above->height >= 2)
      downsample2x2(above->data, level[k]->data, static_cast<int32_t>(above->width),
                    static_cast<int32_t>(above->height), 1);
  }
  return true;
}

void freePyramidLevels(Image*** array, int32_t levels) {
  if (!array || !*array) return;
  freeImageArray(*array, levels > 0 ? static_cast<uint64_t>(levels) : 0);
}

float scaleBetweenLevels(int32_t from, int32_t to, float value) {
  if (to == from) return value;
  // Multiplies by 2^(from - to): 80 from level 0 to level 3 is 80 / 8 = 10.
  return std::ldexp(value, from - to);
}

}  // namespace vizar
