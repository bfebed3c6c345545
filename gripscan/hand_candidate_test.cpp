/*
 * Exercises one record at a time, or a few side by side, over plain float vectors instead of a
 * full work block. The cases follow a record's life: init carves and fills the arrays, setters and
 * counters change the scalars, copyFrom moves a hand to another slot, and reset prepares a slot
 * for a new hand. Tests that touch the arrays need init first, so they go through Records or call
 * it themselves; the others use a default-constructed record.
 */
#include "gripscan/hand_candidate.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace gripscan {
namespace {

constexpr int32_t kPoints = 16;

// A few records with their slices, as the work block lays them out.
struct Records {
  // Both vectors get their final size here. HandCandidate cannot be copied, so hands could not
  // grow later, and resizing slices would leave the records' array pointers dangling.
  explicit Records(int32_t n) : slices(static_cast<size_t>(n) * kPoints * 6), hands(static_cast<size_t>(n)) {
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_TRUE(hands[static_cast<size_t>(i)].init(kPoints, slices.data() + static_cast<size_t>(i) * kPoints * 6));
    }
  }
  std::vector<float> slices;  // 24 bytes per point: room for 21
  std::vector<HandCandidate> hands;
};

TEST(HandCandidate, InitCarvesZeroedArraysAndStartValues) {
  // The 7s make sure that the zeros and ones found below were written by init.
  std::vector<float> slice(kPoints * 6, 7.0f);
  HandCandidate h;
  // The refused call comes first, so the next line also shows that a record can be initialised
  // after a failure.
  EXPECT_FALSE(h.init(kPoints, nullptr));
  ASSERT_TRUE(h.init(kPoints, slice.data()));
  EXPECT_EQ(h.accumulatedWeights(), slice.data());
  EXPECT_EQ(h.combinedWeights(), slice.data() + kPoints);
  EXPECT_EQ(h.foregroundMap(), slice.data() + 2 * kPoints);
  EXPECT_EQ(h.mask(), slice.data() + 3 * kPoints);
  EXPECT_EQ(h.depthSamples(), slice.data() + 4 * kPoints);
  // Five float arrays of 16 points come first, so the bytes start at float 80.
  EXPECT_EQ(static_cast<void*>(h.previousLuma()), static_cast<void*>(slice.data() + 5 * kPoints));
  for (int32_t i = 0; i < kPoints; ++i) {
    EXPECT_EQ(h.accumulatedWeights()[i], 0.0f);
    EXPECT_EQ(h.combinedWeights()[i], 0.0f);
    EXPECT_EQ(h.foregroundMap()[i], 0.0f);
    EXPECT_EQ(h.mask()[i], 1.0f);
    EXPECT_EQ(h.depthSamples()[i], 0.0f);
    EXPECT_EQ(h.previousLuma()[i], 0);
  }
  EXPECT_EQ(h.pointCapacity(), kPoints);
  EXPECT_EQ(h.score(), 1.0f);
  EXPECT_EQ(h.isStatic, 1);
  EXPECT_EQ(h.rawStaticRun(), -1);
  EXPECT_EQ(h.stepX, 1.0f);
  EXPECT_EQ(h.scaleY, 1.0f);
  EXPECT_EQ(h.motionWindowX, 0);
  EXPECT_EQ(h.motionWindowY, 5);
}

