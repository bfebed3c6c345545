// The blurred pyramid the fern classifier samples: level 0 is the frame
// blurred with a 5- or 7-tap Gaussian, each coarser level halves the one
// above it (resized when a side is odd, decimated otherwise) and is blurred
// again. It owns its level images and the blur scratch.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

struct FramePyramid {
  FramePyramid() = default;
  FramePyramid(const FramePyramid&) = delete;
  FramePyramid& operator=(const FramePyramid&) = delete;
  ~FramePyramid() { release(); }

  // All fields zero; frees nothing.
  void init();

  // Frees every level image, the array and the scratch; the sizes become 0.
  void release();
  void reset() { release(); }

  // Images for `levels` levels of width x height (each level halving the one
  // above, truncating) and a width x height scratch. Keeps everything when
  // the sizes and the count repeat. False when levels < 1, a size is negative
  // or too large, or any allocation fails; the pyramid is then empty.
  bool allocate(int32_t width, int32_t height, int32_t levels);

  // Builds the pyramid over source (width x height bytes, stride width).
  // kernel is 5 or 7; any other value returns false and changes nothing.
  // False, pyramid empty, when allocate fails or a resize cannot get its
  // scratch.
  bool build(const uint8_t* source, int32_t width, int32_t height, int32_t levels, int32_t kernel);

  int32_t levelCount = 0;
  int32_t baseWidth = 0;
  int32_t baseHeight = 0;
  Image** levels = nullptr;
  uint8_t* scratch = nullptr;
};

}  // namespace vizar
