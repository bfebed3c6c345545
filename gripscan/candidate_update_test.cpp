/*
 * Checks how a tracked hand is updated from frame to frame, first through the small scoring and
 * averaging steps on hand-made values, then through whole track calls on synthetic YUYV frames.
 * The step tests fill a bare candidate or plain arrays and need no image. The later tests use a
 * tracker block: a first frame with a hint starts the hand, further frames without hints move it
 * or keep it still, and the test then reads the candidate's own state.
 */
#include "gripscan/candidate_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gripscan/testing/tracker_block.h"
#include "gripscan/testing/yuyv_scene.h"
#include "gripscan/tracker_calls.h"
#include "platform/crt_random.h"

namespace gripscan {
namespace {

using gripscan_testing::SkinPatch;
using gripscan_testing::TrackerBlock;

struct ScoreFixture {
  ScoreFixture() {
    params.setInitParams(HandInitOptions{1200, 3});
    params.setImageWidth(640);
    params.setImageHeight(480);
  }
  void window(float cx, float cy, float w, float h) {
    hand.centreX = cx;
    hand.centreY = cy;
    hand.windowWidth = w;
    hand.windowHeight = h;
  }
  GripscanParams params;
  HandCandidate hand;
};

// With f the visible share of the window, the score is 0 up to the knee and then rises linearly to
// 1: f = 0.95 with knee 0.75 gives (0.95 - 0.75) / 0.25 = 0.8. With knee 1 only a fully visible
// window scores, and that case must not become 0 / 0.
TEST(VisibilityScore, ShareOfTheWindowInTheFrame) {
  struct Row {
    float cx, cy, w, h, knee, expected;
  } rows[] = {
      {0.5f, 0.5f, 100, 100, 0.75f, 1.0f},
      {0.0f, 0.5f, 100, 100, 0.75f, 0.0f},      // left half outside: f = 0.5
      {10.0f / 640, 0.5f, 100, 100, 0.75f, 0.0f},  // f = 0.6
      {45.0f / 640, 0.5f, 100, 100, 0.75f, 0.8f},  // f = 0.95 (left -5, right 94)
      {45.0f / 640, 0.5f, 100, 100, 0.0f, 0.95f},
      {45.0f / 640, 0.5f, 100, 100, 1.0f, 0.0f},
      {0.5f, 0.5f, 100, 100, 1.0f, 1.0f},
      {0.5f, 0.5f, 641, 100, 0.0f, 0.0f},       // wider than the frame
      {0.5f, 0.5f, 100, 481, 0.0f, 0.0f},
      {2.0f, 0.5f, 100, 100, 0.0f, 0.0f},       // right of the frame
      {0.5f, 1.2f, 100, 100, 0.0f, 0.0f},
      {1.0e20f, 0.5f, 100, 100, 0.0f, 0.0f},    // far beyond the int range
      {NAN, 0.5f, 100, 100, 0.0f, 0.0f},
      {0.5f, 0.5f, 1.0e30f, 100, 0.0f, 0.0f},
      {0.5f, 0.5f, 0, 0, 0.75f, 1.0f},          // no extent, inside: nothing divides by 0
      {0.0f, 0.5f, 0, 10, 0.75f, 0.0f},
  };
  for (const Row& row : rows) {
    ScoreFixture f;
    f.params.setVisibilityKnee(row.knee);
    f.window(row.cx, row.cy, row.w, row.h);
    const float got = visibilityScore(f.params, f.hand);
    EXPECT_NEAR(got, row.expected, 1e-5f) << row.cx << " " << row.cy << " " << row.w << " knee " << row.knee;
  }
}

// The score depends on spread over reference: it climbs from 0 at ratio 0.2 to 1 at ratio 1, then
// falls to 0 at the high tolerance of 3. So 6 / 10 gives (0.6 - 0.2) / 0.8 = 0.5, and 25 / 10
// gives (3 - 2.5) / 2 = 0.25.
TEST(ShapeScore, AgainstTheReferenceSpread) {
  ScoreFixture f;
  f.hand.referenceSpreadX = 10;
  f.hand.referenceSpreadY = 10;
  f.hand.spreadX = 1;  // far too narrow
  f.hand.spreadY = 10;
  EXPECT_EQ(shapeScore(f.params, f.hand), 1.0f);  // still warming up
  // The score stays 1 whatever the spread until enough frames have been analysed; 26 calls end
  // that warm-up.
  for (int32_t i = 0; i < 26; ++i) f.hand.addFramesAnalysed();
  EXPECT_EQ(shapeScore(f.params, f.hand), 0.0f);
  const float rows[][3] = {{2, 10, 0}, {6, 10, 0.5f}, {10, 10, 1}, {20, 10, 0.5f}, {30, 10, 0}, {10, 25, 0.25f}};
  for (const auto& row : rows) {
    f.hand.spreadX = row[0];
    f.hand.spreadY = row[1];
    EXPECT_NEAR(shapeScore(f.params, f.hand), row[2], 1e-6f) << row[0] << " " << row[1];
  }
  // The last row's spreads are still set, so Y is 2.5 times its reference. A high tolerance of 1
  // must still give 1, although the falling edge would have a width of 0.
  f.params.setShapeToleranceHigh(1.0f);
  EXPECT_EQ(shapeScore(f.params, f.hand), 1.0f);
  // A reference spread of 0 scores 0 without dividing by 0.
  f.params.setShapeToleranceHigh(3.0f);
  f.hand.referenceSpreadX = 0;
  EXPECT_EQ(shapeScore(f.params, f.hand), 0.0f);
}

// The factor is 1 outside the outer knees, the floor between the inner ones and linear in between:
// v = 0.15 lies halfway from 0.1 to 0.2 and gives (1 + 0.2) / 2 = 0.6.
TEST(VelocityBlend, KneesAndFloor) {
  ScoreFixture f;
  f.params.setVelocityBlendFloor(0.2f);
  f.hand.stepX = f.hand.stepY = 2.0f;
  EXPECT_EQ(velocityBlendFactor(f.params, f.hand, 100, 0), 1.0f);  // age below 2
  f.hand.addAge();
  f.hand.addAge();
  // Knees 0.1, 0.2, 0.5, 0.6.
  const float rows[][2] = {{0.1f, 1.0f}, {0.15f, 0.6f}, {0.3f, 0.2f}, {0.5f, 0.2f}, {0.55f, 0.6f}, {0.6f, 1.0f},
                           {5.0f, 1.0f}};
  for (const auto& row : rows) {
    // v is in grid steps: dx = 2 v pixels.
    EXPECT_NEAR(velocityBlendFactor(f.params, f.hand, 2 * row[0], 0), row[1], 1e-5f) << row[0];
  }
}

TEST(UpdateSteps, MeanMotionFloorsSmallMotion) {
  const float w[4] = {1, 1, 1, 1};
  const float mx[4] = {0.25f, 0.2499f, -1.0f, 0.0f};
  const float my[4] = {0, 0, 0, 0};
  // A component below the floor counts as 0 but its weight stays in the divisor, so 0.2499 adds
  // nothing and the mean is -0.75 / 4 = -0.1875.
  const MeanMotion m = meanMotion(w, mx, my, 4, 0.25f);
  EXPECT_FLOAT_EQ(m.x, (0.25f - 1.0f) / 4);  // exactly the floor counts
  const float none[4] = {0, 0, 0, 0};
  EXPECT_EQ(meanMotion(none, mx, my, 4, 0.25f).x, 0.0f);
  EXPECT_TRUE(isStill(0.25f, 0.2f));
  EXPECT_FALSE(isStill(0.25f, 0.25f));
}

// The second sample has weight but no depth. The mean of positives drops it from both sums, giving
// 1000 / 1.2, and the coverage is the weight with depth over all weight. The plain weighted mean
// keeps it in the divisor and comes out lower, 1000 / 2.2.
TEST(UpdateSteps, DepthStatistics) {
  const float fg[4] = {1, 1, 0.2f, 0};
  const float depth[4] = {800, 0, 1000, 900};
  EXPECT_FLOAT_EQ(weightedMeanOfPositive(fg, depth, 4), (800 + 200) / 1.2f);
  EXPECT_FLOAT_EQ(depthCoverage(fg, depth, 4), 1.2f / 2.2f);
  // Depth only where no weight lies: no mean rather than 0 / 0.
  const float zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(weightedMeanOfPositive(zero, depth, 4), 0.0f);
  EXPECT_EQ(depthCoverage(zero, depth, 4), 0.0f);
  EXPECT_EQ(depthRatioScale(900, 450), 2.0f);
  EXPECT_EQ(depthRatioScale(0, 450), 1.0f);
  EXPECT_FLOAT_EQ(weightedMean(fg, depth, 4), (800 + 200) / 2.2f);
}

TEST(UpdateSteps, WeightedCentroidShiftOverThePointsInTheFrame) {
  ScoreFixture f;
  f.window(0.4f, 0.6f, 100, 100);
  platform::crtSrand(41);
  auto next = [](uint32_t range) { return static_cast<uint32_t>(platform::crtRand()) % range; };
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t n = 1 + static_cast<int32_t>(next(300));
    std::vector<int32_t> xs(n), ys(n);
    std::vector<float> w(n);
    double sw = 0, sx = 0, sy = 0;
    for (int32_t i = 0; i < n; ++i) {
      // x runs from -60 to 699 and y from -60 to 539, so points can fall past every side of the
      // frame and must then be skipped.
      xs[i] = static_cast<int32_t>(next(760)) - 60;
      ys[i] = static_cast<int32_t>(next(600)) - 60;
      w[i] = static_cast<float>(next(1001)) / 1000.0f;
      if (xs[i] < 0 || xs[i] >= 640 || ys[i] < 0 || ys[i] >= 480) continue;
      sw += w[i];
      sx += double(w[i]) * xs[i];
      sy += double(w[i]) * ys[i];
    }
    f.hand.pointCount = n;
    float cx = 99, cy = 99;
    weightedCentroidShift(f.params, f.hand, xs.data(), ys.data(), w.data(), &cx, &cy);
    // Reached when every drawn point lies outside the frame or has weight 0, most easily with n =
    // 1; the quotients below would then be 0 / 0.
    if (sw <= 0) {
      EXPECT_EQ(cx, 0.0f);
      EXPECT_EQ(cy, 0.0f);
      continue;
    }
    EXPECT_NEAR(cx, sx / sw - 0.4 * 640, 2e-2) << trial;
    EXPECT_NEAR(cy, sy / sw - 0.6 * 480, 2e-2) << trial;
  }
  // One point in the frame: the shift to it exactly; the rest do not count.
  const int32_t xs[3] = {300, -1, 640}, ys[3] = {200, 5, 5};
  // The points just past the left and right edges carry weight 9, so counting either would pull
  // the centroid far from (300, 200). The window centre is 0.4 * 640 = 256 by 0.6 * 480 = 288.
  const float w[3] = {0.25f, 9.0f, 9.0f};
  f.hand.pointCount = 3;
  float cx = 0, cy = 0;
  weightedCentroidShift(f.params, f.hand, xs, ys, w, &cx, &cy);
  EXPECT_EQ(cx, 300.0f - 256.0f);
  EXPECT_EQ(cy, 200.0f - 288.0f);
  // Weights summing to 0 or less, or no points: no shift.
  const float cancel[3] = {0.0f, 0.0f, 0.0f};
  cx = cy = 5;
  weightedCentroidShift(f.params, f.hand, xs, ys, cancel, &cx, &cy);
  EXPECT_EQ(cx, 0.0f);
  EXPECT_EQ(cy, 0.0f);
  f.hand.pointCount = 0;
  cx = cy = 5;
  weightedCentroidShift(f.params, f.hand, nullptr, nullptr, nullptr, &cx, &cy);
  EXPECT_EQ(cx, 0.0f);
  EXPECT_EQ(cy, 0.0f);
}

// A patch moving 2 px a frame, for updates that take the moving branch.
struct MovingPatch {
  // The hint gives centre and size as fractions of the frame and matches the patch's start, which
  // is why frame() moves the patch only after tracking it.
  MovingPatch() : block(2) {
    const float hints[1][4] = {{(patch.x + 35.0f) / 640, (patch.y + 45.0f) / 480, 70.0f / 640, 90.0f / 480}};
    frame(hints, 1);
  }
  void frame(const float (*hints)[4] = nullptr, int32_t count = 0) {
    const auto image = gripscan_testing::yuyvFrame(640, 480, 1280, {patch});
    const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, 1.1f};
    HandResult out[2];
    int32_t n = 0;
    // A failed ASSERT leaves only this function, not the calling test, and the patch then stays
    // where it was.
    ASSERT_EQ(track(image.data(), &params, hints, count, out, 2, &n, block.data()), 0);
    patch.x += 2;
  }
  SkinPatch patch{200, 180, 70, 90};
  TrackerBlock block;
};

