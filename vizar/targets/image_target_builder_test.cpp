/*
 * Checks the builder from outside: what a successful build holds, which inputs are refused, and
 * that failures leave an empty model. Several tests repeat one of the builder's steps by hand,
 * with the same constants, and compare results or show which limit caused a refusal. Those
 * constants (18-pixel cells, 16 a cell, 256 a scale, the tracking arguments) must therefore change
 * together with the ones in the builder. Pictures come from seeded generators, and isEmpty is the
 * shared test for a reset model.
 */
#include "vizar/targets/image_target_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/color_convert.h"
#include "vizar/core/resize.h"
#include "vizar/targets/tracking_points.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Recognises the reset state by its sentinels: -1 for the keypoint total and -FLT_MAX for the
// physical width, next to null pointers. A total of 0 would not count as empty.
bool isEmpty(const ImageTargetModel& m) {
  return m.keypointTotal == -1 && m.modelImage == nullptr && m.pyramid == nullptr &&
         m.gridLevelCounts == nullptr && m.trackingPositions == nullptr &&
         m.trackingPointCount == 0 && m.physicalWidth == -FLT_MAX;
}

TEST(ImageTargetBuilder, BuildsAWholeTexturedImage) {
  const int w = 640, h = 480;
  const Pixels image = testing_support::makeTexturedPicture(w, h, 1);
  ImageTargetBuilder builder;
  ImageTargetModel model;
  ASSERT_TRUE(builder.build(&model, image.data(), w, h, 0, 0, w, h, 1.0f));
  EXPECT_EQ(model.physicalWidth, 1.0f);
  EXPECT_EQ(model.physicalHeight, 0.75f);
  EXPECT_EQ(model.roiWidth, 640u);
  EXPECT_EQ(model.roiHeight, 480u);
  int32_t total = 0;
  for (const ImageKeypointSet& set : model.keypointSets) {
    EXPECT_GE(set.count, 12u);
    EXPECT_LE(set.count, 256u);
    total += static_cast<int32_t>(set.count);
  }
  EXPECT_EQ(model.keypointTotal, total);
  ASSERT_NE(model.modelImage, nullptr);
  EXPECT_EQ(model.modelImage->width, 400u);
  EXPECT_EQ(model.modelImage->height, 300u);
  ASSERT_NE(model.pyramid, nullptr);
  EXPECT_EQ(model.pyramid->levelCount, 4);
  ASSERT_NE(model.gridLevelCounts, nullptr);
  // Three levels are filled; the fourth entry must keep the zero it was allocated with.
  EXPECT_EQ(model.gridLevelCounts[3], 0u);
  uint32_t points = 0;
  for (int l = 0; l < 3; ++l) {
    EXPECT_GE(model.gridLevelCounts[l], 4u);
    points += model.gridLevelCounts[l];
  }
  // Upper limits per level. The 49 is one point for each cell of a 7 x 7 grid.
  EXPECT_LE(model.gridLevelCounts[0], 25u);
  EXPECT_LE(model.gridLevelCounts[1], 49u);
  EXPECT_LE(model.gridLevelCounts[2], 100u);
  EXPECT_EQ(model.trackingPointCount, points);
  // Positions are x, y pairs in model image pixels, hence the limits of 400 and 300 and the step
  // of 2.
  for (uint32_t i = 0; i < 2 * points; i += 2) {
    EXPECT_GE(model.trackingPositions[i], 0);
    EXPECT_LT(model.trackingPositions[i], 400);
    EXPECT_GE(model.trackingPositions[i + 1], 0);
    EXPECT_LT(model.trackingPositions[i + 1], 300);
  }

  // The four scales are the truncated products 640 x 480, 448 x 336,
  // 313 x 235 and 219 x 164, each set in region pixels.
  const int sizes[4][2] = {{640, 480}, {448, 336}, {313, 235}, {219, 164}};
  // Built up by repeated multiplication, as in the builder, so that s carries the same rounding
  // and the coordinates below can be compared for exact equality.
  float s = 1.0f;
  GradientHistogramDescriptor* descriptor = hookNew<GradientHistogramDescriptor>();
  GridKeypointScratch scratch;
  for (int i = 0; i < 4; ++i) {
    const int sw = sizes[i][0], sh = sizes[i][1];
    std::vector<uint8_t> scaled(static_cast<size_t>(sw) * sh);
    if (i == 0)
      scaled = image;
    else
      ASSERT_TRUE(resizeGray(image.data(), w, h, scaled.data(), sw, sh));
    ImageKeypointSet expected;
    // Same cell size, per-cell limit and cap as the builder. The scaled pixels also come straight
    // from the full image, so both sides detect on identical input.
    ASSERT_GE(detectGridKeypoints(scaled.data(), sw, sh, 18, 18, 16, descriptor, &scratch,
                                  &expected, 256),
              12);
    ASSERT_EQ(expected.count, model.keypointSets[i].count) << i;
    for (uint32_t k = 0; k < expected.count; ++k) {
      EXPECT_EQ(expected[k].x * (1.0f / s), model.keypointSets[i][k].x);
      EXPECT_EQ(expected[k].y * (1.0f / s), model.keypointSets[i][k].y);
    }
    s *= 0.7f;
  }
  hookDelete(descriptor);

  // A rejected physical width touches nothing.
  for (const float bad : {0.0f, -1.0f, kNaN, INFINITY}) {
    // The model still holds the earlier successful build; an unchanged total shows that the width
    // is refused before the reset.
    EXPECT_FALSE(builder.build(&model, image.data(), w, h, 0, 0, w, h, bad));
    EXPECT_EQ(model.keypointTotal, total);
  }
  EXPECT_FALSE(builder.build(nullptr, image.data(), w, h, 0, 0, w, h, 1.0f));
}

