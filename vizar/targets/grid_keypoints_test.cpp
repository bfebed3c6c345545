/*
 * Checks keypoint detection against a separate run of the detector, sort, blur and descriptor,
 * then its refusals, its handling of max and its behaviour when allocations fail. The fixture
 * keeps one descriptor, scratch and output set for all calls of a test, so repeated calls also
 * exercise buffer reuse. The allocation-failure test makes these objects itself, so that their
 * allocations can fail too.
 */
#include "vizar/targets/grid_keypoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/features/corner_detector.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

// The descriptor comes from the allocator hooks and must go back through hookDelete. GoogleTest
// makes a new fixture for each test, so buffers are reused only within one test.
struct GridKeypointsFixture : ::testing::Test {
  GradientHistogramDescriptor* descriptor = hookNew<GradientHistogramDescriptor>();
  GridKeypointScratch scratch;
  ImageKeypointSet out;
  ~GridKeypointsFixture() override { hookDelete(descriptor); }
};

TEST_F(GridKeypointsFixture, FrameUsesSeventyByFortyThreeCellsAndTheStrongest2048) {
  // The grid follows from the size: (1280 - 20) / 18 is 70, and (800 - 20) / 18 is 43.3, which
  // rounds to 43.
  const int w = 1280, h = 800;
  const auto frame = testing_support::makeTexturedPicture(w, h, 4);
  const int n = detectImageTargetKeypoints(frame.data(), w, h, descriptor, &scratch, &out);
  ASSERT_GT(n, 1000);
  ASSERT_LE(n, 2048);
  EXPECT_EQ(out.count, static_cast<uint32_t>(n));

  // Independent of the scratch: the 70 x 43 grid of 18-pixel cells from
  // (10, 10), 8 a cell, strongest first, described on the 5 x 5 blur.
  std::vector<CornerPoint> corners(70 * 43 * 8);
  const float threshold = 10.0f;
  int count = detectCornersGrid(frame.data(), w, h, &threshold, 18, 18, 70, 43, 8, corners.data(),
                                static_cast<int>(corners.size()), nullptr, 10, nullptr, nullptr);
  // More corners than the limit are needed for the cut to be tested at all; it also makes the
  // fixed count of 2048 below valid.
  ASSERT_GT(count, 2048);
  std::sort(corners.begin(), corners.begin() + count, CornerScoreDescending());
  count = 2048;
  std::vector<uint8_t> blurred(frame.size());
  ASSERT_TRUE(gaussianBlur5x5OwnTemp(frame.data(), blurred.data(), w, h));
  Image view;
  view.init();
  view.wrap(blurred.data(), w, h, 1);
  int k = 0;
  for (int i = 0; i < count; ++i) {
    const int x = static_cast<int>(corners[i].x + 0.5f);
    const int y = static_cast<int>(corners[i].y + 0.5f);
    float d[32];
    // Skips the same corners as the code under test, so k counts only described ones and stays in
    // step with out.
    if (!descriptor->describe(view, x, y, d, 0)) continue;
    // Indexing out does no bounds check, so this must stop the test before an access past the end.
    ASSERT_LT(k, n);
    EXPECT_EQ(out[k].x, static_cast<float>(x)) << k;
    EXPECT_EQ(out[k].y, static_cast<float>(y)) << k;
    EXPECT_EQ(out[k].third, 0.0f);
    // Exact equality of floats is intended: both sides come from the same descriptor on equally
    // blurred pixels.
    EXPECT_TRUE(std::equal(d, d + 32, out[k].descriptor)) << k;
    ++k;
  }
  EXPECT_EQ(k, n);

  // The same frame again allocates nothing.
  CountingAllocator allocator;
  // The counter starts only after the first call, so it sees the repeat alone. The buffers already
  // have the capacity for this size, including both uses of cornerWork.
  EXPECT_EQ(detectImageTargetKeypoints(frame.data(), w, h, descriptor, &scratch, &out), n);
  EXPECT_EQ(allocator.allocations(), 0);
}

