#include "vizar/core/planar_image.h"

#include <cstring>
#include <type_traits>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/image.h"

namespace vizar {

template <typename Element, typename PlaneCount>
BasicPlanarImage<Element, PlaneCount>::BasicPlanarImage(uint32_t width_, uint32_t height_,
                                                        uint32_t planes_) {
  resize(width_, height_, planes_);
}

template <typename Element, typename PlaneCount>
BasicPlanarImage<Element, PlaneCount>::~BasicPlanarImage() {
  clear();
  std::vector<uint32_t>().swap(planeOffsets);
}

template <typename Element, typename PlaneCount>
void BasicPlanarImage<Element, PlaneCount>::clear() {
  if (data) freeCountedBlock(data);
  data = nullptr;
  width = 0;
  height = 0;
  planes = 0;
  planeOffsets.clear();
}

template <typename Element, typename PlaneCount>
bool BasicPlanarImage<Element, PlaneCount>::resize(uint32_t newWidth, uint32_t newHeight,
                                                   uint32_t newPlanes) {
  // A signed plane count beyond its range cannot be a real one. The element
  // count has the byte images' limit, so every plane offset fits in 32 bits.
  bool countFits = true;
  if constexpr (std::is_signed_v<PlaneCount>) countFits = newPlanes <= 0x7FFFFFFFu;
  uint64_t count = 0;
  if (!countFits || !imageByteCount(newWidth, newHeight, newPlanes, &count)) {
    clear();
    return false;
  }
  const uint64_t oldCount = static_cast<uint64_t>(width) * height * static_cast<uint32_t>(planes);
  if (!(data && oldCount == count)) {
    // A block that is large enough is kept, zero-filled as a new one would
    // be, so that frames of changing size stop allocating once the largest
    // has been seen.
    if (data && count != 0 && countedBlockCount(data) >= count) {
      std::memset(data, 0, static_cast<size_t>(count) * sizeof(Element));
    } else {
      clear();
      if (count != 0) {
        data = allocZeroedArray<Element>(count);
        if (!data) return false;
      }
    }
  }
  width = newWidth;
  height = newHeight;
  planes = static_cast<PlaneCount>(newPlanes);
  const uint32_t planeElements = newWidth * newHeight;  // fits: count <= kMaxImageBytes
  planeOffsets.resize(newPlanes);
  for (uint32_t i = 0; i < newPlanes; ++i) planeOffsets[i] = i * planeElements;
  return true;
}

template class BasicPlanarImage<uint8_t, int32_t>;
template class BasicPlanarImage<float, uint32_t>;

}  // namespace vizar
