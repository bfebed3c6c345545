// The demo's pictures from users' files: 8-bit grey, read from binary PGM
// (P5) or PNG files. A user's file is outside input: every size in it is
// checked before it is used, and every failure is a status with a sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizar_demo {

// The largest picture read: 4096 pixels a side, in a file of at most 64 MiB
// (a 4096 x 4096 picture needs 16 MiB as PGM; a PNG holding 16-bit colour
// may need more).
inline constexpr int32_t kMaxImageSide = 4096;
inline constexpr size_t kMaxImageFileBytes = size_t{64} << 20;

enum class ImageStatus { Ok, CannotOpen, UnknownFormat, Malformed, Unsupported, TooLarge, Truncated, NoMemory };

struct GreyImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // rows packed
};

// Parses a whole file held in memory as PGM or PNG, told apart by their
// first bytes. On failure *out is left empty.
ImageStatus parseImage(const uint8_t* data, size_t size, GreyImage* out);
// Reads and parses the named file; a file above maxFileBytes is TooLarge
// and is not read past that.
ImageStatus readImageFile(const char* path, GreyImage* out, size_t maxFileBytes = kMaxImageFileBytes);
// A sentence for the user, to follow the file's name.
const char* imageStatusText(ImageStatus status);

}  // namespace vizar_demo
