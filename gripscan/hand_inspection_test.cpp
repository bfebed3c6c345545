/*
 * Runs the inspection calls against a real tracker that has taken one 640 x 480 frame and two
 * hints, so the grids and arrays read here are the ones tracking produced. The fixture makes hand
 * 0 in the middle of the frame and hand 1 across its left edge, and the tests address them by
 * those ids. Results are compared with the hand records in the block. The colour ramp is checked
 * from a table and needs no tracker.
 */
#include "gripscan/hand_inspection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gripscan/testing/tracker_block.h"
#include "gripscan/testing/yuyv_scene.h"
#include "gripscan/tracker_calls.h"

namespace gripscan {
namespace {

using gripscan_testing::TrackerBlock;
constexpr int32_t kError = GRIPSCAN_ERROR_INVALID_ARGUMENT;

// One hand of a 0.1 x 0.1 hint at (0.5, 0.5); one at the left edge.
struct Hands {
  Hands() : block(3) {
    const auto image = gripscan_testing::yuyvFrame(640, 480, 1280, {});
    const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, 1.1f};
    // The second box is centred on x = 0 and spans -0.05 to 0.05, so part of its grid lies outside
    // the frame. The first spans 0.45 to 0.55; the two do not overlap and both hints are accepted.
    const float hints[2][4] = {{0.5f, 0.5f, 0.1f, 0.1f}, {0.0f, 0.2f, 0.1f, 0.1f}};
    HandResult out[3];
    int32_t n = 0;
    EXPECT_EQ(track(image.data(), &params, hints, 2, out, 3, &n, block.data()), 0);
    // The tests rely on both hands existing, with ids 0 and 1 in the order of the hints.
    EXPECT_EQ(n, 2);
  }
  TrackerBlock block;
};

TEST(HandPoints, ListsInFramePoints) {
  Hands h;
  const HandCandidate& centre = h.block.hand(0);
  std::vector<float> xs(1200), ys(1200), c(1200), a(1200), fg(1200), d(1200);
  std::vector<int32_t> idx(1200);
  // Starts at -1 so that a count left unwritten would be noticed.
  int32_t count = -1;
  ASSERT_EQ(getHandPoints(0, 1200, &count, xs.data(), ys.data(), idx.data(), c.data(), a.data(), fg.data(),
                          d.data(), h.block.data()),
            0);
  // This hand lies wholly inside the frame, so no point is skipped and list positions equal grid
  // indices.
  EXPECT_EQ(count, centre.pointCount);
  EXPECT_EQ(idx[5], 5);
  EXPECT_EQ(fg[5], centre.foregroundMap()[5]);
  EXPECT_GT(xs[0], 0.4f);
  EXPECT_LT(xs[0], 0.5f);
  // The edge hand lists only its in-frame points, with their grid indices.
  ASSERT_EQ(getHandPoints(1, 1200, &count, xs.data(), ys.data(), idx.data(), nullptr, nullptr, nullptr, nullptr,
                          h.block.data()),
            0);
  const HandCandidate& edge = h.block.hand(1);
  EXPECT_LT(count, edge.pointCount);
  EXPECT_GT(count, 0);
  // The first grid points fall left of the frame and are skipped, so the list starts at a later
  // index.
  EXPECT_GT(idx[0], 0);
  EXPECT_GE(xs[0], 0.0f);

  // With room for one point, the second ends the listing with an error, while the first stays
  // listed.
  ASSERT_EQ(getHandPoints(0, 1, &count, xs.data(), ys.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          h.block.data()),
            kError);
  EXPECT_EQ(count, 1);
  // An unknown id is not an error, but it must bring the count of 1 left by the previous call back
  // to 0.
  ASSERT_EQ(getHandPoints(9, 1, &count, xs.data(), ys.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          h.block.data()),
            0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(getHandPoints(0, 0, &count, xs.data(), ys.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          h.block.data()),
            kError);
  EXPECT_EQ(getHandPoints(0, 5, nullptr, xs.data(), ys.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          h.block.data()),
            kError);
  EXPECT_EQ(getHandPoints(0, 5, &count, xs.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          h.block.data()),
            kError);
}

TEST(HandMask, WritesOneFrameMask) {
  Hands h;
  HandCandidate& hand = h.block.hand(0);
  // Row-major: 0 and 0.25 are the top row, 0.5 and 0.75 the bottom row.
  const float data[4] = {0.0f, 0.25f, 0.5f, 0.75f};  // 2 x 2
  // A rectangle missing the window: every value 1.
  for (int32_t i = 0; i < hand.pointCount; ++i) hand.mask()[i] = 0.3f;
  // Covers pixels 0 to 127 across and 0 to 95 down, well away from the hand around (320, 240). The
  // 0.3 written before must be replaced at every point.
  const HandMaskImage away{data, 2, 2, 0.0f, 0.0f, 0.2f, 0.2f};
  ASSERT_EQ(setHandMask(0, &away, h.block.data()), 0);
  for (int32_t i = 0; i < hand.pointCount; ++i) ASSERT_EQ(hand.mask()[i], 1.0f);
  // Over the whole frame: the quadrant under each point.
  const HandMaskImage all{data, 2, 2, 0.0f, 0.0f, 1.0f, 1.0f};
  // The cells are now 320 x 240 pixels and meet at the hand's centre. The first grid point falls
  // in the top-left cell and the last in the bottom-right one.
  ASSERT_EQ(setHandMask(0, &all, h.block.data()), 0);
  EXPECT_EQ(hand.mask()[0], 0.0f);                    // top-left of a window centred in the frame
  EXPECT_EQ(hand.mask()[hand.pointCount - 1], 0.75f);  // bottom-right

  const float nan = NAN;
  // Each entry breaks one rule only, so no check can hide behind another.
  const HandMaskImage bad[] = {{nullptr, 2, 2, 0, 0, 1, 1}, {data, 0, 2, 0, 0, 1, 1},  {data, 2, -1, 0, 0, 1, 1},
                               {data, 2, 2, nan, 0, 1, 1},   {data, 2, 2, 0, INFINITY, 1, 1},
                               {data, 2, 2, 0, 0, 0, 1},     {data, 2, 2, 0, 0, 1, nan}, {data, 2, 2, 0, 0, INFINITY, 1}};
  for (const HandMaskImage& m : bad) EXPECT_EQ(setHandMask(0, &m, h.block.data()), kError);
  EXPECT_EQ(setHandMask(0, nullptr, h.block.data()), kError);
  EXPECT_EQ(setHandMask(5, &all, h.block.data()), kError);
  EXPECT_EQ(setHandMask(0, &all, nullptr), kError);
}

TEST(HandCount, CountsLiveHands) {
  Hands h;
  EXPECT_EQ(handCount(h.block.data()), 2);
  EXPECT_EQ(handCount(nullptr), 0);
  // A zeroed block stands for one that was never initialised; uint64_t keeps it aligned to 8
  // bytes.
  std::vector<uint64_t> zeros(100, 0);
  EXPECT_EQ(handCount(zeros.data()), 0);
}

TEST(WeightColour, Ramp) {
  struct Row {
    float value, saturation;
    uint8_t c0, c1, c2;
  } rows[] = {
      {0.5f, 0.0f, 255, 255, 0},    {-3.0f, 1.0f, 0, 0, 0},          {0.0f, 1.0f, 0, 0, 0},
      {0.4407842f, 1.0f, 255, 0, 0}, {0.7027177f, 1.0f, 255, 255, 0}, {0.8735412f, 1.0f, 0, 255, 0},
      {0.9405881f, 1.0f, 255, 255, 255}, {1.0f, 1.0f, 0, 255, 255},       {7.0f, 1.0f, 0, 255, 255},
      {NAN, NAN, 255, 0, 0},
  };
  for (const Row& row : rows) {
    // No expected channel is 9, so a channel left unwritten would fail.
    uint8_t c[3] = {9, 9, 9};
    EXPECT_EQ(weightToColour(&c[0], &c[1], &c[2], row.value, row.saturation), 0);
    EXPECT_EQ(c[0], row.c0) << row.value << " " << row.saturation;
    EXPECT_EQ(c[1], row.c1) << row.value << " " << row.saturation;
    EXPECT_EQ(c[2], row.c2) << row.value << " " << row.saturation;
  }
}

}  // namespace
}  // namespace gripscan