// Without a depth image a hand has no depth map: its combined weights are
// the motion cue times the foreground, not shrunk by 1 - 0.9699.
TEST(CandidateUpdate, HandWithoutDepthKeepsUnscaledWeights) {
  MovingPatch m;
  GripscanTracker& t = *m.block.tracker;
  HandCandidate& h = m.block.hand(0);
  bool moved = false;
  // The hand may need several frames before it is judged moving. Stopping at the first such frame
  // keeps the tracker's motionCue and the hand's maps from the same update.
  for (int32_t f = 0; f < 12 && !moved; ++f) {
    m.frame();
    moved = h.isStatic == 0;
  }
  ASSERT_TRUE(moved);
  float maxWeight = 0;
  for (int32_t i = 0; i < h.pointCount; ++i) {
    ASSERT_EQ(h.combinedWeights()[i], t.motionCue[i] * h.foregroundMap()[i]) << i;
    maxWeight = std::fmax(maxWeight, h.combinedWeights()[i]);
  }
  EXPECT_GT(maxWeight, 0.0f);
  EXPECT_EQ(h.meanDepth, 0.0f);
  EXPECT_EQ(h.referenceDepth, 0.0f);
  EXPECT_EQ(h.depthCoverage, 0.0f);
  EXPECT_EQ(h.scaleX, 1.0f);
}

