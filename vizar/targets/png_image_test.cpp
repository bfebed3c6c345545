#include "vizar/targets/png_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crt_random.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/demo_png.h"

namespace vizar_demo {
namespace {

using Bytes = std::vector<uint8_t>;

// CRC-32 of PNG chunks (reflected, polynomial 0xEDB88320), bit by bit.
uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

uint32_t load32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
void store32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// The offset of the first chunk of that type (its length field); 0 if none.
size_t findChunk(const Bytes& file, const char* type) {
  for (size_t at = 8; at + 12 <= file.size(); at += 12 + load32(&file[at])) {
    if (std::memcmp(&file[at + 4], type, 4) == 0) return at;
  }
  return 0;
}

// Recomputes the CRC of the chunk at `at`, so an edit inside it is seen by
// the decoder rather than caught as a damaged chunk.
void fixCrc(Bytes& file, size_t at) {
  const uint32_t length = load32(&file[at]);
  store32(&file[at + 8 + length], crc32(&file[at + 4], 4 + length));
}

RgbImage greyPicture(int32_t w, int32_t h, uint32_t seed) {
  const testing_support::Pixels grey = testing_support::makeTexturedPicture(w, h, seed);
  return rgbFromGrey(grey.data(), w, h);
}

struct Parsed {
  ImageStatus status;
  GreyImage image;
};

Parsed parse(const Bytes& bytes) {
  Parsed p;
  p.image.width = 7;  // must be cleared
  p.status = parsePng(bytes.data(), bytes.size(), &p.image);
  return p;
}

// Every layout of a grey picture decodes to its grey values, as the stored
// samples define them: below 8 bits stretched to 0..255, 16 bits scaled
// back, palette entries looked up, alpha dropped. Odd sizes check the row
// ends, interlacing the passes.
TEST(PngImage, DecodesEveryLayoutToGrey) {
  struct Row {
    PngColour colour;
    int32_t depth;
  };
  const Row rows[] = {{PngColour::Grey, 1},      {PngColour::Grey, 2},      {PngColour::Grey, 4},
                      {PngColour::Grey, 8},      {PngColour::Grey, 16},     {PngColour::GreyAlpha, 8},
                      {PngColour::GreyAlpha, 16}, {PngColour::Rgb, 8},       {PngColour::Rgb, 16},
                      {PngColour::RgbAlpha, 8},  {PngColour::RgbAlpha, 16}, {PngColour::Palette, 1},
                      {PngColour::Palette, 2},   {PngColour::Palette, 4},   {PngColour::Palette, 8}};
  const RgbImage picture = greyPicture(37, 23, 11);
  for (const Row& row : rows) {
    for (const bool interlaced : {false, true}) {
      const std::string what = std::to_string(static_cast<int>(row.colour)) + "/" + std::to_string(row.depth) +
                               (interlaced ? " interlaced" : "");
      // A palette of 2^d entries holds d-bit grey levels.
      const int32_t bits = row.colour == PngColour::Palette || row.colour == PngColour::Grey ? std::min(row.depth, 8) : 8;
      const int32_t top = (1 << bits) - 1;
      RgbImage input = picture;
      std::vector<uint8_t> expected(static_cast<size_t>(37) * 23);
      for (size_t i = 0; i < expected.size(); ++i) {
        const int32_t level = picture.pixels[3 * i] >> (8 - bits);
        expected[i] = static_cast<uint8_t>(level * 255 / top);
        if (row.colour == PngColour::Palette) {
          for (int c = 0; c < 3; ++c) input.pixels[3 * i + c] = expected[i];
        }
      }
      const Bytes file = encodePng(input, {row.colour, row.depth, interlaced});
      ASSERT_FALSE(file.empty()) << what;
      const Parsed p = parse(file);
      ASSERT_EQ(p.status, ImageStatus::Ok) << what;
      EXPECT_EQ(p.image.width, 37) << what;
      EXPECT_EQ(p.image.height, 23) << what;
      EXPECT_EQ(p.image.pixels, expected) << what;
      EXPECT_EQ(pngReaderLiveBlocks(), 0) << what;
    }
  }
}

// Colour becomes grey by the Rec. 709 weights libpng uses unless told
// otherwise (6968, 23434, 2366 of 32768), within one level of rounding.
TEST(PngImage, ConvertsColourByLuminance) {
  RgbImage picture;
  picture.width = 64;
  picture.height = 16;
  platform::crtSrand(3);
  for (int i = 0; i < 64 * 16 * 3; ++i) picture.pixels.push_back(static_cast<uint8_t>(platform::crtRand() >> 22));
  for (const int32_t depth : {8, 16}) {
    const Parsed p = parse(encodePng(picture, {PngColour::RgbAlpha, depth, false}));
    ASSERT_EQ(p.status, ImageStatus::Ok) << depth;
    for (size_t i = 0; i < p.image.pixels.size(); ++i) {
      const uint8_t* c = &picture.pixels[3 * i];
      const int expected = (6968 * c[0] + 23434 * c[1] + 2366 * c[2] + 16384) >> 15;
      EXPECT_NEAR(p.image.pixels[i], expected, 1) << depth << " pixel " << i;
    }
  }
}

// Broken files from our writer: each gets its status, nothing is left in
// *out and libpng's blocks are all returned, whichever way it failed.
TEST(PngImage, RefusesBrokenFiles) {
  const Bytes good = encodePng(greyPicture(40, 30, 2), {PngColour::Grey, 8, false});
  const Bytes palette = encodePng(greyPicture(40, 30, 2), {PngColour::Palette, 8, false});
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(palette.empty());
  const size_t ihdr = findChunk(good, "IHDR"), idat = findChunk(good, "IDAT"), iend = findChunk(good, "IEND");
  ASSERT_EQ(ihdr, 8u);
  ASSERT_GT(idat, 0u);
  ASSERT_GT(iend, 0u);
  constexpr size_t kKeepCrc = SIZE_MAX;
  // good with one byte changed; the CRC of the chunk at `chunk` made to fit.
  auto edited = [&](size_t at, uint8_t value, size_t chunk) {
    Bytes b = good;
    b[at] = value;
    if (chunk != kKeepCrc) fixCrc(b, chunk);
    return b;
  };
  auto ihdrField = [&](size_t offset, uint32_t value) {
    Bytes b = good;
    store32(&b[ihdr + 8 + offset], value);
    fixCrc(b, ihdr);
    return b;
  };
  Bytes withoutIdat(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat));
  withoutIdat.insert(withoutIdat.end(), good.begin() + static_cast<std::ptrdiff_t>(iend), good.end());
  Bytes withoutPlte = palette;
  const size_t plte = findChunk(palette, "PLTE");
  ASSERT_GT(plte, 0u);
  withoutPlte.erase(withoutPlte.begin() + static_cast<std::ptrdiff_t>(plte),
                    withoutPlte.begin() + static_cast<std::ptrdiff_t>(plte + 12 + load32(&palette[plte])));
  Bytes hugeChunk = good;
  store32(&hugeChunk[idat], 0xFFFFFFF0u);
  Bytes longIhdr = good;
  store32(&longIhdr[ihdr], 14);