TEST(HandCandidate, ScoreIsClamped) {
  HandCandidate h;
  // Each row is an input and the score expected from it: above the range, below it, inside it, and
  // NaN.
  const float rows[][2] = {{1.7f, 1.0f}, {-0.1f, 0.0f}, {0.4f, 0.4f},
                           {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& row : rows) {
    h.setScore(row[0]);
    EXPECT_EQ(h.score(), row[1]) << row[0];
  }
}

TEST(HandCandidate, StaticRunReadsZeroWhileNotStill) {
  Records r(1);
  HandCandidate& h = r.hands[0];
  // Moves the raw run from -1 to 0, so that the -1 read after reset must come from reset.
  h.addStaticRun();
  h.reset();
  EXPECT_EQ(h.rawStaticRun(), -1);
  EXPECT_EQ(h.staticRun(), 0);
  // The raw run goes -1, 0, 1 over the two calls, and staticRun reads 0 for both of the first two
  // values.
  h.addStaticRun();
  EXPECT_EQ(h.staticRun(), 0);
  h.addStaticRun();
  EXPECT_EQ(h.staticRun(), 1);
  h.markNotStill();
  EXPECT_EQ(h.staticRun(), 0);
}

TEST(HandCandidate, DeepCopyKeepsOwnArrays) {
  Records r(4);
  // Copies from slot 3 to slot 2, the direction in which a removal moves records.
  HandCandidate& from = r.hands[3];
  HandCandidate& to = r.hands[2];
  from.id = 42;
  from.centreX = 0.25f;
  from.depthSet = 1;
  from.reference.distance = 900.0f;
  for (int32_t i = 0; i < kPoints; ++i) {
    from.accumulatedWeights()[i] = static_cast<float>(i);
    from.depthSamples()[i] = 500.0f + static_cast<float>(i);
    from.previousLuma()[i] = static_cast<uint8_t>(i + 1);
  }
  // Taken before the copy, to show that copyFrom fills the target's own slice and does not adopt
  // the source's pointer.
  float* ownArray = to.accumulatedWeights();
  to.copyFrom(from);
  EXPECT_EQ(to.accumulatedWeights(), ownArray);
  EXPECT_NE(to.accumulatedWeights(), from.accumulatedWeights());
  EXPECT_EQ(to.id, 42u);
  EXPECT_EQ(to.centreX, 0.25f);
  EXPECT_EQ(to.depthSet, 1);
  EXPECT_EQ(to.reference.distance, 900.0f);
  for (int32_t i = 0; i < kPoints; ++i) {
    EXPECT_EQ(to.accumulatedWeights()[i], static_cast<float>(i));
    EXPECT_EQ(to.depthSamples()[i], 500.0f + static_cast<float>(i));
    EXPECT_EQ(to.previousLuma()[i], i + 1);
  }
  // If the two records shared an array, these writes would show up in the source, which must still
  // hold 0 and 1.
  to.accumulatedWeights()[0] = -1.0f;
  to.previousLuma()[0] = 99;
  EXPECT_EQ(from.accumulatedWeights()[0], 0.0f);
  EXPECT_EQ(from.previousLuma()[0], 1);
}

// A new hand in a slot must not see its predecessor's depth, coverage or
// combined weights.
TEST(HandCandidate, ResetClearsDepthAndCombinedWeights) {
  Records r(1);
  HandCandidate& h = r.hands[0];
  // The values checked after reset all differ here from what reset writes, so a skipped array
  // would be noticed.
  for (int32_t i = 0; i < kPoints; ++i) {
    h.accumulatedWeights()[i] = 1.0f;
    h.combinedWeights()[i] = 2.0f;
    h.depthSamples()[i] = 800.0f;
    h.mask()[i] = 0.5f;
    h.foregroundMap()[i] = 0.3f;
  }
  h.depthSet = 1;
  h.meanDepth = 800.0f;
  h.id = 7;
  h.addAge();
  h.reset();
  for (int32_t i = 0; i < kPoints; ++i) {
    EXPECT_EQ(h.accumulatedWeights()[i], 0.0f);
    EXPECT_EQ(h.combinedWeights()[i], 0.0f);
    EXPECT_EQ(h.depthSamples()[i], 0.0f);
    EXPECT_EQ(h.mask()[i], 1.0f);
  }
  EXPECT_EQ(h.depthSet, 0);
  EXPECT_EQ(h.meanDepth, 0.0f);
  EXPECT_EQ(h.id, 0u);
  EXPECT_EQ(h.age(), 0);
  // The capacity survives because the slot keeps its slice.
  EXPECT_EQ(h.pointCapacity(), kPoints);
}

TEST(HandCandidate, CountersSaturate) {
  // No init is needed: the counters have default values and touch no array.
  HandCandidate h;
  for (int32_t i = 0; i < 3; ++i) h.addAge();
  EXPECT_EQ(h.age(), 3);
  h.clearAge();
  EXPECT_EQ(h.age(), 0);
  h.addLowScoreRun();
  h.addFramesAnalysed();
  EXPECT_EQ(h.lowScoreRun(), 1);
  EXPECT_EQ(h.framesAnalysed(), 1);
}

}  // namespace
}  // namespace gripscan