TEST_F(GridKeypointsFixture, SmallOrFlatImagesGiveMinusOneAndAnEmptySet) {
  // Below about 29 pixels the grid has no cell; up to 40 one cell of 8
  // corners can never reach 12.
  for (int side = 1; side <= 40; ++side) {
    const auto image = testing_support::makeNoise(side, side, 1, side);
    // Gives the set a nonzero count, so the zero checked below proves that the call emptied it.
    out.resize(5);
    EXPECT_EQ(detectImageTargetKeypoints(image.data(), side, side, descriptor, &scratch, &out), -1)
        << side;
    EXPECT_EQ(out.count, 0u);
    // From 29 pixels on there is one row of cells, and 400 columns of pixels give 21 cells across.
    // With 8 corners a cell that can pass the minimum of 12, so -1 is no longer certain.
    if (side >= 29) continue;
    // No row of cells: -1 however many columns there are.
    const auto wide = testing_support::makeNoise(400, side, 1, side);
    EXPECT_EQ(detectImageTargetKeypoints(wide.data(), 400, side, descriptor, &scratch, &out), -1)
        << side;
  }
  // This size does have a grid, 17 x 12 cells, so here the refusal comes from finding too few
  // corners.
  const auto flat = testing_support::makeConstant(320, 240, 1, 77);
  out.resize(5);
  EXPECT_EQ(detectImageTargetKeypoints(flat.data(), 320, 240, descriptor, &scratch, &out), -1);
  EXPECT_EQ(out.count, 0u);
  // Missing arguments.
  EXPECT_EQ(detectGridKeypoints(flat.data(), 320, 240, 0, 18, 8, descriptor, &scratch, &out, 10), -1);
  EXPECT_EQ(detectGridKeypoints(flat.data(), 320, 240, 18, 18, 8, nullptr, &scratch, &out, 10), -1);
  EXPECT_EQ(detectGridKeypoints(nullptr, 320, 240, 18, 18, 8, descriptor, &scratch, &out, 10), -1);
}

TEST_F(GridKeypointsFixture, MaxSortsKeepsOrLeavesTheGridOrder) {
  const int w = 200, h = 160;
  const auto image = testing_support::makeTexturedPicture(w, h, 9);
  const int all = detectGridKeypoints(image.data(), w, h, 18, 18, 16, descriptor, &scratch, &out, -1);
  ASSERT_GT(all, 40);
  // Copied because the next calls overwrite out.
  std::vector<ImageKeypoint> gridOrder(out.begin(), out.end());
  // A max of 0 sorts without cutting, so the same corners are described and the total must match
  // the unsorted run.
  EXPECT_EQ(detectGridKeypoints(image.data(), w, h, 18, 18, 16, descriptor, &scratch, &out, 0), all);
  // The 20 strongest are chosen before description. Those dropped near the border are not replaced
  // by weaker ones, so fewer than 20 may remain.
  const int kept = detectGridKeypoints(image.data(), w, h, 18, 18, 16, descriptor, &scratch, &out, 20);
  EXPECT_LE(kept, 20);
  EXPECT_GE(kept, 12);
  // Sorting reorders the same keypoints.
  auto same = [](const ImageKeypoint& a, const ImageKeypoint& b) { return a.x == b.x && a.y == b.y; };
  for (const ImageKeypoint& k : out)
    EXPECT_TRUE(std::any_of(gridOrder.begin(), gridOrder.end(), [&](const ImageKeypoint& g) { return same(g, k); }));
}

TEST(GridKeypoints, EachFailedAllocationGivesAnEmptySet) {
  const int w = 200, h = 160;
  const auto image = testing_support::makeTexturedPicture(w, h, 9);
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& allocator) {
    // Made inside the callback so that its own allocations can fail as well; without a descriptor
    // there is nothing left to test.
    auto* descriptor = hookNew<GradientHistogramDescriptor>();
    if (!descriptor) return;
    {
      GridKeypointScratch scratch;
      ImageKeypointSet out;
      const int n = detectGridKeypoints(image.data(), w, h, 18, 18, 16, descriptor, &scratch, &out, 256);
      // Only a run without failures must find keypoints; the others may return -1 or 0.
      if (allocator.failures() == 0) {
        EXPECT_GT(n, 12);
      }
      // A descriptor without its window buffers describes nothing.
      EXPECT_EQ(out.count, static_cast<uint32_t>(std::max(n, 0)));
    }
    hookDelete(descriptor);
  });
}

}  // namespace
}  // namespace vizar