  struct Case {
    const char* what;
    Bytes bytes;
    ImageStatus status;
  };
  const Case cases[] = {
      {"signature damaged", edited(1, 'p', kKeepCrc), ImageStatus::UnknownFormat},
      {"IHDR of 14 bytes", longIhdr, ImageStatus::Malformed},
      {"width 0", ihdrField(0, 0), ImageStatus::Malformed},
      {"height 0", ihdrField(4, 0), ImageStatus::Malformed},
      {"width 4097", ihdrField(0, 4097), ImageStatus::TooLarge},
      {"height 100000", ihdrField(4, 100000), ImageStatus::TooLarge},
      {"width 2^31", ihdrField(0, 0x80000000u), ImageStatus::TooLarge},
      {"bit depth 3", edited(ihdr + 16, 3, ihdr), ImageStatus::Malformed},
      {"colour type 5", edited(ihdr + 17, 5, ihdr), ImageStatus::Malformed},
      {"interlace method 2", edited(ihdr + 20, 2, ihdr), ImageStatus::Malformed},
      {"width changed under its CRC", edited(ihdr + 11, 41, kKeepCrc), ImageStatus::Malformed},
      {"IDAT damaged under its CRC", edited(idat + 20, good[idat + 20] ^ 0x55, kKeepCrc), ImageStatus::Malformed},
      {"IDAT stream damaged", edited(idat + 8, 0xFF, idat), ImageStatus::Malformed},
      {"no IDAT", withoutIdat, ImageStatus::Malformed},
      {"palette without PLTE", withoutPlte, ImageStatus::Malformed},
      {"chunk length past the format's limit", hugeChunk, ImageStatus::Malformed},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.status, c.status) << c.what;
    EXPECT_EQ(p.image.width, 0) << c.what;
    EXPECT_TRUE(p.image.pixels.empty()) << c.what;
    EXPECT_EQ(pngReaderLiveBlocks(), 0) << c.what;
  }
  // Bytes after the end are not part of the picture.
  Bytes trailing = good;
  trailing.insert(trailing.end(), 100, 0xAB);
  EXPECT_EQ(parse(trailing).status, ImageStatus::Ok);
}

