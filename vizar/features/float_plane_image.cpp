#include "vizar/features/float_plane_image.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/image.h"

namespace vizar {

FloatPlaneImage::FloatPlaneImage(uint32_t width_, uint32_t height_, uint32_t planes_) {
  resize(width_, height_, planes_);
}

FloatPlaneImage::~FloatPlaneImage() {
  clear();
  std::vector<uint32_t>().swap(planeOffsets);
}

void FloatPlaneImage::clear() {
  freeCountedBlock(data);
  data = nullptr;
  width = 0;
  height = 0;
  planes = 0;
  planeOffsets.clear();
}

bool FloatPlaneImage::resize(uint32_t newWidth, uint32_t newHeight, uint32_t newPlanes) {
  uint64_t count = 0;
  // The same size limit as the byte images, counted in floats so that every
  // plane index fits in 32 bits.
  if (!imageByteCount(newWidth, newHeight, newPlanes, &count)) {
    clear();
    return false;
  }
  const uint64_t oldCount = static_cast<uint64_t>(width) * height * planes;
  if (!(data && oldCount == count)) {
    // A block that is large enough is kept, zero-filled as a new one would
    // be, so that frames of changing size stop allocating once the largest
    // has been seen.
    if (data && count != 0 && countedBlockCount(data) >= count) {
      std::memset(data, 0, static_cast<size_t>(count) * sizeof(float));
    } else {
      clear();
      if (count != 0) {
        data = allocZeroedArray<float>(count);
        if (!data) return false;
      }
    }
  }
  width = newWidth;
  height = newHeight;
  planes = newPlanes;
  const uint32_t planeFloats = newWidth * newHeight;
  planeOffsets.resize(newPlanes);
  for (uint32_t i = 0; i < newPlanes; ++i) planeOffsets[i] = i * planeFloats;
  return true;
}

}  // namespace vizar
