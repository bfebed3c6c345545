// The float twin of PlanarImage: equally sized f32 planes in one zero-filled
// block with a table of plane start offsets (counted in floats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizar {

class FloatPlaneImage {
 public:
  // A block of width x height x planes floats; empty (data null, sizes 0)
  // when it cannot be allocated.
  FloatPlaneImage(uint32_t width, uint32_t height, uint32_t planes);
  virtual ~FloatPlaneImage();
  FloatPlaneImage(const FloatPlaneImage&) = delete;
  FloatPlaneImage& operator=(const FloatPlaneImage&) = delete;

  // Keeps the block when the float count is unchanged, otherwise replaces it
  // by a zero-filled one. False, image empty, when that fails.
  bool resize(uint32_t newWidth, uint32_t newHeight, uint32_t newPlanes);

  float* plane(int32_t i) { return data + planeOffsets[static_cast<size_t>(i)]; }
  const float* plane(int32_t i) const { return data + planeOffsets[static_cast<size_t>(i)]; }

  float* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planes = 0;
  std::vector<uint32_t> planeOffsets;

 private:
  void clear();
};

}  // namespace vizar