// Every prefix of a file is truncated (a prefix of the signature too), for a
// plain and an interlaced colour file.
TEST(PngImage, EveryTruncationIsTruncated) {
  const RgbImage picture = greyPicture(24, 16, 8);
  for (const PngLayout layout : {PngLayout{PngColour::Grey, 8, false}, PngLayout{PngColour::RgbAlpha, 16, true}}) {
    const Bytes whole = encodePng(picture, layout);
    ASSERT_EQ(parse(whole).status, ImageStatus::Ok);
    EXPECT_EQ(parse({}).status, ImageStatus::UnknownFormat);
    for (size_t n = 1; n < whole.size(); ++n) {
      const Parsed p = parse(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
      EXPECT_EQ(p.status, ImageStatus::Truncated) << n;
      EXPECT_TRUE(p.image.pixels.empty()) << n;
      EXPECT_EQ(pngReaderLiveBlocks(), 0) << n;
    }
  }
}

// A side chunk claiming 268 MB in a 47-byte file (found by the fuzz
// target): libpng asks for the claimed length before reading it. The request
// is refused, libpng skips the side chunk and the file ends early; no block
// near that size is given.
TEST(PngImage, AChunkClaimingHugeLengthIsRefusedUnallocated) {
  const Bytes file = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
                      0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x12, 0x04, 0x03, 0x00, 0x00, 0x00, 0xb3, 0xc2, 0x03,
                      0xad, 0x10, 0x01, 0x00, 0x35, 0x73, 0x50, 0x4c, 0x54, 0x68, 0x5a, 0xcb, 0x45, 0x4e, 0x44};
  takePngReaderLargestBlock();
  const Parsed p = parse(file);
  EXPECT_EQ(p.status, ImageStatus::Truncated);
  EXPECT_TRUE(p.image.pixels.empty());
  EXPECT_EQ(pngReaderLiveBlocks(), 0);
  EXPECT_LE(takePngReaderLargestBlock(), uint64_t{4} << 20);
}

// Each of libpng's allocations failing in turn ends the parse with
// NoMemory and returns every block it had.
TEST(PngImage, EachAllocationFailingLeaksNothing) {
  const Bytes file = encodePng(greyPicture(30, 20, 4), {PngColour::Palette, 8, true});
  ASSERT_FALSE(file.empty());
  int failures = 0;
  for (int64_t nth = 1;; ++nth) {
    failPngReaderAllocation(nth);
    const Parsed p = parse(file);
    failPngReaderAllocation(0);
    EXPECT_EQ(pngReaderLiveBlocks(), 0) << nth;
    if (p.status == ImageStatus::Ok) break;
    EXPECT_EQ(p.status, ImageStatus::NoMemory) << nth;
    EXPECT_TRUE(p.image.pixels.empty()) << nth;
    ++failures;
    ASSERT_LT(nth, 1000);
  }
  EXPECT_GT(failures, 3);
}

TEST(PngImage, WriterRefusesLayoutsPngDoesNotHave) {
  const RgbImage picture = greyPicture(16, 16, 1);
  for (const PngLayout layout : {PngLayout{PngColour::Grey, 3, false}, PngLayout{PngColour::Rgb, 4, false},
                                 PngLayout{PngColour::Palette, 16, false}, PngLayout{PngColour::GreyAlpha, 1, false}}) {
    EXPECT_TRUE(encodePng(picture, layout).empty());
  }
  // A 1-bit palette holds two colours, not the picture's many.
  EXPECT_TRUE(encodePng(picture, {PngColour::Palette, 1, false}).empty());
}

}  // namespace
}  // namespace vizar_demo
