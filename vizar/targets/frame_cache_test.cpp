/*
 * Exercises the setup that ties a tracker's cache to a model pyramid: the coordinate conversion by
 * itself, the borrowed and copied level records, the refusals, and the behaviour when memory runs
 * out. The Model fixture supplies a textured picture with a pyramid built over it, and
 * setupTrackingPoints then fills a FrameCache whose fields the tests read directly. In the layout
 * test one cache goes through two setups in a row, so the second also shows that nothing of the
 * first remains.
 */
#include "vizar/targets/frame_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

struct Model {
  explicit Model(int32_t levels, int32_t w = 640, int32_t h = 480)
      : pixels(testing_support::makeTexturedPicture(w, h, 1)) {
    EXPECT_TRUE(pyramid.build(pixels.data(), w, h, levels));
  }
  // Declared before pyramid, so the picture exists before the pyramid is built from it and is
  // destroyed after it.
  Pixels pixels;
  ModelPyramid pyramid;
};

// Both axes are divided by the width, so y spans less than one unit on a landscape model. For 640
// x 480 the corner (0, 0) gives (0 - 320) / 640 = -0.5 and (240 - 0) / 640 = 0.375.
TEST(TrackingPoints, ObjectPointsAreInModelWidthsFromTheCentre) {
  const struct {
    uint32_t w, h;
    int32_t x, y;
    float X, Y;
  } rows[] = {{640, 480, 320, 240, 0.0f, 0.0f},
              {640, 480, 0, 0, -0.5f, 0.375f},
              {640, 480, 640, 480, 0.5f, -0.375f},
              {641, 481, 320, 240, 0.0f, 0.0f},  // halves rounded down
              {641, 481, 0, 0, -320.0f / 641.0f, 240.0f / 641.0f}};
  for (const auto& row : rows) {
    const int32_t position[2] = {row.x, row.y};
    // The nines make a coordinate that was not written show up, above all the third, which has to
    // become 0.
    float out[3] = {9, 9, 9};
    trackingPointsToObjectPoints(row.w, row.h, 1, position, out);
    EXPECT_FLOAT_EQ(out[0], row.X) << row.w << " " << row.x;
    EXPECT_FLOAT_EQ(out[1], row.Y) << row.h << " " << row.y;
    EXPECT_EQ(out[2], 0.0f);
  }
}

TEST(TrackingPoints, SetupBorrowsTheLevelsAndLaysOutTheGroups) {
  Model model(4);
  std::vector<int32_t> positions;
  // Point i is (10i, 5i + 1), so the last one, 34, is (340, 171), and its object x is (340 - 320)
  // / 640. Point 0 is then moved to the model centre, which has to map to the origin.
  for (int32_t i = 0; i < 35; ++i) {
    positions.push_back(10 * i);
    positions.push_back(5 * i + 1);
  }
  positions[0] = 320;
  positions[1] = 240;
  const uint32_t groups[3] = {10, 20, 5};
  FrameCache cache;
  ASSERT_TRUE(setupTrackingPoints(&model.pyramid, positions.data(), 35, 3, groups, &cache, 0));
  ASSERT_EQ(cache.modelLevelCount, 4);
  for (int32_t k = 0; k < 4; ++k) {
    // Equal pointers prove that the pixels are shared, not merely equal; external = 1 marks them
    // as borrowed.
    EXPECT_EQ(cache.modelLevels[k]->data, model.pyramid.levels[k]->data);
    EXPECT_EQ(cache.modelLevels[k]->external, 1);
  }
  // Each level halves both sides, so its area is a quarter of the one above: 1, 1/4, 1/16, 1/64.
  EXPECT_EQ(cache.levelAreaScale[0], 1.0f);
  EXPECT_EQ(cache.levelAreaScale[1], 0.25f);
  EXPECT_EQ(cache.levelAreaScale[2], 0.0625f);
  EXPECT_EQ(cache.levelAreaScale[3], 0.015625f);
  EXPECT_EQ(cache.groupCount, 3);
  // Starts are running sums of the sizes 10, 20 and 5: 0, 10, 30.
  EXPECT_EQ(cache.groupStart[0], 0u);
  EXPECT_EQ(cache.groupStart[1], 10u);
  EXPECT_EQ(cache.groupStart[2], 30u);
  EXPECT_EQ(cache.groupSize[1], 20u);
  ASSERT_EQ(cache.points.rows, 35u);
  ASSERT_EQ(cache.objectPoints.rows, 35u);
  EXPECT_EQ(cache.points.at(34, 0), 340.0f);
  EXPECT_EQ(cache.points.at(34, 1), 171.0f);
  EXPECT_EQ(cache.objectPoints.at(0, 0), 0.0f);
  EXPECT_EQ(cache.objectPoints.at(0, 1), 0.0f);
  EXPECT_FLOAT_EQ(cache.objectPoints.at(34, 0), 20.0f / 640.0f);

  // Clone 1 copies the pixels; two levels leave the other scales 0.
  Model small(2, 64, 48);
  const uint32_t one[1] = {2};
  // The cache still holds the four-level setup, where scale 2 was 0.0625 and group 1 started at
  // 10; both must return to 0. The cache also outlives small, which is declared later, so it needs
  // its own pixels here.
  ASSERT_TRUE(setupTrackingPoints(&small.pyramid, positions.data(), 2, 1, one, &cache, 1));
  EXPECT_EQ(cache.modelLevelCount, 2);
  EXPECT_NE(cache.modelLevels[1]->data, small.pyramid.levels[1]->data);
  EXPECT_EQ(cache.modelLevels[1]->external, 0);
  // Level 1 of a 64 x 48 model is 32 x 24, one byte per pixel.
  EXPECT_EQ(0, std::memcmp(cache.modelLevels[1]->data, small.pyramid.levels[1]->data, 24 * 32));
  EXPECT_EQ(cache.levelAreaScale[2], 0.0f);
  EXPECT_EQ(cache.groupStart[1], 0u);
}

