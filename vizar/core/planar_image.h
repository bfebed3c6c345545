// Several equally sized planes of one element type in one zero-filled block,
// with a table of plane start offsets counted in elements. Allocated as one
// object through the hooks (hookNew) and destroyed with hookDelete.
// PlanarImage holds 8-bit planes, FloatPlaneImage its float twin; the two
// differ only in the element and in the type of the plane count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizar {

template <typename Element, typename PlaneCount>
class BasicPlanarImage {
 public:
  // Allocates and zero-fills width x height x planes elements. When that
  // fails (or is too large) the image is left empty: data null, all sizes 0.
  BasicPlanarImage(uint32_t width, uint32_t height, uint32_t planes);
  virtual ~BasicPlanarImage();
  BasicPlanarImage(const BasicPlanarImage&) = delete;
  BasicPlanarImage& operator=(const BasicPlanarImage&) = delete;

  // Reshapes the image. A block whose element count already matches is kept
  // with its contents; otherwise the elements are zero-filled, in the old
  // block when it is large enough, else in a new one (blocks never shrink). False,
  // image empty, when the new block cannot be allocated or is too large.
  bool resize(uint32_t newWidth, uint32_t newHeight, uint32_t newPlanes);

  Element* plane(int32_t i) { return data + planeOffsets[static_cast<size_t>(i)]; }
  const Element* plane(int32_t i) const { return data + planeOffsets[static_cast<size_t>(i)]; }

  Element* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  PlaneCount planes = 0;
  std::vector<uint32_t> planeOffsets;

 private:
  void clear();
};

using PlanarImage = BasicPlanarImage<uint8_t, int32_t>;
using FloatPlaneImage = BasicPlanarImage<float, uint32_t>;

extern template class BasicPlanarImage<uint8_t, int32_t>;
extern template class BasicPlanarImage<float, uint32_t>;

}  // namespace vizar
