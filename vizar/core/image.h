// The library's 8-bit pixel buffer. An Image either owns its pixels (a
// counted block from the allocator hooks) or borrows a caller's buffer.
//
// Image is a plain record without a destructor: records allocated raw through
// the hooks start with init(), and owners call release() before freeing them.
#pragma once

#include <cstdint>

namespace vizar {

// Largest pixel buffer an image or planar image allocates. Keeping byte counts
// within a signed 32-bit value lets every kernel index a whole image with i32.
inline constexpr uint64_t kMaxImageBytes = 0x7FFFFFFFu;

// width x height x channels in 64 bits; false when it exceeds kMaxImageBytes.
bool imageByteCount(uint64_t width, uint64_t height, uint64_t channels, uint64_t* bytes);

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;   // bytes per pixel
  uint8_t* data = nullptr;  // rows packed, stride width x channels
  uint8_t external = 0;   // 1: data is borrowed and never freed here

  // All fields 0, data null. Frees nothing: for records that hold no buffer
  // (or garbage, straight from an allocator).
  void init();

  // init(), then a zero-filled owned buffer of width x height x (channels'
  // low byte) bytes (none when that is 0), and the dimensions. Like init() it
  // treats the record as holding no buffer. False, image empty, when the
  // buffer cannot be allocated or is too large.
  bool create(uint32_t w, uint32_t h, int32_t c);

  // Makes the image an owned w x h x c buffer. A matching owned buffer is
  // kept with its pixels; a borrowed one is let go of (never freed); anything
  // else is replaced by a zero-filled buffer. False, image empty, on a failed
  // or oversized allocation.
  bool ensure(uint32_t w, uint32_t h, uint8_t c);

  // This image becomes an owned deep copy of src in a new buffer; a buffer it
  // owned before is freed after the copy, so src may be a view into it. False,
  // image empty, on a failed allocation.
  bool clone(const Image& src);

  // Borrows the caller's pixels (external 1); an owned buffer is freed first.
  void wrap(uint8_t* pixels, uint32_t w, uint32_t h, uint8_t c);

  // Frees an owned buffer and zeroes the dimensions; a borrowed image keeps
  // its pointer and dimensions.
  void release();
  void reset() { release(); }

  // Frees an owned buffer, then borrows pixels as wrap() does.
  bool attach(uint8_t* pixels, uint32_t w, uint32_t h, uint8_t c);

  // ensure() to src's dimensions, then copies its bytes; src may be a view
  // into this image's own buffer (a replaced buffer is freed after the copy).
  // Returns this image, or null (image empty) when the buffer cannot be
  // allocated.
  Image* assign(const Image& src);

  // width x height x channels; fits in 32 bits for every buffer we allocate.
  uint64_t byteCount() const {
    return static_cast<uint64_t>(width) * height * channels;
  }
};

}  // namespace vizar
