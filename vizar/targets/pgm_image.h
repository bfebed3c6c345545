// The demo's reader of binary PGM (P5) files: 8-bit grey, a user's file, so
// every size in it is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizar_demo {

// The largest picture read: 4096 pixels a side.
inline constexpr int32_t kMaxPgmSide = 4096;

enum class PgmStatus { Ok, CannotOpen, NotPgm, Malformed, Unsupported, TooLarge, Truncated };

struct GreyImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // rows packed
};

// Parses a whole P5 file held in memory; pixel values are scaled to 0..255
// when the file's maximum is below 255. Bytes after the pixels are ignored.
// On failure *out is left empty.
PgmStatus parsePgm(const uint8_t* data, size_t size, GreyImage* out);
// Reads and parses the named file, reading no more than the largest picture
// can need.
PgmStatus readPgmFile(const char* path, GreyImage* out);
// A sentence for the user.
const char* pgmStatusText(PgmStatus status);

}  // namespace vizar_demo
