// The pyramid of a target's model image: level 0 borrows the model pixels
// (never freed here), level k is an owned resized copy of
// (width / 2^k) x (height / 2^k).
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

struct ModelPyramid {
  ModelPyramid() = default;
  ModelPyramid(const ModelPyramid&) = delete;
  ModelPyramid& operator=(const ModelPyramid&) = delete;
  ~ModelPyramid() { release(); }

  // Frees every level record (level 0's pixels stay with their owner) and
  // the array; levelCount 0.
  void release();
  void reset() { release(); }

  // Replaces the levels by `levels` levels over data (width x height bytes).
  // False when levels < 1, a size is negative or too large, data is null for
  // a non-empty image, or an allocation or a resize fails; levelCount then
  // counts only the levels that were built, so release frees exactly those.
  bool build(const uint8_t* data, int32_t width, int32_t height, int32_t levels);
  bool buildFromImage(const Image* image, int32_t levels);

  // Bytes a model-size report counts for the pyramid: 12 when empty, else
  // 20 + 26 n plus the pixels of levels 1 .. n-1 (level 0's belong to the
  // model image). Always true.
  bool serializedSize(uint64_t* size) const;

  int32_t levelCount = 0;
  Image** levels = nullptr;
};

}  // namespace vizar