TEST(ImageTargetBuilder, RegionMustLieInTheImage) {
  const int w = 260, h = 200;
  const Pixels image = testing_support::makeTexturedPicture(w, h, 2);
  struct Row {
    int x, y, rw, rh;
    bool ok;
  };
  // The INT32_MAX sizes sit at origin 1 because 1 + INT32_MAX wraps to a negative number in 32
  // bits, which would pass the "greater than width" test. The last row is an inner region: 10 +
  // 240 = 250 and 10 + 180 = 190 both fit in 260 x 200.
  const Row rows[] = {
      {0, 0, w, h, true},          {0, 0, w + 1, h, false},    {1, 0, w, h, false},
      {0, 0, w, h + 1, false},     {0, -1, w, h - 1, false},   {-1, 0, w - 1, h, false},
      {0, h + 1, w, 0, false},     {w + 1, 0, 0, h, false},    {0, 0, 0, h, false},
      {0, 0, w, -5, false},        {1, 0, INT32_MAX, h, false}, {0, 1, w, INT32_MAX, false},
      {INT32_MAX, 0, 1, h, false}, {10, 10, 240, 180, true},
  };
  ImageTargetBuilder builder;
  for (const Row& r : rows) {
    // A new model for each row, so no row can lean on the result of the one before.
    ImageTargetModel model;
    EXPECT_EQ(builder.build(&model, image.data(), w, h, r.x, r.y, r.rw, r.rh, 2.0f), r.ok)
        << r.x << " " << r.y << " " << r.rw << " " << r.rh;
    if (!r.ok) {
      EXPECT_TRUE(isEmpty(model));
    }
  }
  ImageTargetModel model;
  // A null image is refused after the reset, unlike a bad physical width.
  EXPECT_FALSE(builder.build(&model, nullptr, w, h, 0, 0, w, h, 1.0f));
  // A physical width whose height would overflow to infinity is refused.
  EXPECT_FALSE(builder.build(&model, image.data(), w, h, 0, 0, 100, 200, 2e38f));
  EXPECT_TRUE(isEmpty(model));
}

TEST(ImageTargetBuilder, ModelImageHasALongerSideOf400) {
  struct Row {
    int w, h, mw, mh;
  };
  // Covers shrinking, rounding and the unscaled case. For 401 x 300 the height is 300 x 400 / 401
  // = 299.25, which rounds to 299; the last row is the same with the sides swapped.
  const Row rows[] = {{800, 400, 400, 200}, {401, 300, 400, 299}, {400, 400, 400, 400},
                      {300, 401, 299, 400}};
  ImageTargetBuilder builder;
  for (const Row& r : rows) {
    const Pixels image = testing_support::makeTexturedPicture(r.w, r.h, 3);
    ImageTargetModel model;
    ASSERT_TRUE(builder.build(&model, image.data(), r.w, r.h, 0, 0, r.w, r.h, 1.0f)) << r.w;
    EXPECT_EQ(model.modelImage->width, static_cast<uint32_t>(r.mw));
    EXPECT_EQ(model.modelImage->height, static_cast<uint32_t>(r.mh));
    // Holds for the 400 x 400 row alone, where the region is copied and must come out byte for
    // byte.
    if (r.w == r.mw && r.h == r.mh) {
      EXPECT_TRUE(std::equal(image.begin(), image.end(), model.modelImage->data));
    }
  }
}

