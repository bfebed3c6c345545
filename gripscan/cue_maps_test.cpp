/*
 * Checks the cue functions one at a time on grids of up to four points, with expected values
 * worked out by hand from the default parameters. The tests follow the order in which the cues are
 * used: profile weights from the mean motion, then the direction, magnitude and depth maps, then
 * their combination. The fixture supplies parameters and a hand, and tests shrink pointCount when
 * they pass shorter arrays.
 */
#include "gripscan/cue_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace gripscan {
namespace {

struct CueFixture {
  // The slice is a member declared before the hand, so the storage passed to init exists first and
  // outlives the hand. Each map function reads pointCount entries, so the arrays in the tests need
  // four unless a test lowers it.
  CueFixture() : slice(64 * 6) {
    params.setInitParams(HandInitOptions{1200, 3});
    params.setImageWidth(640);
    params.setImageHeight(480);
    hand.init(64, slice.data());
    hand.pointCount = 4;
    hand.motionWindowX = 11;
    hand.motionWindowY = 11;
  }
  GripscanParams params;
  std::vector<float> slice;
  HandCandidate hand;
};

TEST(CueWeights, StillAndModerateMotion) {
  CueFixture f;
  float w[4];
  computeCueWeights(f.params, w, 0.0f, 0.0f);
  EXPECT_EQ(w[0], 1.0f);
  EXPECT_EQ(w[1], 0.0f);
  EXPECT_EQ(w[2], 0.0f);
  EXPECT_EQ(w[3], 0.0f);
  computeCueWeights(f.params, w, 0.21f, 0.28f);  // m = 0.35
  EXPECT_NEAR(w[0], 0.5f, 1e-6f);
  EXPECT_NEAR(w[1], 0.5f, 1e-6f);
  EXPECT_EQ(w[2], 0.0f);
  // Halfway up its rise the depth cue has half its full weight, 0.5 * 0.9699 = 0.48495.
  EXPECT_NEAR(w[3], 0.48495f, 1e-6f);
  computeCueWeights(f.params, w, 3.0f, 0.0f);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[1], 1.0f);
  EXPECT_EQ(w[3], 0.9699f);
}

// Each profile lists the full weight first, then rise0, rise1, fall0 and fall1. On the rising edge
// from 0.5 to 1, m = 0.75 gives 2 * 0.25 / 0.5 = 1.
TEST(CueWeights, ProfileRules) {
  struct Row {
    CueProfile p;
    float m, expected;
  } rows[] = {
      {{2, 0, 0, 0, 0}, 5.0f, 2.0f},       // no breakpoints: the full weight
      {{2, 1, 0, 0, 0}, 0.5f, 0.0f},       // below rise0
      {{2, 1, 0, 0, 0}, 1.5f, 0.0f},       // only rise0, past it: nothing applies
      {{2, 0, 0, 1, 2}, 1.5f, 1.0f},       // falling edge
      {{2, 0, 0, 1, 2}, 2.5f, 0.0f},       // past the fall
      {{2, 0.5f, 1, 0, 0}, 0.75f, 1.0f},   // rising edge
  };
  for (const Row& row : rows) EXPECT_FLOAT_EQ(evaluateCueProfile(row.p, row.m), row.expected) << row.m;
}

TEST(DirectionCue, ToleranceAndWrapAround) {
  CueFixture f;
  const double deg = 3.14159265358979 / 180;
  // Mean motion along 0 degrees; points at 90, 10, -10 degrees.
  const float angles[] = {90, 10, -10, 0};
  float mx[4], my[4], cx[4] = {0.64f, 0.64f, 0.64f, 0.64f}, cy[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  for (int32_t i = 0; i < 4; ++i) {
    mx[i] = static_cast<float>(std::cos(angles[i] * deg));
    my[i] = static_cast<float>(std::sin(angles[i] * deg));
  }
  float out[4];
  // The confidences combine to sqrt(0.64 * 0.25) = 0.4. With a tolerance of 15 degrees, a point 10
  // degrees off on either side keeps 5 / 15 of that, and one at 90 degrees nothing.
  motionDirectionCue(f.params, f.hand, out, PointMotion{mx, my, cx, cy}, 1.0f, 0.0f);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], (5.0f / 15.0f) * 0.4f, 1e-5f);
  EXPECT_NEAR(out[2], (5.0f / 15.0f) * 0.4f, 1e-5f);
  EXPECT_NEAR(out[3], 0.4f, 1e-6f);

  // -179 and 179 degrees are 2 degrees apart.
  float px[1] = {static_cast<float>(std::cos(179 * deg))}, py[1] = {static_cast<float>(std::sin(179 * deg))};
  f.hand.pointCount = 1;
  motionDirectionCue(f.params, f.hand, out, PointMotion{px, py, cx, cy},
                     static_cast<float>(std::cos(-179 * deg)), static_cast<float>(std::sin(-179 * deg)));
  // Without the wrap the difference would be 358 degrees and the result 0; with it, 15 - 2 = 13
  // degrees of the tolerance remain.
  EXPECT_NEAR(out[0], (13.0f / 15.0f) * 0.4f, 1e-4f);

  motionDirectionCue(f.params, f.hand, out, PointMotion{px, py, cx, cy}, 0.0f, 0.0f);
  EXPECT_EQ(out[0], 0.0f);
}

