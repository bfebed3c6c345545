// Plain level arrays over a frame buffer: level 0 borrows the buffer, level
// k is the 2 x 2 mean of level k - 1, (width / 2^k) x (height / 2^k). The
// array keeps no count; its owner passes the same level count on every call.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

// Builds or refreshes *array over data (width x height bytes, stride width)
// with `levels` levels; called once per frame, so it keeps the level-0 record
// and every coarser image whose size repeats, and allocates nothing then.
// The level pixels are recomputed on every call. False when levels < 1, a
// size is negative or too large, data is null for a non-empty frame, or an
// allocation fails; a level that could not be made stays null and no level
// below it is computed.
bool buildPyramidLevels(Image*** array, const uint8_t* data, int32_t width, int32_t height,
                        int32_t levels);

// Frees the first `levels` level images and the array; *array becomes null.
// Nothing when it is null already.
void freePyramidLevels(Image*** array, int32_t levels);

// A coordinate in level `from` pixels expressed in level `to` pixels.
float scaleBetweenLevels(int32_t from, int32_t to, float value);

}  // namespace vizar
