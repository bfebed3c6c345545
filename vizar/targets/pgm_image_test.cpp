/*
 * Checks parsePgm on byte vectors built in memory: each test joins a text header to raw pixel
 * bytes, parses the result and compares the returned status and image. Accepted files must give
 * exact pixels, while the listed broken files must give one particular status and an empty image.
 * Proper prefixes of a good file need only be refused, whatever the status.
 */
#include "vizar/targets/pgm_image.h"

#include <gtest/gtest.h>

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

ImageStatus parse(const std::vector<uint8_t>& bytes, GreyImage* image) {
  return parsePgm(bytes.data(), bytes.size(), image);
}

TEST(PgmImage, ReadsPixelsAfterCommentsAndScalesASmallMaximum) {
  const std::vector<uint8_t> pixels = {0, 10, 20, 30, 40, 255};
  GreyImage image;
  // With a maximum of 255 the scaling step is skipped, so the pixels must come back unchanged.
  ASSERT_EQ(parse(bytesOf("P5\n# made here\n3 2\n# still the header\n255\n", pixels), &image), ImageStatus::Ok);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.pixels, pixels);
  // A byte after the single whitespace is a pixel, even a newline.
  ASSERT_EQ(parse(bytesOf("P5 2 1 15\n", {'\n', 15, 99}), &image), ImageStatus::Ok);
  // The newline is sample 10 of 15: (10 * 255 + 7) / 15 = 170 in integer division. The trailing 99
  // lies past the two pixels and is ignored.
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{170, 255}));
}

TEST(PgmImage, RefusesBrokenFiles) {
  // Exactly the 3 x 2 pixels most headers below announce, so those rows fail for their header and
  // not for a short body.
  const std::vector<uint8_t> six(6, 7);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ImageStatus status;
  };
  // Sizes are checked digit by digit, so the 23-digit width stops at 9999, long before the 64-bit
  // value could overflow. An oversized maximum is reported as Malformed, not TooLarge.
  const Case cases[] = {
      {"empty", {}, ImageStatus::UnknownFormat},
      {"plain PGM", bytesOf("P2 3 2 255\n"), ImageStatus::UnknownFormat},
      {"colour", bytesOf("P6 3 2 255\n", six), ImageStatus::UnknownFormat},
      {"no space after the magic", bytesOf("P53 2 255\n", six), ImageStatus::UnknownFormat},
      {"magic only", bytesOf("P5"), ImageStatus::Truncated},
      {"no height", bytesOf("P5 3"), ImageStatus::Truncated},
      {"comment to the end", bytesOf("P5 3 2 # no maximum"), ImageStatus::Truncated},
      {"negative width", bytesOf("P5 -3 2 255\n", six), ImageStatus::Malformed},
      {"letters in a size", bytesOf("P5 3x 2 255\n", six), ImageStatus::Malformed},
      {"zero width", bytesOf("P5 0 2 255\n", six), ImageStatus::Malformed},
      {"zero maximum", bytesOf("P5 3 2 0\n", six), ImageStatus::Malformed},
      {"maximum above 65535", bytesOf("P5 3 2 70000\n", six), ImageStatus::Malformed},
      {"16-bit samples", bytesOf("P5 3 2 65535\n", six), ImageStatus::Unsupported},
      {"width 4097", bytesOf("P5 4097 2 255\n", six), ImageStatus::TooLarge},
      {"height 4097", bytesOf("P5 2 4097 255\n", six), ImageStatus::TooLarge},
      {"width past 64 bits", bytesOf("P5 99999999999999999999999 2 255\n", six), ImageStatus::TooLarge},
      {"one pixel short", bytesOf("P5 3 2 255\n", {1, 2, 3, 4, 5}), ImageStatus::Truncated},
      {"pixel above the maximum", bytesOf("P5 3 2 9\n", {1, 2, 3, 4, 5, 10}), ImageStatus::Malformed},
  };
  for (const Case& c : cases) {
    GreyImage image;
    // A stale width shows that a failed parse clears the output.
    image.width = 5;
    EXPECT_EQ(parse(c.bytes, &image), c.status) << c.what;
    EXPECT_EQ(image.width, 0) << c.what;
    EXPECT_TRUE(image.pixels.empty()) << c.what;
  }
}

TEST(PgmImage, EveryTruncationIsRefused) {
  const std::vector<uint8_t> whole = bytesOf("P5\n# c\n16 12\n255\n", testing_support::makeNoise(16, 12, 1, 3));
  GreyImage image;
  ASSERT_EQ(parse(whole, &image), ImageStatus::Ok);
  // A cut inside 255 leaves a header ending in a digit; number() needs whitespace after it, so 25
  // is not accepted as the maximum.
  for (size_t n = 0; n < whole.size(); ++n) {
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(parse(part, &image), ImageStatus::Ok) << n;
  }
}

}  // namespace
}  // namespace vizar_demo
