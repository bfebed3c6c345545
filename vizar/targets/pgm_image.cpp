#include "vizar/targets/pgm_image.h"

namespace vizar_demo {

namespace {

// The header's longest legal form is short; comments can make it longer, so
// allow a generous amount before the pixels.
constexpr size_t kMaxHeaderBytes = 4096;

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
  ImageStatus number(int64_t limit, int64_t* out) {
    skipSpace();
    if (pos_ >= size_) return ImageStatus::Truncated;
    if (data_[pos_] < '0' || data_[pos_] > '9') return ImageStatus::Malformed;
    int64_t value = 0;
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
      value = value * 10 + (data_[pos_] - '0');
      if (value > limit) return ImageStatus::TooLarge;
      ++pos_;
    }
    if (pos_ >= size_) return ImageStatus::Truncated;
    if (!isSpace(data_[pos_])) return ImageStatus::Malformed;
    *out = value;
    return ImageStatus::Ok;
  }

  size_t pos() const { return pos_; }
  void advance() { ++pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

ImageStatus parsePgm(const uint8_t* data, size_t size, GreyImage* out) {
  *out = GreyImage{};
  if (!data || size < 2 || data[0] != 'P' || data[1] != '5') return ImageStatus::UnknownFormat;
  HeaderCursor cursor(data + 2, size - 2);
  if (size == 2) return ImageStatus::Truncated;
  if (!isSpace(data[2])) return ImageStatus::UnknownFormat;
  int64_t width = 0, height = 0, maxValue = 0;
  if (ImageStatus s = cursor.number(kMaxImageSide, &width); s != ImageStatus::Ok) return s;
  if (ImageStatus s = cursor.number(kMaxImageSide, &height); s != ImageStatus::Ok) return s;
  // Two-byte samples are a format we do not read; say so rather than "too large".
  if (ImageStatus s = cursor.number(65535, &maxValue); s != ImageStatus::Ok) {
    return s == ImageStatus::TooLarge ? ImageStatus::Malformed : s;
  }
  if (width < 1 || height < 1 || maxValue < 1) return ImageStatus::Malformed;
  if (maxValue > 255) return ImageStatus::Unsupported;
  cursor.advance();  // the single whitespace byte before the pixels
  const size_t start = 2 + cursor.pos();
  if (start > kMaxHeaderBytes) return ImageStatus::Malformed;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (size - start < count) return ImageStatus::Truncated;
  GreyImage image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.pixels.assign(data + start, data + start + count);
  if (maxValue < 255) {
    for (uint8_t& p : image.pixels) {
      if (p > maxValue) return ImageStatus::Malformed;
      p = static_cast<uint8_t>((p * 255 + maxValue / 2) / maxValue);
    }
  }
  *out = std::move(image);
  return ImageStatus::Ok;
}

}  // namespace vizar_demo