TEST(MagnitudeCue, NeedsMotionOnBothAxes) {
  CueFixture f;
  const float mx[4] = {11, 5.5f, 0, 20}, my[4] = {11, 5.5f, 3, 0.01f};
  const float cx[4] = {1, 1, 1, 0.5f}, cy[4] = {1, 1, 1, 0.5f};
  float out[4];
  motionMagnitudeCue(f.params, f.hand, out, PointMotion{mx, my, cx, cy});
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], std::sqrt((0.05f / 11) * (3 / 11.0f)));  // floored at motionCueLow
  // The x motion of 20 exceeds the window of 11 and counts as full, leaving just its confidence of
  // 0.5, while the y motion of 0.01 is raised to 0.05.
  EXPECT_FLOAT_EQ(out[3], std::sqrt(0.5f * (0.05f / 11) * 0.5f));
  // A window of 0 on one axis must clear the whole map, even for points that move strongly along
  // the other.
  f.hand.motionWindowY = 0;
  motionMagnitudeCue(f.params, f.hand, out, PointMotion{mx, my, cx, cy});
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(DepthCue, FactorsAtTheirBounds) {
  // The ramp is cubic, so 200.5 gives ((200.5 - 200) / 550) cubed.
  const float distance[][2] = {{200, 0}, {200.5f, std::pow(0.5f / 550, 3.0f)}, {750, 1}, {1000, 1},
                               {1050, 0.5f}, {1100, 0}, {1101, 0}, {0, 0}};
  for (const auto& row : distance) EXPECT_FLOAT_EQ(depthDistanceFactor(row[0]), row[1]) << row[0];
  const float offset[][2] = {{-750, 0}, {-625, 0.5f}, {-500, 1}, {0, 1}, {-1000, 0}};
  for (const auto& row : offset) EXPECT_FLOAT_EQ(depthOffsetFactor(row[0]), row[1]) << row[0];
}

TEST(DepthCue, PointsAgainstTheReference) {
  CueFixture f;
  const float depth[4] = {0, -5, 100, 1000};
  const int32_t xs[4] = {320, 320, 320, 320}, ys[4] = {240, 240, 240, 240};
  float out[4];
  // Without a field of view the distance is |dz|.
  depthDistanceCue(f.params, f.hand, out, depth, xs, ys, 1900.0f, 0.5f, 0.5f);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.0f);  // 1800 away
  EXPECT_EQ(out[3], 1.0f);  // 900 away, in front
  depthDistanceCue(f.params, f.hand, out, nullptr, xs, ys, 1900.0f, 0.5f, 0.5f);
  for (float v : out) EXPECT_EQ(v, 1.0f);
  // With a field of view, an offset above the reference counts, below not.
  f.params.setHorizontalFov(1.3211757f);
  f.params.setVerticalFov(0.9042110f);
  const int32_t above[1] = {0}, below[1] = {479};
  const int32_t centre[1] = {320};
  const float d[1] = {1000};
  f.hand.pointCount = 1;
  // The point lies below the reference, so its vertical offset is ignored and the distance stays
  // 1900 - 1000 = 900, on the plateau of the distance factor.
  depthDistanceCue(f.params, f.hand, out, d, centre, below, 1900.0f, 0.5f, 0.5f);
  EXPECT_EQ(out[0], 1.0f);
  // At the top edge the offset is about 486, which makes the distance about 1023 and puts the
  // point on the falling edge, at roughly 0.77.
  depthDistanceCue(f.params, f.hand, out, d, centre, above, 1900.0f, 0.5f, 0.5f);
  EXPECT_LT(out[0], 1.0f);
}

TEST(CueCombination, StrongestCueAtFullContrast) {
  const float motion[3] = {0.2f, 0.7f, 1.0f};
  const float depth[3] = {0.0f, 0.0f, 0.0f};
  float combined[3] = {5, 5, 5};
  float w[4] = {0.5f, 0.5f, 0.0f, 0.48495f};
  // Only the motion map: the combined weights are the motion cue.
  float s = combineCues(w, CueMaps{motion, nullptr, nullptr}, combined, 3);
  // Equality is exact because the only cue has share 1, so each factor is 0 + 1 * cue.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(combined[i], motion[i]);
  EXPECT_EQ(s, 0.5f);
  // With a depth map of zeros every weight shrinks by 1 - w3 / w1.
  s = combineCues(w, CueMaps{motion, nullptr, depth}, combined, 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(combined[i], motion[i] * (1 - 0.48495f / 0.5f));
  // No map of positive weight: the values stay and s is 0.
  float still[4] = {1, 0, 0, 0};
  float kept[3] = {3, 3, 3};
  // Both maps are present but have weight 0, so presence alone does not make a cue count.
  EXPECT_EQ(combineCues(still, CueMaps{motion, nullptr, depth}, kept, 3), 0.0f);
  EXPECT_EQ(kept[0], 3.0f);
}

}  // namespace
}  // namespace gripscan
