/*
 * Checks the picture reader through real files: both formats must give identical pixels, and each
 * kind of refusal its own status. The fixture writes every input to one temporary file per test,
 * which a later write replaces and TearDown removes.
 */
#include "vizar/targets/demo_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/targets/demo_png.h"

namespace vizar_demo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pgmBytes(const std::string& header, const Bytes& pixels) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

class DemoImageFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  const char* write(const Bytes& bytes) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return path_.c_str();
    // An empty vector may have a null data(), so fwrite is skipped; opening with "wb" has already
    // made the empty file the "" case needs.
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    return path_.c_str();
  }
  // Test cases run side by side, in other build trees too: a name of its own.
  std::string path_ = ::testing::TempDir() + "demo_image_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                      std::to_string(getpid()) + ".img";
};

// The same picture as PGM and as PNG reads the same.
TEST_F(DemoImageFile, ReadsEitherFormat) {
  const Bytes pixels = testing_support::makeTexturedPicture(200, 170, 9);
  const Bytes files[] = {pgmBytes("P5 200 170 255\n", pixels),
                         encodePng(rgbFromGrey(pixels.data(), 200, 170), {PngColour::Grey, 8, false})};
  for (const Bytes& file : files) {
    GreyImage image;
    ASSERT_EQ(readImageFile(write(file), &image), ImageStatus::Ok);
    EXPECT_EQ(image.width, 200);
    EXPECT_EQ(image.height, 170);
    EXPECT_EQ(image.pixels, pixels);
  }
}

TEST_F(DemoImageFile, RefusesMissingUnknownAndOversizedFiles) {
  GreyImage image;
  EXPECT_EQ(readImageFile((::testing::TempDir() + "no_such_picture.pgm").c_str(), &image), ImageStatus::CannotOpen);
  EXPECT_EQ(readImageFile(nullptr, &image), ImageStatus::CannotOpen);
  // The last entry shares the first three bytes of the PNG signature and differs in the fourth, so
  // a partial match must not pass.
  for (const char* other : {"", "GIF89a", "BM6\x01", "\x89PNX"}) {
    EXPECT_EQ(readImageFile(write(Bytes(other, other + std::strlen(other))), &image), ImageStatus::UnknownFormat)
        << other;
  }

  // A limit of 100000 bytes: a file of exactly that is read, one more byte
  // is too large, whatever its header; a broken header still says so.
  const Bytes pixels = testing_support::makeNoise(300, 250, 1, 2);
  // The header is 15 bytes and the pixels 75000, so the resize adds 24985 zero bytes. The read
  // must succeed and ignore them.
  Bytes exact = pgmBytes("P5 300 250 255\n", pixels);
  exact.resize(100000, 0);
  ASSERT_EQ(readImageFile(write(exact), &image, 100000), ImageStatus::Ok);
  EXPECT_EQ(image.pixels, pixels);
  exact.push_back(0);
  EXPECT_EQ(readImageFile(write(exact), &image, 100000), ImageStatus::TooLarge);
  EXPECT_TRUE(image.pixels.empty());
  // Noise at 16 bits a channel keeps the file large in spite of compression; the assertion below
  // proves it exceeds the limit. The reader then sees a PNG cut short, which must be reported as
  // TooLarge.
  Bytes noisyPng = encodePng(rgbFromGrey(pixels.data(), 300, 250), {PngColour::Rgb, 16, false});
  ASSERT_GT(noisyPng.size(), 100000u);
  EXPECT_EQ(readImageFile(write(noisyPng), &image, 100000), ImageStatus::TooLarge);
  // A width of zero is wrong at any file size, so Malformed must win although the file is one byte
  // over the limit.
  Bytes broken = pgmBytes("P5 0 250 255\n", pixels);
  broken.resize(100001, 0);
  EXPECT_EQ(readImageFile(write(broken), &image, 100000), ImageStatus::Malformed);
}

}  // namespace
}  // namespace vizar_demo
