/*
 * Loads a user's picture file into packed 8-bit grey pixels. readImageFile gathers the bytes under
 * a size limit and hands them to parseImage, which picks the PGM or PNG parser by the first byte.
 * Both clear *out on entry, so a picture left from an earlier call does not outlive a failure.
 */
#include "vizar/targets/demo_image.h"

#include <cstdio>

#include "vizar/targets/pgm_image.h"
#include "vizar/targets/png_image.h"

namespace vizar_demo {

ImageStatus parseImage(const uint8_t* data, size_t size, GreyImage* out) {
  *out = GreyImage{};
  if (!data || size == 0) return ImageStatus::UnknownFormat;
  if (data[0] == 'P') return parsePgm(data, size, out);
  return parsePng(data, size, out);
}

ImageStatus readImageFile(const char* path, GreyImage* out, size_t maxFileBytes) {
  *out = GreyImage{};
  if (!path) return ImageStatus::CannotOpen;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return ImageStatus::CannotOpen;
  // One chunk past the limit tells an oversized file apart.
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n = 0;
  bool tooLarge = false;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    // Only chunks that fit are appended, so bytes.size() stays within maxFileBytes and the
    // subtraction cannot wrap. With a limit of 100000 and 65536 bytes held, a second chunk of
    // 34465 is one too many.
    if (n > maxFileBytes - bytes.size()) {
      tooLarge = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // A zero from fread means either the end or an error; only ferror tells them apart, and it must
  // be asked before fclose.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return ImageStatus::CannotOpen;
  if (tooLarge) {
    // A broken header says more than "too large": report it first.
    const ImageStatus s = parseImage(bytes.data(), bytes.size(), out);
    *out = GreyImage{};
    // The chunk that broke the limit was dropped, so Truncated is expected here.
    return s == ImageStatus::Ok || s == ImageStatus::Truncated ? ImageStatus::TooLarge : s;
  }
  return parseImage(bytes.data(), bytes.size(), out);
}

const char* imageStatusText(ImageStatus status) {
  switch (status) {
    case ImageStatus::Ok: return "read";
    case ImageStatus::CannotOpen: return "cannot be opened or read";
    case ImageStatus::UnknownFormat: return "is neither a binary PGM (P5) nor a PNG file";
    case ImageStatus::Malformed: return "is malformed: its header or data break the format's rules";
    case ImageStatus::Unsupported: return "has a sample layout the demo does not read (PGM files need 8-bit samples)";
    case ImageStatus::TooLarge:
      return "is too large: pictures of up to 4096 x 4096 pixels, in files of up to 64 MiB, are read";
    case ImageStatus::Truncated: return "is truncated: it ends before its last pixel";
    case ImageStatus::NoMemory: return "cannot be decoded: out of memory";
  }
  return "cannot be read";
}

}  // namespace vizar_demo