// A hand with a depth image reads it: mean depth, a reference depth taken
// once, and the depth ratio as its box scale.
TEST(CandidateUpdate, DepthImageSetsDepthAndScale) {
  MovingPatch m;
  HandCandidate& h = m.block.hand(0);
  std::vector<int16_t> depth(160 * 120, 1000);
  const HandDepthImage image{depth.data(), 160, 120, 160, 0, 0, 1, 1};
  ASSERT_EQ(setDepthImage(0, &image, m.block.data()), 0);
  EXPECT_EQ(h.depthSet, 1);
  m.frame();
  EXPECT_NEAR(h.referenceDepth, 1000.0f, 0.01f);
  EXPECT_NEAR(h.meanDepth, 1000.0f, 0.01f);
  EXPECT_FLOAT_EQ(h.depthCoverage, 1.0f);
  // image points at the vector's storage, so the values change in place; growing the vector here
  // could leave that pointer dangling.
  for (auto& d : depth) d = 500;  // the hand came twice as close
  for (int32_t f = 0; f < 10; ++f) {
    ASSERT_EQ(setDepthImage(0, &image, m.block.data()), 0);
    m.frame();
  }
  // The reference keeps its first value while the mean follows, so the scale is 1000 / 500 = 2 and
  // the box grows from 70 to 140 pixels of 640.
  EXPECT_NEAR(h.referenceDepth, 1000.0f, 0.01f);
  EXPECT_NEAR(h.meanDepth, 500.0f, 0.01f);
  EXPECT_NEAR(h.scaleX, 2.0f, 1e-5f);
  EXPECT_NEAR(h.boxWidth, 2.0f * 70.0f / 640, 1e-6f);
}

