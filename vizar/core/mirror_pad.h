// Mirror padding with the edge pixel repeated, shared by the 8-bit and float
// smoothers: with r = 2 the rows above the image are source rows 1 and 0,
// those below rows height - 1 and height - 2; columns alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vizar {

template <typename T>
bool padMirror(const T* src, int32_t width, int32_t height, int32_t r, T* dst) {
  if (r < 0 || width < r || height < r) return false;
  const size_t pw = static_cast<size_t>(width) + 2 * static_cast<size_t>(r);
  const size_t w = static_cast<size_t>(width);
  auto row = [&](int64_t y) { return dst + static_cast<size_t>(y) * pw + static_cast<size_t>(r); };
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(row(y + r), src + static_cast<size_t>(y) * w, w * sizeof(T));
  }
  for (int32_t k = 0; k < r; ++k) {
    std::memcpy(row(r - 1 - k), src + static_cast<size_t>(k) * w, w * sizeof(T));
    std::memcpy(row(static_cast<int64_t>(r) + height + k),
                src + static_cast<size_t>(height - 1 - k) * w, w * sizeof(T));
  }
  const int64_t ph = static_cast<int64_t>(height) + 2 * r;
  for (int64_t y = 0; y < ph; ++y) {
    T* p = dst + static_cast<size_t>(y) * pw;
    for (int32_t k = 0; k < r; ++k) {
      p[r - 1 - k] = p[r + k];
      p[static_cast<size_t>(r) + w + static_cast<size_t>(k)] =
          p[static_cast<size_t>(r) + w - 1 - static_cast<size_t>(k)];
    }
  }
  return true;
}

}  // namespace vizar
