// Several equally sized 8-bit planes in one zero-filled block, with a table of
// plane start offsets. Allocated as one object through the hooks (hookNew)
// and destroyed with hookDelete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizar {

class PlanarImage {
 public:
  // Allocates and zero-fills width x height x planes bytes. When that fails
  // (or is too large) the image is left empty: data null, all sizes 0.
  PlanarImage(uint32_t width, uint32_t height, uint32_t planes);
  virtual ~PlanarImage();
  PlanarImage(const PlanarImage&) = delete;
  PlanarImage& operator=(const PlanarImage&) = delete;

  // Reshapes the image. A block whose byte count already matches is kept
  // with its contents; otherwise the pixels are zero-filled, in the old block
  // when it is large enough, else in a new one (blocks never shrink). False,
  // image empty, when the new block cannot be allocated or is too large.
  bool resize(uint32_t newWidth, uint32_t newHeight, uint32_t newPlanes);

  uint8_t* plane(int32_t i) { return data + planeOffsets[static_cast<size_t>(i)]; }
  const uint8_t* plane(int32_t i) const { return data + planeOffsets[static_cast<size_t>(i)]; }

  uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t planes = 0;
  std::vector<uint32_t> planeOffsets;

 private:
  void clear();
};

}  // namespace vizar