TEST(TrackingPoints, RefusesPyramidsAndGroupsTheSelectionCannotUse) {
  Model four(4), five(5);
  ModelPyramid empty;
  const std::vector<int32_t> positions(2 * 35, 7);
  // The first three sizes add up to exactly 35, the point count, so the three-group rows that use
  // them are not refused for their sum.
  const uint32_t sizes[4] = {10, 20, 5, 1};
  const uint32_t tooMany[3] = {10, 20, 6};  // 36 of 35 points
  const struct {
    const char* what;
    const ModelPyramid* pyramid;
    int32_t groups;
    const uint32_t* sizes;
  } rows[] = {{"5 levels", &five.pyramid, 3, sizes},     {"4 groups", &four.pyramid, 4, sizes},
              {"0 levels", &empty, 3, sizes},            {"0 groups", &four.pyramid, 0, sizes},
              {"-1 groups", &four.pyramid, -1, sizes},   {"count + 1", &four.pyramid, 3, tooMany},
              {"null sizes", &four.pyramid, 3, nullptr}, {"null pyramid", nullptr, 3, sizes}};
  for (const auto& row : rows) {
    FrameCache cache;
    EXPECT_FALSE(setupTrackingPoints(row.pyramid, positions.data(), 35, row.groups, row.sizes,
                                     &cache, 0))
        << row.what;
    // The group arrays have three entries, so even a refused call must not leave a larger count
    // for a later loop to follow.
    EXPECT_LE(cache.groupCount, 3) << row.what;
  }
  FrameCache cache;
  EXPECT_FALSE(setupTrackingPoints(&four.pyramid, nullptr, 35, 3, sizes, &cache, 0));
}

TEST(TrackingPoints, EachFailedAllocationFailsTheSetup) {
  Model model(4, 80, 60);
  const std::vector<int32_t> positions(2 * 20, 5);
  const uint32_t groups[2] = {12, 8};
  for (uint8_t clone : {0, 1}) {
    testing_support::runWithEachAllocationFailing([&](CountingAllocator& counter) {
      // Made anew inside the callback, so its destructor also runs on whatever a failed setup left
      // behind.
      FrameCache cache;
      const bool done =
          setupTrackingPoints(&model.pyramid, positions.data(), 20, 2, groups, &cache, clone);
      EXPECT_EQ(done, counter.failures() == 0);
      // Holds after failure too: any level the count still covers must have a record. A count of 0
      // passes without a check.
      for (int32_t k = 0; k < cache.modelLevelCount; ++k) ASSERT_NE(cache.modelLevels[k], nullptr);
    });
  }
}

}  // namespace
}  // namespace vizar