// The same picture is tracked six times, so nothing moves between frames. The weights must stay
// exactly as the hinted frame left them, with no frame counted as analysed and no drift in the
// position.
TEST(CandidateUpdate, StillHandKeepsItsModel) {
  TrackerBlock b(1);
  const auto image = gripscan_testing::yuyvFrame(640, 480, 1280, {{200, 180, 70, 90}});
  const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, 1.1f};
  const float hints[1][4] = {{235.0f / 640, 225.0f / 480, 70.0f / 640, 90.0f / 480}};
  HandResult out[1];
  int32_t n = 0;
  ASSERT_EQ(track(image.data(), &params, hints, 1, out, 1, &n, b.data()), 0);
  HandCandidate& h = b.hand(0);
  const std::vector<float> model(h.accumulatedWeights(), h.accumulatedWeights() + h.pointCount);
  for (int32_t f = 0; f < 5; ++f) ASSERT_EQ(track(image.data(), &params, nullptr, 0, out, 1, &n, b.data()), 0);
  EXPECT_EQ(h.isStatic, 1);
  EXPECT_EQ(h.framesAnalysed(), 0);
  for (int32_t i = 0; i < h.pointCount; ++i) ASSERT_EQ(h.accumulatedWeights()[i], model[static_cast<size_t>(i)]);
  EXPECT_EQ(out[0].x, hints[0][0]);
  EXPECT_EQ(out[0].score, 1.0f);
}

}  // namespace
}  // namespace gripscan
