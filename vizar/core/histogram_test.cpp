/*
 * Checks both histogram functions on hand-counted pixels and then against each other over all
 * valid bit counts.
 */
#include "vizar/core/histogram.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::guardedCopy;
using testing_support::makeNoise;

TEST(GrayHistogram, KnownBins) {
  const uint8_t pixels[4] = {0, 128, 255, 255};
  std::vector<uint32_t> bins(256, 99);
  for (auto fn : {grayHistogram, grayHistogramFast}) {
    fn(pixels, 0, 0, 1, 1, 2, 8, bins.data());
    EXPECT_EQ(bins[0], 1u);
    EXPECT_EQ(bins[128], 1u);
    EXPECT_EQ(bins[255], 2u);
    EXPECT_EQ(bins[1], 0u);
    uint32_t two[2] = {7, 7};
    // One bit shifts by 7, so 0 goes to bin 0 while 128 and both 255s go to bin 1. The old 7s must
    // be cleared first.
    fn(pixels, 0, 0, 1, 1, 2, 1, two);
    EXPECT_EQ(two[0], 1u);
    EXPECT_EQ(two[1], 3u);
    // An empty row range only clears the bins.
    fn(pixels, 0, 1, 1, 0, 2, 1, two);
    EXPECT_EQ(two[0], 0u);
    EXPECT_EQ(two[1], 0u);
  }
  // Twenty pixels make one step of 16 and a tail of 4.
  std::vector<uint8_t> row(20, 200);
  grayHistogramFast(row.data(), 0, 0, 19, 0, 20, 8, bins.data());
  EXPECT_EQ(bins[200], 20u);
  uint32_t untouched = 5;
  grayHistogram(row.data(), 0, 0, 19, 0, 20, 9, &untouched);
  grayHistogramFast(row.data(), 0, 0, 19, 0, 20, 12, &untouched);
  EXPECT_EQ(untouched, 5u);
}

TEST(GrayHistogram, FastMatchesPlainForEveryBitCount) {
  const int w = 53, h = 17;
  const auto image = guardedCopy(makeNoise(w, h, 1, 12));
  for (uint32_t bits = 0; bits <= 8; ++bits) {
    for (int x0 : {0, 3}) {
      // The column ranges leave different tails: 3..18 is exactly 16 pixels, 0..18 leaves 3 and
      // 3..33 leaves 15.
      for (int x1 : {w - 1, 18, 33}) {
        std::vector<uint32_t> plain(256, 1), fast(256, 2);
        grayHistogram(image->data(), x0, 2, x1, h - 1, w, bits, plain.data());
        grayHistogramFast(image->data(), x0, 2, x1, h - 1, w, bits, fast.data());
        // Bins past 2^bits are not written and still hold the different fills 1 and 2, so they are
        // cut off before comparing.
        plain.resize(size_t{1} << bits);
        fast.resize(size_t{1} << bits);
        EXPECT_EQ(plain, fast) << "bits " << bits << " x " << x0 << ".." << x1;
      }
    }
  }
}

}  // namespace
}  // namespace vizar
