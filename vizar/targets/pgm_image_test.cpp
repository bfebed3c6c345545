#include "vizar/targets/pgm_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/synthetic_image.h"

namespace vizar_demo {
namespace {

std::vector<uint8_t> bytesOf(const std::string& header, const std::vector<uint8_t>& pixels = {}) {
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

PgmStatus parse(const std::vector<uint8_t>& bytes, GreyImage* image) {
  return parsePgm(bytes.data(), bytes.size(), image);
}

TEST(PgmImage, ReadsPixelsAfterCommentsAndScalesASmallMaximum) {
  const std::vector<uint8_t> pixels = {0, 10, 20, 30, 40, 255};
  GreyImage image;
  ASSERT_EQ(parse(bytesOf("P5\n# made here\n3 2\n# still the header\n255\n", pixels), &image), PgmStatus::Ok);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.pixels, pixels);
  // A byte after the single whitespace is a pixel, even a newline.
  ASSERT_EQ(parse(bytesOf("P5 2 1 15\n", {'\n', 15, 99}), &image), PgmStatus::Ok);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{170, 255}));
}

TEST(PgmImage, RefusesBrokenFiles) {
  const std::vector<uint8_t> six(6, 7);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    PgmStatus status;
  };
  const Case cases[] = {
      {"empty", {}, PgmStatus::NotPgm},
      {"plain PGM", bytesOf("P2 3 2 255\n"), PgmStatus::NotPgm},
      {"colour", bytesOf("P6 3 2 255\n", six), PgmStatus::NotPgm},
      {"no space after the magic", bytesOf("P53 2 255\n", six), PgmStatus::NotPgm},
      {"magic only", bytesOf("P5"), PgmStatus::Truncated},
      {"no height", bytesOf("P5 3"), PgmStatus::Truncated},
      {"comment to the end", bytesOf("P5 3 2 # no maximum"), PgmStatus::Truncated},
      {"negative width", bytesOf("P5 -3 2 255\n", six), PgmStatus::Malformed},
      {"letters in a size", bytesOf("P5 3x 2 255\n", six), PgmStatus::Malformed},
      {"zero width", bytesOf("P5 0 2 255\n", six), PgmStatus::Malformed},
      {"zero maximum", bytesOf("P5 3 2 0\n", six), PgmStatus::Malformed},
      {"maximum above 65535", bytesOf("P5 3 2 70000\n", six), PgmStatus::Malformed},
      {"16-bit samples", bytesOf("P5 3 2 65535\n", six), PgmStatus::Unsupported},
      {"width 4097", bytesOf("P5 4097 2 255\n", six), PgmStatus::TooLarge},
      {"height 4097", bytesOf("P5 2 4097 255\n", six), PgmStatus::TooLarge},
      {"width past 64 bits", bytesOf("P5 99999999999999999999999 2 255\n", six), PgmStatus::TooLarge},
      {"one pixel short", bytesOf("P5 3 2 255\n", {1, 2, 3, 4, 5}), PgmStatus::Truncated},
      {"pixel above the maximum", bytesOf("P5 3 2 9\n", {1, 2, 3, 4, 5, 10}), PgmStatus::Malformed},
  };
  for (const Case& c : cases) {
    GreyImage image;
    image.width = 5;
    EXPECT_EQ(parse(c.bytes, &image), c.status) << c.what;
    EXPECT_EQ(image.width, 0) << c.what;
    EXPECT_TRUE(image.pixels.empty()) << c.what;
  }
}

TEST(PgmImage, EveryTruncationIsRefused) {
  const std::vector<uint8_t> whole = bytesOf("P5\n# c\n16 12\n255\n", testing_support::makeNoise(16, 12, 1, 3));
  GreyImage image;
  ASSERT_EQ(parse(whole, &image), PgmStatus::Ok);
  for (size_t n = 0; n < whole.size(); ++n) {
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(parse(part, &image), PgmStatus::Ok) << n;
  }
}

TEST(PgmImage, ReadsFilesAndRefusesOversizedOnes) {
  GreyImage image;
  EXPECT_EQ(readPgmFile((::testing::TempDir() + "no_such_picture.pgm").c_str(), &image), PgmStatus::CannotOpen);
  EXPECT_EQ(readPgmFile(nullptr, &image), PgmStatus::CannotOpen);

  const std::vector<uint8_t> pixels = testing_support::makeTexturedPicture(200, 170, 9);
  const std::string path = ::testing::TempDir() + "pgm_image_test.pgm";
  auto write = [&](const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  };
  write(bytesOf("P5 200 170 255\n", pixels));
  ASSERT_EQ(readPgmFile(path.c_str(), &image), PgmStatus::Ok);
  EXPECT_EQ(image.width, 200);
  EXPECT_EQ(image.pixels, pixels);

  // A legal header followed by more bytes than any picture we read needs.
  std::vector<uint8_t> huge = bytesOf("P5 4096 4096 255\n");
  huge.resize(huge.size() + size_t{4096} * 4096 + 8192, 1);
  write(huge);
  EXPECT_EQ(readPgmFile(path.c_str(), &image), PgmStatus::TooLarge);
  EXPECT_TRUE(image.pixels.empty());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vizar_demo
