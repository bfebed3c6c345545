// The demo's reader of binary PGM (P5) files: 8-bit grey, a user's file, so
// every size in it is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vizar/targets/demo_image.h"

namespace vizar_demo {

// Parses a whole P5 file held in memory; pixel values are scaled to 0..255
// when the file's maximum is below 255. Bytes after the pixels are ignored.
// Anything but a P5 file is UnknownFormat; 16-bit samples are Unsupported.
// On failure *out is left empty.
ImageStatus parsePgm(const uint8_t* data, size_t size, GreyImage* out);

}  // namespace vizar_demo
