#include "vizar/core/planar_image.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/image.h"

namespace vizar {

PlanarImage::PlanarImage(uint32_t width_, uint32_t height_, uint32_t planes_) {
  resize(width_, height_, planes_);
}

PlanarImage::~PlanarImage() {
  clear();
  std::vector<uint32_t>().swap(planeOffsets);
}

void PlanarImage::clear() {
  if (data) freeCountedBlock(data);
  data = nullptr;
  width = 0;
  height = 0;
  planes = 0;
  planeOffsets.clear();
}

bool PlanarImage::resize(uint32_t newWidth, uint32_t newHeight, uint32_t newPlanes) {
  uint64_t bytes = 0;
  // planes is stored signed; a count beyond that range cannot be a real one.
  if (newPlanes > 0x7FFFFFFFu || !imageByteCount(newWidth, newHeight, newPlanes, &bytes)) {
    clear();
    return false;
  }
  const uint64_t oldBytes = static_cast<uint64_t>(width) * height * static_cast<uint32_t>(planes);
  if (!(data && oldBytes == bytes)) {
    // A block that is large enough is kept, zero-filled as a new one would
    // be, so that frames of changing size stop allocating once the largest
    // has been seen.
    if (data && bytes != 0 && countedBlockCount(data) >= bytes) {
      std::memset(data, 0, static_cast<size_t>(bytes));
    } else {
      clear();
      if (bytes != 0) {
        data = allocZeroedArray<uint8_t>(bytes);
        if (!data) return false;
      }
    }
  }
  width = newWidth;
  height = newHeight;
  planes = static_cast<int32_t>(newPlanes);
  const uint32_t planeBytes = newWidth * newHeight;  // fits: bytes <= kMaxImageBytes
  planeOffsets.resize(newPlanes);
  for (uint32_t i = 0; i < newPlanes; ++i) planeOffsets[i] = i * planeBytes;
  return true;
}

}  // namespace vizar
