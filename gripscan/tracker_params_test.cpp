/*
 * Checks the tracker's parameter block by writing through its setters and reading back through its
 * getters. The first two tests pin the full set of values after construction and after init, which
 * differ in several fields. The clamping tests then feed in values outside each range, and the
 * rest cover the derived warm-up length, the choice of prune mode, cue profile indices, bulk
 * copies and the default options. Each test builds its own objects, so their order does not
 * matter.
 */
#include "gripscan/tracker_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace gripscan {
namespace {

// Used as setter input only. NaN compares unequal to itself, so it could not serve as an expected
// value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The four values after the weight follow the field order of CueProfile: the two rise points, then
// the two fall points. Comparison is exact, which holds because profiles are stored and copied
// without arithmetic.
void expectProfile(const CueProfile& p, float m, float a1, float a2, float a3, float a4) {
  EXPECT_EQ(p.maxWeight, m);
  EXPECT_EQ(p.rise0, a1);
  EXPECT_EQ(p.rise1, a2);
  EXPECT_EQ(p.fall0, a3);
  EXPECT_EQ(p.fall1, a4);
}

// Values of a block on which no setter has run. A changed member initialiser in the header must be
// matched here; init overwrites many of these fields, so the next test would not notice.
TEST(GripscanParams, ConstructionValues) {
  const GripscanParams p;
  EXPECT_EQ(p.pointsPerHand(), 0);
  EXPECT_EQ(p.pixelLayoutCode(), 1);
  EXPECT_EQ(p.windowScale(), 1.1f);
  EXPECT_EQ(p.imageWidth(), 0);
  EXPECT_EQ(p.imageHeight(), 0);
  EXPECT_EQ(p.learningRate(), 0.1f);
  EXPECT_EQ(p.motionWindowFraction(), 0.35f);
  EXPECT_EQ(p.maxTemporalDiff(), 5);
  EXPECT_EQ(p.maxGradient(), 5.0f);
  EXPECT_EQ(p.visibilityKnee(), 0.75f);
  EXPECT_EQ(p.minPointMotion(), 0.1f);
  EXPECT_EQ(p.adaptBoxSize(), 0);
  EXPECT_EQ(p.adaptWindowSize(), 0);
  EXPECT_EQ(p.shapeToleranceLow(), 0.2f);
  EXPECT_EQ(p.shapeToleranceHigh(), 3.0f);
  EXPECT_EQ(p.warmupFrames(), 15);
  EXPECT_EQ(p.sizeMode(), 0);
  EXPECT_EQ(p.foregroundBlend(), 0.8f);
  EXPECT_EQ(p.chromaWeight(), 0.5f);
  EXPECT_EQ(p.motionCueLow(), 1.0f);
  EXPECT_EQ(p.motionCueHigh(), 1.0f);
  EXPECT_EQ(p.directionToleranceDeg(), 15.0f);
  // All four profiles start at zero weight, and they stay so until setInitParams fills three of
  // them.
  for (int32_t k = 0; k < 4; ++k) expectProfile(p.cueProfile(k), 0, 0, 0, 0, 0);
  EXPECT_EQ(p.velocityBlendFloor(), 1.0f);
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(p.velocityKnee(k), 0.0f);
  EXPECT_EQ(p.scoreThreshold(), 0.5f);
  EXPECT_EQ(p.motionThreshold(), 0.1f);
  EXPECT_EQ(p.lifetimeFrames(), 120);
  EXPECT_EQ(p.pruneMode(), 3);
  EXPECT_EQ(p.maxHands(), 1);
  EXPECT_EQ(p.overlapThreshold(), 0.0f);
  EXPECT_EQ(p.overlapResolution(), 2);
  EXPECT_EQ(p.horizontalFov(), 0.0f);
  EXPECT_EQ(p.verticalFov(), 0.0f);
}

// Layout code 3 differs from the constructed and default value of 1, so the check shows that the
// option really reaches the field.
TEST(GripscanParams, ValuesAfterInit) {
  GripscanParams p;
  p.setInitParams(HandInitOptions{1200, 3});
  EXPECT_EQ(p.pointsPerHand(), 1200);
  EXPECT_EQ(p.pixelLayoutCode(), 3);
  EXPECT_EQ(p.windowScale(), 1.1f);
  EXPECT_EQ(p.learningRate(), 0.1f);
  EXPECT_EQ(p.motionWindowFraction(), 0.35f);
  EXPECT_EQ(p.maxTemporalDiff(), 5);
  EXPECT_EQ(p.maxGradient(), 5.0f);
  EXPECT_EQ(p.visibilityKnee(), 0.75f);
  // Construction leaves 0.1 here; 0.25 arrives through the default per-frame options that
  // setInitParams applies at its end. adaptBoxSize and motionThreshold change the same way.
  EXPECT_EQ(p.minPointMotion(), 0.25f);
  EXPECT_EQ(p.adaptBoxSize(), 1);
  // Init does not write this field, so it still holds its constructed value. The same goes for
  // sizeMode and directionToleranceDeg below.
  EXPECT_EQ(p.adaptWindowSize(), 0);
  EXPECT_EQ(p.shapeToleranceLow(), 0.2f);
  EXPECT_EQ(p.shapeToleranceHigh(), 3.0f);
  EXPECT_EQ(p.warmupFrames(), 15);
  EXPECT_EQ(p.sizeMode(), 0);
  EXPECT_EQ(p.foregroundBlend(), 0.8f);
  EXPECT_EQ(p.chromaWeight(), 0.5f);
  EXPECT_EQ(p.motionCueLow(), 0.05f);
  EXPECT_EQ(p.motionCueHigh(), 1.0f);
  EXPECT_EQ(p.directionToleranceDeg(), 15.0f);
  expectProfile(p.cueProfile(kCueStill), 1.0f, 0, 0, 0.1f, 0.6f);
  expectProfile(p.cueProfile(kCueMotion), 1.0f, 0.1f, 0.6f, 0, 0);
  // The one profile init leaves out, so it keeps the zeros from construction.
  expectProfile(p.cueProfile(kCueDirection), 0, 0, 0, 0, 0);
  expectProfile(p.cueProfile(kCueDepth), 0.9699f, 0.1f, 0.6f, 0, 0);
  EXPECT_EQ(p.velocityBlendFloor(), 1.0f);
  EXPECT_EQ(p.velocityKnee(0), 0.1f);
  EXPECT_EQ(p.velocityKnee(1), 0.2f);
  EXPECT_EQ(p.velocityKnee(2), 0.5f);
  EXPECT_EQ(p.velocityKnee(3), 0.6f);
  EXPECT_EQ(p.scoreThreshold(), 0.5f);
  EXPECT_EQ(p.motionThreshold(), 0.25f);
  EXPECT_EQ(p.lifetimeFrames(), 120);
  EXPECT_EQ(p.pruneMode(), 3);
  EXPECT_EQ(p.overlapThreshold(), 0.0f);
  // Init raises this from the constructed 2 to 3, the highest value the setter accepts.
  EXPECT_EQ(p.overlapResolution(), 3);
  // 15 warm-up frames plus trunc(1 / 0.1) = 10.
  EXPECT_EQ(p.warmupLength(), 25);
}

// One setter call and the value expected back. std::function takes both member function pointers,
// called with the block as first argument, and the lambdas needed for velocityKnee, whose
// accessors also take an index.
struct ClampRow {
  std::string name;
  std::function<void(GripscanParams&, float)> set;
  std::function<float(const GripscanParams&)> get;
  float in;
  float expected;
};

// Every clamping float setter, with its named cases and a NaN row each.
TEST(GripscanParams, FloatSettersClampAndReplaceNaN) {
  // The replacement is not always the nearest bound. A learningRate of 0 becomes 1 and a
  // maxGradient of 0 becomes 255, while the fields limited to [0, 1] through clampUnit go to the
  // bound they passed. NaN has its own result for each field: 0.75 for visibilityKnee, 0.2 for
  // shapeToleranceLow, 0 for chromaWeight. Rows such as learningRate 1 and maxGradient 255 show
  // that the upper bound itself is accepted.
  const std::vector<ClampRow> rows = {
      {"windowScale", &GripscanParams::setWindowScale, &GripscanParams::windowScale, 0.0f, 1.0f},
      {"windowScale", &GripscanParams::setWindowScale, &GripscanParams::windowScale, -1.0f, 1.0f},
      {"windowScale", &GripscanParams::setWindowScale, &GripscanParams::windowScale, 2.5f, 2.5f},
      {"windowScale", &GripscanParams::setWindowScale, &GripscanParams::windowScale, kNaN, 1.0f},
      {"learningRate", &GripscanParams::setLearningRate, &GripscanParams::learningRate, 0.0f, 1.0f},
      {"learningRate", &GripscanParams::setLearningRate, &GripscanParams::learningRate, 2.0f, 1.0f},
      {"learningRate", &GripscanParams::setLearningRate, &GripscanParams::learningRate, 1.0f, 1.0f},
      {"learningRate", &GripscanParams::setLearningRate, &GripscanParams::learningRate, kNaN, 1.0f},
      {"motionWindowFraction", &GripscanParams::setMotionWindowFraction, &GripscanParams::motionWindowFraction,
       0.0f, 1.0f},
      {"motionWindowFraction", &GripscanParams::setMotionWindowFraction, &GripscanParams::motionWindowFraction,
       kNaN, 1.0f},
      {"maxGradient", &GripscanParams::setMaxGradient, &GripscanParams::maxGradient, 0.0f, 255.0f},
      {"maxGradient", &GripscanParams::setMaxGradient, &GripscanParams::maxGradient, 1000.0f, 255.0f},
      {"maxGradient", &GripscanParams::setMaxGradient, &GripscanParams::maxGradient, 255.0f, 255.0f},
      {"maxGradient", &GripscanParams::setMaxGradient, &GripscanParams::maxGradient, kNaN, 255.0f},
      {"visibilityKnee", &GripscanParams::setVisibilityKnee, &GripscanParams::visibilityKnee, -1.0f, 0.0f},
      {"visibilityKnee", &GripscanParams::setVisibilityKnee, &GripscanParams::visibilityKnee, 3.0f, 1.0f},
      {"visibilityKnee", &GripscanParams::setVisibilityKnee, &GripscanParams::visibilityKnee, kNaN, 0.75f},
      {"minPointMotion", &GripscanParams::setMinPointMotion, &GripscanParams::minPointMotion, -0.5f, 0.0f},
      {"minPointMotion", &GripscanParams::setMinPointMotion, &GripscanParams::minPointMotion, kNaN, 0.0f},
      {"shapeToleranceLow", &GripscanParams::setShapeToleranceLow, &GripscanParams::shapeToleranceLow, 2.0f, 1.0f},
      {"shapeToleranceLow", &GripscanParams::setShapeToleranceLow, &GripscanParams::shapeToleranceLow, kNaN, 0.2f},
      {"shapeToleranceHigh", &GripscanParams::setShapeToleranceHigh, &GripscanParams::shapeToleranceHigh, 0.5f,
       1.0f},
      {"shapeToleranceHigh", &GripscanParams::setShapeToleranceHigh, &GripscanParams::shapeToleranceHigh, kNaN,
       1.0f},
      {"foregroundBlend", &GripscanParams::setForegroundBlend, &GripscanParams::foregroundBlend, -0.1f, 0.0f},
      {"foregroundBlend", &GripscanParams::setForegroundBlend, &GripscanParams::foregroundBlend, kNaN, 0.8f},
      {"chromaWeight", &GripscanParams::setChromaWeight, &GripscanParams::chromaWeight, -2.0f, 0.0f},
      {"chromaWeight", &GripscanParams::setChromaWeight, &GripscanParams::chromaWeight, kNaN, 0.0f},
      {"directionToleranceDeg", &GripscanParams::setDirectionToleranceDeg, &GripscanParams::directionToleranceDeg,
       200.0f, 180.0f},
      {"directionToleranceDeg", &GripscanParams::setDirectionToleranceDeg, &GripscanParams::directionToleranceDeg,
       -5.0f, 0.0f},
      {"directionToleranceDeg", &GripscanParams::setDirectionToleranceDeg, &GripscanParams::directionToleranceDeg,
       kNaN, 15.0f},
      {"velocityBlendFloor", &GripscanParams::setVelocityBlendFloor, &GripscanParams::velocityBlendFloor, 1.5f,
       1.0f},
      {"velocityBlendFloor", &GripscanParams::setVelocityBlendFloor, &GripscanParams::velocityBlendFloor, kNaN,
       1.0f},
      {"velocityKnee2", [](GripscanParams& p, float v) { p.setVelocityKnee(2, v); },
       [](const GripscanParams& p) { return p.velocityKnee(2); }, -1.0f, 0.0f},
      {"velocityKnee2", [](GripscanParams& p, float v) { p.setVelocityKnee(2, v); },
       [](const GripscanParams& p) { return p.velocityKnee(2); }, kNaN, 0.0f},
      {"scoreThreshold", &GripscanParams::setScoreThreshold, &GripscanParams::scoreThreshold, 1.5f, 1.0f},
      {"scoreThreshold", &GripscanParams::setScoreThreshold, &GripscanParams::scoreThreshold, -0.2f, 0.0f},
      {"scoreThreshold", &GripscanParams::setScoreThreshold, &GripscanParams::scoreThreshold, kNaN, 0.5f},
      {"motionThreshold", &GripscanParams::setMotionThreshold, &GripscanParams::motionThreshold, -1.0f, 0.0f},
      {"motionThreshold", &GripscanParams::setMotionThreshold, &GripscanParams::motionThreshold, kNaN, 0.0f},
      {"overlapThreshold", &GripscanParams::setOverlapThreshold, &GripscanParams::overlapThreshold, 7.0f, 1.0f},
      {"overlapThreshold", &GripscanParams::setOverlapThreshold, &GripscanParams::overlapThreshold, kNaN, 0.0f},
  };
  // A new block for each row, so a value stored by one row cannot satisfy the next.
  for (const ClampRow& row : rows) {
    GripscanParams p;
    row.set(p, row.in);
    const float got = row.get(p);
    // A surviving NaN would fail the equality check as well; testing for it first makes the
    // failure message say what went wrong.
    EXPECT_FALSE(std::isnan(got)) << row.name << " from " << row.in;
    EXPECT_EQ(got, row.expected) << row.name << " from " << row.in;
  }
}

TEST(GripscanParams, IntegerSettersClamp) {
  GripscanParams p;
  // Both sides of the range 1 to 255 lead to 255: 0 and -3 are not raised to 1. The two calls
  // after the loop show that 255 and 1 themselves are kept.
  for (int32_t v : {0, -3, 300}) {
    p.setMaxTemporalDiff(v);
    EXPECT_EQ(p.maxTemporalDiff(), 255) << v;
  }
  p.setMaxTemporalDiff(255);
  EXPECT_EQ(p.maxTemporalDiff(), 255);
  p.setMaxTemporalDiff(1);
  EXPECT_EQ(p.maxTemporalDiff(), 1);
  // One past the highest accepted code. Codes, modes and resolutions fall back to 0 when out of
  // range, not to the nearest valid value.
  p.setPixelLayoutCode(5);
  EXPECT_EQ(p.pixelLayoutCode(), 0);
  p.setPruneMode(-1);
  EXPECT_EQ(p.pruneMode(), 0);
  p.setOverlapResolution(4);
  EXPECT_EQ(p.overlapResolution(), 0);
  // The floor of this field is -1 and not 0, unlike the frame and point counts below.
  p.setLifetimeFrames(-7);
  EXPECT_EQ(p.lifetimeFrames(), -1);
  p.setPointsPerHand(INT32_MIN);
  EXPECT_EQ(p.pointsPerHand(), 0);
  p.setWarmupFrames(-1);
  EXPECT_EQ(p.warmupFrames(), 0);
}

// A rejected rate is stored as 1, the fastest one, so the extra term shrinks to trunc(1 / 1) = 1
// and the length is 15 + 1 = 16.
TEST(GripscanParams, LearningRateOutOfRangeShortensWarmUp) {
  for (float rate : {0.0f, 2.0f, kNaN}) {
    GripscanParams p;
    p.setLearningRate(rate);
    EXPECT_EQ(p.learningRate(), 1.0f);
    EXPECT_EQ(p.warmupLength(), 16);
  }
  GripscanParams p;
  // 1 / 1e-20 is about 1e20, too large to convert to an integer, so warmupLength uses 1000000000
  // in its place. Added to INT32_MAX that gives 3147483647, which must saturate and not wrap to a
  // negative length.
  p.setWarmupFrames(INT32_MAX);
  p.setLearningRate(1.0e-20f);
  EXPECT_EQ(p.warmupLength(), INT32_MAX);
}

TEST(GripscanParams, LifetimeSelectsPruneMode) {
  struct Row {
    // A lifetime of 0 is the boundary: it still selects mode 3, with 0 frames. Negative lifetimes
    // give mode 2 with a run of 1 whatever their size, so INT32_MIN behaves like -5.
    int32_t lifetime, mode, frames;
  } rows[] = {{-5, 2, 1}, {0, 3, 0}, {120, 3, 120}, {INT32_MIN, 2, 1}};
  for (const Row& row : rows) {
    GripscanParams p;
    HandTrackOptions o;
    o.lifetime = row.lifetime;
    p.applyTrackOptions(o);
    EXPECT_EQ(p.pruneMode(), row.mode) << row.lifetime;
    EXPECT_EQ(p.lifetimeFrames(), row.frames) << row.lifetime;
  }
}

TEST(GripscanParams, CueProfileIndexOutsideRange) {
  GripscanParams p;
  p.setInitParams(HandInitOptions{});
  // The write must be dropped. Index 7 masked with 3, as velocityKnee does with its index, would
  // land on profile 3, and the loop below would then find the 9.
  p.setCueProfile(7, CueProfile{9, 9, 9, 9, 9});
  for (int32_t k = 0; k < 4; ++k) EXPECT_NE(p.cueProfile(k).maxWeight, 9.0f);
  // Reads outside the range return profile 0, which after init is the still profile, so a caller
  // gets usable values and not zeros.
  expectProfile(p.cueProfile(7), 1.0f, 0, 0, 0.1f, 0.6f);
  expectProfile(p.cueProfile(-1), 1.0f, 0, 0, 0.1f, 0.6f);
}

// Checks both directions of copying against blocks that were only constructed. The chosen values
// differ from the constructed ones, so each check fails if its field is skipped.
TEST(GripscanParams, BulkCopiesCarryEveryField) {
  GripscanParams a;
  a.setInitParams(HandInitOptions{400, 2});
  // Init does not touch this field, so 1.5 in the copy can only have come from a.
  a.setHorizontalFov(1.5f);
  GripscanParams b;
  b.copyFrom(a);
  EXPECT_EQ(b.pointsPerHand(), 400);
  EXPECT_EQ(b.pixelLayoutCode(), 2);
  EXPECT_EQ(b.horizontalFov(), 1.5f);
  GripscanParams c;
  a.copyTo(c);
  // Reaches into the profile array, to show that its elements are copied along with the plain
  // fields.
  EXPECT_EQ(c.cueProfile(kCueDepth).maxWeight, 0.9699f);
}

TEST(GripscanParams, DefaultOptions) {
  EXPECT_FALSE(defaultTrackOptions(nullptr));
  HandTrackOptions o;
  // A value other than the default, so that reading 120 afterwards proves the record was
  // overwritten.
  o.lifetime = 3;
  ASSERT_TRUE(defaultTrackOptions(&o));
  EXPECT_EQ(o.lifetime, 120);
  EXPECT_EQ(o.minPointMotion, 0.25f);
  EXPECT_EQ(o.adaptBoxSize, 1);
}

}  // namespace
}  // namespace gripscan