// A flat grey region with noise squares: keypoints only where the squares are.
Pixels patchedRegion(int w, int h, const std::vector<std::array<int, 4>>& squares) {
  // Each square is given as left, top, right, bottom, with right and bottom exclusive. The noise
  // covers the full size and has a fixed seed, so a square has the same pixels whichever others
  // are in the list.
  Pixels image = testing_support::makeConstant(w, h, 1, 120);
  const Pixels noise = testing_support::makeNoise(w, h, 1, 5);
  for (const auto& s : squares)
    for (int y = s[1]; y < s[3]; ++y)
      for (int x = s[0]; x < s[2]; ++x) image[y * w + x] = noise[y * w + x];
  return image;
}

// True when the full-scale keypoints of a w x h region pass the builder's
// count test; spread receives the spread test's verdict.
bool fullScalePasses(ImageTargetBuilder& builder, const Pixels& region, int w, int h,
                     bool* spread) {
  GridKeypointScratch scratch;
  ImageKeypointSet set;
  // The arguments of the builder's full-scale pass, with the builder's own descriptor. A negative
  // result, which means failure, also makes the function return false.
  const int n = detectGridKeypoints(region.data(), w, h, 18, 18, 16, builder.descriptor, &scratch,
                                    &set, 256);
  *spread = ImageTargetBuilder::isWellSpread(w, h, set);
  return n >= 12;
}

TEST(ImageTargetBuilder, KeypointsInANarrowBandFailTheSpreadTest) {
  // The band is 130 rows high and 130 / 480 = 0.27 is below 0.3, so keypoints confined to it
  // cannot spread far enough in y, while x is covered fully.
  const int w = 640, h = 480;
  // Texture over the full width in rows 200 to 330: 0.27 of the height.
  const Pixels band = patchedRegion(w, h, {{0, 200, w, 330}});
  ImageTargetBuilder builder;
  ImageTargetModel model;
  EXPECT_FALSE(builder.build(&model, band.data(), w, h, 0, 0, w, h, 1.0f));
  EXPECT_TRUE(isEmpty(model));
  // There are keypoints enough: the spread is what fails.
  bool spread = true;
  // Asserting the count first rules out a shortage of full-scale keypoints as the cause of the
  // refusal.
  ASSERT_TRUE(fullScalePasses(builder, band, w, h, &spread));
  EXPECT_FALSE(spread);
  // Now 170 rows, or 0.35 of the height, which leaves some slack over the 144 pixels needed, as
  // keypoints need not lie on the band's very edge. The model that failed above is reused.
  const Pixels wider = patchedRegion(w, h, {{0, 160, w, 330}});
  EXPECT_TRUE(builder.build(&model, wider.data(), w, h, 0, 0, w, h, 1.0f));
}

TEST(ImageTargetBuilder, SpreadIsMeasuredOnTruncatedCoordinates) {
  struct Row {
    std::vector<std::pair<float, float>> points;
    bool spread;
  };
  // The size is 100 x 100, so a difference in pixels is also a percentage. The third and fourth
  // rows fall short in one axis each: 39.9 and 39.99 both truncate to 39, leaving 29. A single
  // point has no spread at all.
  const Row rows[] = {
      {{}, false},
      {{{10, 10}, {40, 40}}, true},        // 30 / 100 in both
      {{{10, 10}, {39.9f, 40}}, false},    // 29 after truncation
      {{{10, 10}, {40, 39.99f}}, false},
      {{{50, 50}}, false},
  };
  for (const Row& r : rows) {
    ImageKeypointSet set;
    ASSERT_TRUE(set.resize(static_cast<uint32_t>(r.points.size())));
    for (size_t i = 0; i < r.points.size(); ++i) {
      set[i].x = r.points[i].first;
      set[i].y = r.points[i].second;
    }
    EXPECT_EQ(ImageTargetBuilder::isWellSpread(100, 100, set), r.spread) << r.points.size();
  }
}

