#include "vizar/targets/pgm_image.h"

#include <cstdio>

namespace vizar_demo {

namespace {

// The header's longest legal form is short; comments can make it longer, so
// allow a generous amount before the pixels.
constexpr size_t kMaxHeaderBytes = 4096;
constexpr size_t kMaxFileBytes = kMaxHeaderBytes + size_t{kMaxPgmSide} * kMaxPgmSide;

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class HeaderCursor {
 public:
  HeaderCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Skips whitespace and comments (from '#' to the end of the line).
  void skipSpace() {
    while (pos_ < size_) {
      if (isSpace(data_[pos_])) {
        ++pos_;
      } else if (data_[pos_] == '#') {
        while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  // A decimal number up to limit; anything larger is TooLarge.
  PgmStatus number(int64_t limit, int64_t* out) {
    skipSpace();
    if (pos_ >= size_) return PgmStatus::Truncated;
    if (data_[pos_] < '0' || data_[pos_] > '9') return PgmStatus::Malformed;
    int64_t value = 0;
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
      value = value * 10 + (data_[pos_] - '0');
      if (value > limit) return PgmStatus::TooLarge;
      ++pos_;
    }
    if (pos_ >= size_) return PgmStatus::Truncated;
    if (!isSpace(data_[pos_])) return PgmStatus::Malformed;
    *out = value;
    return PgmStatus::Ok;
  }

  size_t pos() const { return pos_; }
  void advance() { ++pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

PgmStatus parsePgm(const uint8_t* data, size_t size, GreyImage* out) {
  *out = GreyImage{};
  if (!data || size < 2 || data[0] != 'P' || data[1] != '5') return PgmStatus::NotPgm;
  HeaderCursor cursor(data + 2, size - 2);
  if (size == 2) return PgmStatus::Truncated;
  if (!isSpace(data[2])) return PgmStatus::NotPgm;
  int64_t width = 0, height = 0, maxValue = 0;
  if (PgmStatus s = cursor.number(kMaxPgmSide, &width); s != PgmStatus::Ok) return s;
  if (PgmStatus s = cursor.number(kMaxPgmSide, &height); s != PgmStatus::Ok) return s;
  // Two-byte samples are a format we do not read; say so rather than "too large".
  if (PgmStatus s = cursor.number(65535, &maxValue); s != PgmStatus::Ok) {
    return s == PgmStatus::TooLarge ? PgmStatus::Malformed : s;
  }
  if (width < 1 || height < 1 || maxValue < 1) return PgmStatus::Malformed;
  if (maxValue > 255) return PgmStatus::Unsupported;
  cursor.advance();  // the single whitespace byte before the pixels
  const size_t start = 2 + cursor.pos();
  if (start > kMaxHeaderBytes) return PgmStatus::Malformed;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (size - start < count) return PgmStatus::Truncated;
  GreyImage image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.pixels.assign(data + start, data + start + count);
  if (maxValue < 255) {
    for (uint8_t& p : image.pixels) {
      if (p > maxValue) return PgmStatus::Malformed;
      p = static_cast<uint8_t>((p * 255 + maxValue / 2) / maxValue);
    }
  }
  *out = std::move(image);
  return PgmStatus::Ok;
}

PgmStatus readPgmFile(const char* path, GreyImage* out) {
  *out = GreyImage{};
  if (!path) return PgmStatus::CannotOpen;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return PgmStatus::CannotOpen;
  // One byte past the most a legal file needs tells an oversized file apart.
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n = 0;
  bool tooLarge = false;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (bytes.size() + n > kMaxFileBytes) {
      tooLarge = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return PgmStatus::CannotOpen;
  if (tooLarge) {
    // A legal header may still say the picture is too large: report that first.
    const PgmStatus s = parsePgm(bytes.data(), bytes.size(), out);
    *out = GreyImage{};
    return s == PgmStatus::Ok || s == PgmStatus::Truncated ? PgmStatus::TooLarge : s;
  }
  return parsePgm(bytes.data(), bytes.size(), out);
}

const char* pgmStatusText(PgmStatus status) {
  switch (status) {
    case PgmStatus::Ok: return "read";
    case PgmStatus::CannotOpen: return "cannot be opened or read";
    case PgmStatus::NotPgm: return "is not a binary PGM (P5) file";
    case PgmStatus::Malformed: return "has a malformed PGM header or a pixel above its maximum value";
    case PgmStatus::Unsupported: return "has 16-bit samples; only 8-bit PGM files are read";
    case PgmStatus::TooLarge: return "is larger than 4096 x 4096 pixels";
    case PgmStatus::Truncated: return "is truncated: it ends before its last pixel";
  }
  return "cannot be read";
}

}  // namespace vizar_demo
