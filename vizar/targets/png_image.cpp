#include "vizar/targets/png_image.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace vizar_demo {

namespace {

constexpr uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
// Signature, IHDR length and type, width and height.
constexpr size_t kSizeFieldsEnd = 24;
// Text and other side chunks are of no use here: cap what libpng keeps of them.
constexpr png_alloc_size_t kMaxChunkBytes = 1u << 20;
constexpr png_uint_32 kMaxSideChunks = 64;
// No block libpng needs for a picture within the size limit comes near this
// (a row of 4096 samples of 8 bytes is 32 KiB, a kept chunk at most 1 MiB);
// some chunk readers ask for the length a file claims before reading it, so
// a bigger request is a broken file, never one to grant.
constexpr png_alloc_size_t kMaxBlockBytes = 4u << 20;

std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> allocationsUntilFailure{0};
std::atomic<uint64_t> largestBlock{0};

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// What libpng's callbacks see of one parse.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  bool ranOut = false;
  bool outOfMemory = false;
};

png_voidp countedAlloc(png_structp png, png_alloc_size_t size) {
  // Refused without counting as out of memory: libpng skips such a side
  // chunk or fails the parse, and the file is reported for what it is.
  if (size > kMaxBlockBytes) return nullptr;
  const bool fail = allocationsUntilFailure.load(std::memory_order_relaxed) > 0 &&
                    allocationsUntilFailure.fetch_sub(1, std::memory_order_relaxed) == 1;
  void* block = fail ? nullptr : std::malloc(size);
  if (block) {
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    uint64_t largest = largestBlock.load(std::memory_order_relaxed);
    while (size > largest && !largestBlock.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
    }
  } else if (Input* in = static_cast<Input*>(png_get_mem_ptr(png))) {
    in->outOfMemory = true;
  }
  return block;
}

void countedFree(png_structp, png_voidp block) {
  if (!block) return;
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

// These run inside libpng and leave by longjmp: nothing in their frames
// needs destroying.
void readBytes(png_structp png, png_bytep out, png_size_t count) {
  Input* in = static_cast<Input*>(png_get_io_ptr(png));
  if (count > in->size - in->position) {
    in->ranOut = true;
    png_error(png, "truncated");
  }
  std::memcpy(out, in->data + in->position, count);
  in->position += count;
}

[[noreturn]] void raiseError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

// The libpng calls, with the conversions to 8-bit grey. An error anywhere
// in them longjmps back to the setjmp and this returns false; the frame
// holds nothing that needs destroying, and everything it fills lives with
// the caller.
bool decode(png_structp png, png_infop info, png_bytepp rows, uint32_t width, ImageStatus* status) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_cache_max(png, kMaxSideChunks);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_read_info(png, info);
  const png_byte colour = png_get_color_type(png, info);
  png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  if ((colour & PNG_COLOR_MASK_COLOR) != 0) png_set_rgb_to_gray_fixed(png, PNG_ERROR_ACTION_NONE, -1, -1);
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The conversions above leave one byte a pixel; anything else is a layout
  // they do not cover, refused before a row is written.
  if (png_get_channels(png, info) != 1 || png_get_bit_depth(png, info) != 8 ||
      png_get_rowbytes(png, info) != width) {
    *status = ImageStatus::Unsupported;
    return false;
  }
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  *status = ImageStatus::Ok;
  return true;
}

}  // namespace

ImageStatus parsePng(const uint8_t* data, size_t size, GreyImage* out) {
  *out = GreyImage{};
  if (!data || size == 0 || std::memcmp(data, kSignature, std::min(size, sizeof kSignature)) != 0) {
    return ImageStatus::UnknownFormat;
  }
  if (size < kSizeFieldsEnd) return ImageStatus::Truncated;
  // The first chunk is IHDR, 13 bytes, beginning with width and height.
  if (bigEndian32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return ImageStatus::Malformed;
  const uint32_t width = bigEndian32(data + 16), height = bigEndian32(data + 20);
  if (width == 0 || height == 0) return ImageStatus::Malformed;
  if (width > uint32_t{kMaxImageSide} || height > uint32_t{kMaxImageSide}) return ImageStatus::TooLarge;

  // Everything the decoding fills is made here, before libpng runs.
  GreyImage image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.pixels.resize(size_t{width} * height);
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = &image.pixels[size_t{y} * width];
  Input in{data, size};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, raiseError, ignoreWarning, &in,
                                             countedAlloc, countedFree);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  ImageStatus status = ImageStatus::NoMemory;
  if (info) {
    status = ImageStatus::Malformed;
    png_set_read_fn(png, &in, readBytes);
    decode(png, info, rows.data(), width, &status);
  }
  if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (status == ImageStatus::Ok) {
    *out = std::move(image);
    return status;
  }
  if (in.ranOut) return ImageStatus::Truncated;
  if (in.outOfMemory) return ImageStatus::NoMemory;
  return status;
}

int64_t pngReaderLiveBlocks() { return liveBlocks.load(std::memory_order_relaxed); }

uint64_t takePngReaderLargestBlock() { return largestBlock.exchange(0, std::memory_order_relaxed); }

void failPngReaderAllocation(int64_t nth) { allocationsUntilFailure.store(nth, std::memory_order_relaxed); }

}  // namespace vizar_demo