TEST(ImageTargetBuilder, TooFewTrackingPointsInAGridLevelFail) {
  const int w = 640, h = 480;
  // Three noise squares, each inside one cell of the 7 x 7 tracking grid of
  // the 400 x 300 model image: level 1 finds three corners at most.
  std::vector<std::array<int, 4>> squares = {
      {115, 87, 175, 137}, {460, 87, 520, 137}, {115, 343, 175, 393}};
  ImageTargetBuilder builder;
  ImageTargetModel model;
  // Region pixels shrink by 0.625 in the model image. The first square runs from 71.9 to 109.4 in
  // x and 54.4 to 85.6 in y, inside the cell from 57.1 to 114.3 and 42.9 to 85.7.
  const Pixels three = patchedRegion(w, h, squares);
  EXPECT_FALSE(builder.build(&model, three.data(), w, h, 0, 0, w, h, 1.0f));
  EXPECT_TRUE(isEmpty(model));
  // The keypoint tests pass on it.
  bool spread = false;
  // Rules out the full-scale count and the spread as reasons, which points to the tracking step.
  ASSERT_TRUE(fullScalePasses(builder, three, w, h, &spread));
  EXPECT_TRUE(spread);
  // And the tracking selection on its model image leaves a level short.
  TargetModel tracking;
  tracking.header = hookNew<ModelHeader>();
  ModelHeader::init(*tracking.header);
  tracking.header->modelWidth_ = 400;
  tracking.header->modelHeight_ = 300;
  tracking.header->gridLevelCount_ = 3;
  // Here the target keeps its own pixels, so they come from the allocator hooks; the builder lends
  // its target the model image instead.
  tracking.modelImage = allocZeroedArray<uint8_t>(400 * 300);
  // The resize makeModelImage would do for 640 x 480, so the selection sees the same pixels as in
  // the build.
  ASSERT_TRUE(resizeGray(three.data(), w, h, tracking.modelImage, 400, 300));
  // Margin 10, threshold 10 and the other arguments repeat the builder's call; with other values
  // the counts would say nothing about the refusal.
  ASSERT_TRUE(buildTrackingData(tracking, 5, 10, nullptr, 1, 0, 10.0f));
  // One level below 4 is enough for the builder to refuse, so the smallest of the three is tested.
  EXPECT_LT(std::min({tracking.gridLevelCounts[0], tracking.gridLevelCounts[1],
                      tracking.gridLevelCounts[2]}),
            4u);
  // Enough squares and it builds.
  squares.push_back({460, 343, 520, 393});
  squares.push_back({300, 200, 360, 260});
  const Pixels five = patchedRegion(w, h, squares);
  EXPECT_TRUE(builder.build(&model, five.data(), w, h, 0, 0, w, h, 1.0f));
}

TEST(ImageTargetBuilder, ThreeChannelImagesAreConvertedFirst) {
  const int w = 240, h = 200;
  const Pixels rgb = testing_support::makeNoise(w, h, 3, 8);
  Pixels gray(static_cast<size_t>(w) * h);
  convertRgbToGray(rgb.data(), gray.data(), w, h);
  ImageTargetBuilder builder;
  ImageTargetModel a, b;
  ASSERT_TRUE(builder.buildFromImage(&a, rgb.data(), w, h, 3, 0, 0, w, h, 1.0f));
  ASSERT_TRUE(builder.build(&b, gray.data(), w, h, 0, 0, w, h, 1.0f));
  EXPECT_EQ(a.keypointTotal, b.keypointTotal);
  // 240 x 200 is enlarged by 400 / 240, which gives 400 x 333 after rounding; that many bytes must
  // agree.
  EXPECT_TRUE(std::equal(a.modelImage->data, a.modelImage->data + 400 * 333, b.modelImage->data));
  // With one channel the pixels go to build as they are. Model a is rebuilt in place and must
  // reach the same total as b.
  ASSERT_TRUE(builder.buildFromImage(&a, gray.data(), w, h, 1, 0, 0, w, h, 1.0f));
  EXPECT_EQ(a.keypointTotal, b.keypointTotal);
}

TEST(ImageTargetBuilder, EachFailedAllocationLeavesAnEmptyModel) {
  const int w = 200, h = 180;
  const Pixels image = testing_support::makeTexturedPicture(w, h, 6);
  // The builder is constructed inside the callback, so the descriptor allocation in its
  // constructor can fail as well; build must then return false and still empty the model.
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& allocator) {
    ImageTargetModel model;
    ImageTargetBuilder builder;
    const bool ok = builder.build(&model, image.data(), w, h, 0, 0, w, h, 1.0f);
    // A run in which no allocation failed has to succeed; otherwise a builder that refused
    // everything would pass this test.
    if (allocator.failures() == 0) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(isEmpty(model));
    }
  });
}

}  // namespace
}  // namespace vizar
