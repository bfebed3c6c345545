#include "vizar/core/image.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

bool imageByteCount(uint64_t width, uint64_t height, uint64_t channels, uint64_t* bytes) {
  uint64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n)) return false;
  if (__builtin_mul_overflow(n, channels, &n)) return false;
  if (n > kMaxImageBytes) return false;
  *bytes = n;
  return true;
}

namespace {

// Allocates a zero-filled owned buffer for w x h x c and stores the
// dimensions; the record must hold no buffer. On failure it stays empty.
bool allocateOwned(Image* image, uint32_t w, uint32_t h, uint8_t c) {
  uint64_t bytes = 0;
  if (!imageByteCount(w, h, c, &bytes)) return false;
  if (bytes != 0) {
    uint8_t* block = allocZeroedArray<uint8_t>(bytes);
    if (!block) return false;
    image->data = block;
  }
  image->width = w;
  image->height = h;
  image->channels = c;
  return true;
}

// Drops whatever buffer the record refers to: an owned one is freed, a
// borrowed one only forgotten.
void dropBuffer(Image* image) {
  if (!image->external && image->data) freeCountedBlock(image->data);
  image->init();
}

// Makes image an owned copy of src in a new buffer, filled before the old
// buffer is dropped: src may be a view into image's own pixels. On failure the
// image is empty.
bool copyIntoNewBuffer(Image* image, const Image& src) {
  Image fresh;
  fresh.init();
  if (!allocateOwned(&fresh, src.width, src.height, src.channels)) {
    dropBuffer(image);
    return false;
  }
  if (fresh.data && src.data) std::memcpy(fresh.data, src.data, fresh.byteCount());
  dropBuffer(image);
  *image = fresh;
  return true;
}

}  // namespace

void Image::init() {
  width = 0;
  height = 0;
  channels = 0;
  data = nullptr;
  external = 0;
}

bool Image::create(uint32_t w, uint32_t h, int32_t c) {
  init();
  return allocateOwned(this, w, h, static_cast<uint8_t>(c));
}

bool Image::ensure(uint32_t w, uint32_t h, uint8_t c) {
  if (!external && data && width == w && height == h && channels == c) return true;
  dropBuffer(this);
  return allocateOwned(this, w, h, c);
}

bool Image::clone(const Image& src) {
  if (&src == this) return true;
  return copyIntoNewBuffer(this, src);
}

void Image::wrap(uint8_t* pixels, uint32_t w, uint32_t h, uint8_t c) {
  dropBuffer(this);
  width = w;
  height = h;
  channels = c;
  data = pixels;
  external = 1;
}

void Image::release() {
  if (external) return;
  dropBuffer(this);
}

bool Image::attach(uint8_t* pixels, uint32_t w, uint32_t h, uint8_t c) {
  wrap(pixels, w, h, c);
  return true;
}

Image* Image::assign(const Image& src) {
  if (&src == this) return this;
  if (!external && data && width == src.width && height == src.height &&
      channels == src.channels) {
    // The buffer is kept; memmove, since src may be a view into it.
    if (src.data) std::memmove(data, src.data, byteCount());
    return this;
  }
  return copyIntoNewBuffer(this, src) ? this : nullptr;
}

}  // namespace vizar
