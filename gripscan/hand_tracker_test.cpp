/*
 * Drives the tracker with a blank 640 x 480 YUYV frame and checks block layout, refusals, pruning,
 * overlap handling and output, largely by which hand ids are left. Tests of a single step set
 * t.image themselves and call addHint and pruneCandidates; tests of whole frames go through track,
 * where state carries over from one call to the next. Ids count up from 0 in a new TrackerBlock,
 * so in the pruning and output tests an expected id is also the position of its hint.
 */
#include "gripscan/hand_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gripscan/testing/tracker_block.h"
#include "gripscan/testing/yuyv_scene.h"
#include "gripscan/tracker_calls.h"

namespace gripscan {
namespace {

using gripscan_testing::TrackerBlock;

// Built on first use and kept until exit, because the tracker stores only a pointer to the frame
// and the tests pass the same one again.
const std::vector<uint8_t>& blankFrame() {
  static const std::vector<uint8_t> frame = gripscan_testing::yuyvFrame(640, 480, 1280, {});
  return frame;
}

// The list is in creation order, so comparing this vector checks the survivors and also that
// removal keeps their order.
std::vector<uint32_t> ids(const GripscanTracker& t) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; i < t.candidateCount(); ++i) out.push_back(t.candidateAt(i)->id);
  return out;
}

// The offsets add up as 400 bytes of tracker, 32 of list header, 232 per record, a gap of 4, then
// 25200 per hand for 1200 points. The scratch comes last, and the end of depthCue must meet the
// end of the block exactly.
TEST(HandTracker, ObjectLayout) {
  TrackerBlock b(2);
  ASSERT_EQ(b.status, 0);
  GripscanTracker& t = *b.tracker;
  const auto* base = reinterpret_cast<const char*>(&t);
  EXPECT_EQ(reinterpret_cast<const char*>(&t.initMark) - base, 396);
  EXPECT_EQ(reinterpret_cast<const char*>(&t.candidates) - base, 384);
  EXPECT_EQ(reinterpret_cast<const char*>(t.candidates) - base, 400);
  EXPECT_EQ(reinterpret_cast<const char*>(t.candidates->records) - base, 432);
  // Slices start 4 bytes after the last record, the scratch after the slices.
  EXPECT_EQ(reinterpret_cast<const char*>(b.hand(0).accumulatedWeights()) - base, 436 + 2 * 232);
  EXPECT_EQ(reinterpret_cast<const char*>(b.hand(1).accumulatedWeights()) - base, 436 + 2 * 232 + 25200);
  EXPECT_EQ(reinterpret_cast<const char*>(t.previousLumaSamples) - base, 436 + 2 * 232 + 2 * 25200);
  EXPECT_EQ(reinterpret_cast<const char*>(t.depthCue + 1200) - base, static_cast<ptrdiff_t>(b.size));
  EXPECT_EQ(t.nextHandId, 0);
  EXPECT_EQ(t.candidateCount(), 0);
  EXPECT_EQ(t.candidates->capacity, 2);
  EXPECT_EQ(t.maxHands(), 2);
  EXPECT_EQ(t.layout.lumaStride, 1280);
  EXPECT_EQ(t.layout.chromaStep, 4);
}

TEST(HandTracker, SetupRefusals) {
  // 64-bit words give the memory 8-byte alignment, and 800000 bytes are ample for one hand, so
  // size is not what makes a call fail here.
  std::vector<uint64_t> words(100000);
  GripscanTracker t;
  t.setInitParams(HandInitOptions{1200, 3});
  EXPECT_FALSE(t.setup(0, 640, 480, 0, words.data()));
  EXPECT_FALSE(t.setup(1, 0, 480, 0, words.data()));
  EXPECT_FALSE(t.setup(1, 640, -1, 0, words.data()));
  EXPECT_FALSE(t.setup(1, 640, 480, -1, words.data()));
  EXPECT_FALSE(t.setup(1, 640, 480, 0, nullptr));
  GripscanTracker odd;
  odd.setInitParams(HandInitOptions{1201, 3});  // would misalign the float arrays
  EXPECT_FALSE(odd.setup(1, 640, 480, 0, words.data()));
  EXPECT_TRUE(t.setup(1, 640, 480, 0, words.data()));
  // 400 + 32 + 232 + 4 + 25200 + 40 x 1200 of scratch = 73868.
  EXPECT_EQ(GripscanTracker::blockBytes(1, 1200), 73868);
  EXPECT_EQ(GripscanTracker::blockBytes(0, 1200), 400);
  EXPECT_EQ(GripscanTracker::blockBytes(3, 0), 400);
}

TEST(HandBoxes, Overlap) {
  struct Row {
    HandBox a, b;
    float threshold;
    bool expected;
  } rows[] = {
      {{0.5f, 0.5f, 0.2f, 0.2f}, {0.55f, 0.5f, 0.2f, 0.2f}, 0.0f, true},
      {{0.25f, 0.5f, 0.5f, 0.5f}, {0.75f, 0.5f, 0.5f, 0.5f}, 0.0f, false},  // edges touch, no area
      {{0.5f, 0.25f, 0.5f, 0.5f}, {0.5f, 0.75f, 0.5f, 0.5f}, 0.0f, false},
      {{0.5f, 0.5f, 0.2f, 0.2f}, {0.65f, 0.5f, 0.2f, 0.2f}, 0.3f, false},  // a quarter of each
      {{0.5f, 0.5f, 0.2f, 0.2f}, {0.65f, 0.5f, 0.2f, 0.2f}, 0.2f, true},
      {{0.5f, 0.5f, 0.4f, 0.4f}, {0.5f, 0.5f, 0.05f, 0.05f}, 0.9f, true},  // all of the small one
      {{0.5f, 0.5f, 0.0f, 0.2f}, {0.5f, 0.5f, 0.2f, 0.2f}, 0.0f, false},  // a box of no width
      {{0.5f, 0.5f, NAN, 0.2f}, {0.5f, 0.5f, 0.2f, 0.2f}, 0.0f, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(handBoxesOverlap(row.a, row.b, row.threshold), row.expected) << row.b.x << " t " << row.threshold;
  }
}

// Hands with chosen states, then one pruning pass.
TEST(HandTracker, PruneModes) {
  struct State {
    float score;
    bool still;
    int32_t stillRun, lowRun;
  };
  const State states[] = {{0.9f, false, 0, 0}, {0.1f, false, 0, 3}, {0.9f, true, 5, 0}, {0.1f, true, 5, 5},
                          {0.1f, true, 1, 1}};
  // With a lifetime of 2, mode 2 drops the hands with low-score runs of 3 and 5, and mode 4 drops
  // only hand 3, where both runs are long. Hand 4, short in both, is lost only in mode 3. Modes 0
  // and 1 drop none of these states.
  struct Row {
    int32_t mode;
    std::vector<uint32_t> kept;
  } rows[] = {{0, {0, 1, 2, 3, 4}}, {1, {0, 1, 2, 3, 4}}, {2, {0, 2, 4}}, {3, {0}}, {4, {0, 1, 2, 4}}};
  for (const Row& row : rows) {
    TrackerBlock b(5);
    GripscanTracker& t = *b.tracker;
    t.image = blankFrame().data();
    // The hint boxes are 0.1 wide and 0.2 apart, so none overlap and a missing id comes from the
    // prune mode alone.
    for (int32_t i = 0; i < 5; ++i) ASSERT_TRUE(t.addHint(0.1f + 0.2f * static_cast<float>(i), 0.5f, 0.1f, 0.1f));
    for (int32_t i = 0; i < 5; ++i) {
      HandCandidate& h = b.hand(i);
      const State& s = states[i];
      h.setScore(s.score);
      h.isStatic = s.still ? 1 : 0;
      for (int32_t k = 0; k <= s.stillRun; ++k) h.addStaticRun();
      for (int32_t k = 0; k < s.lowRun; ++k) h.addLowScoreRun();
    }
    t.setPruneMode(row.mode);
    t.setLifetimeFrames(2);
    t.pruneCandidates();
    EXPECT_EQ(ids(t), row.kept) << "mode " << row.mode;
  }
}

// Resolution 0 leaves the overlapping pair, 1 keeps the older hand, 2 the higher score, and 3
// drops both. Hand 2 stands clear of the pair and must survive each of them.
TEST(HandTracker, OverlapResolution) {
  struct Row {
    int32_t resolution;
    std::vector<uint32_t> kept;
  } rows[] = {{0, {0, 1, 2}}, {1, {0, 2}}, {2, {1, 2}}, {3, {2}}};
  for (const Row& row : rows) {
    TrackerBlock b(3);
    GripscanTracker& t = *b.tracker;
    t.image = blankFrame().data();
    ASSERT_TRUE(t.addHint(0.2f, 0.5f, 0.1f, 0.1f));
    ASSERT_TRUE(t.addHint(0.4f, 0.5f, 0.1f, 0.1f));
    ASSERT_TRUE(t.addHint(0.8f, 0.5f, 0.1f, 0.1f));
    b.hand(1).centreX = 0.25f;  // moved onto hand 0
    b.hand(0).addAge();          // hand 0 is older, hand 1 scores higher
    b.hand(0).setScore(0.6f);
    // Mode 0 drops nothing by itself, which leaves the overlap step of pruneCandidates as the only
    // cause of removal.
    t.setPruneMode(0);
    t.setOverlapResolution(row.resolution);
    t.pruneCandidates();
    EXPECT_EQ(ids(t), row.kept) << "resolution " << row.resolution;
  }
}

// With maxOut 1: A reported, B (below) removed, C left unreported; and with
// A below: A removed, B reported, C left.
TEST(HandTracker, OutputWalkWithOneSlot) {
  const auto& frame = blankFrame();
  const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, 1.1f};
  struct Row {
    float x[3];  // a hint at x = 0 has its window's left half outside and scores 0
    uint32_t reported;
    std::vector<uint32_t> kept;
  } rows[] = {{{0.3f, 0.0f, 0.7f}, 0, {0, 2}}, {{0.0f, 0.3f, 0.7f}, 1, {1, 2}}};
  for (const Row& row : rows) {
    TrackerBlock b(3);
    const float hints[3][4] = {
        {row.x[0], 0.5f, 0.1f, 0.1f}, {row.x[1], 0.5f, 0.1f, 0.1f}, {row.x[2], 0.5f, 0.1f, 0.1f}};
    HandResult out[3];
    int32_t count = 0;
    // Hints are taken after the update step, so the three new hands have not yet been scored down
    // and all stay. The second call updates them and can drop the one at x = 0. A full output does
    // not end the removal: in the first row B goes although A already took the slot.
    ASSERT_EQ(track(frame.data(), &params, hints, 3, out, 1, &count, b.data()), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(b.tracker->candidateCount(), 3);
    ASSERT_EQ(track(frame.data(), &params, nullptr, 0, out, 1, &count, b.data()), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(out[0].id, row.reported);
    EXPECT_EQ(ids(*b.tracker), row.kept);
  }
}

// A mean over no points would be 0 / 0, so the later frames check that updating an empty hand
// never turns its score into NaN.
TEST(HandTracker, HintOfNoWidthStartsAnEmptyHand) {
  TrackerBlock b(2);
  const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, 1.1f};
  const float hints[1][4] = {{0.5f, 0.5f, 0.0f, 0.2f}};
  HandResult out[2];
  int32_t count = 0;
  ASSERT_EQ(track(blankFrame().data(), &params, hints, 1, out, 2, &count, b.data()), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(b.hand(0).pointCount, 0);
  for (int32_t f = 0; f < 3; ++f) {
    ASSERT_EQ(track(blankFrame().data(), &params, nullptr, 0, out, 2, &count, b.data()), 0);
    EXPECT_FALSE(std::isnan(b.hand(0).score()));
  }
}

// A huge window scale makes every window too large: the hint is dropped at
// once (the grid count never loops), and its id stays used.
TEST(HandTracker, HugeWindowScaleEndsPromptly) {
  TrackerBlock b(2);
  HandResult out[2];
  int32_t count = 0;
  const float hints[1][4] = {{0.5f, 0.5f, 0.1f, 0.1f}};
  // A 64-pixel width times 1e30 is still a finite float, while times 3e38 it overflows to
  // infinity, so both finite and infinite window sizes are tried.
  for (float scale : {1.0e30f, 3.0e38f, INFINITY}) {
    const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, scale};
    ASSERT_EQ(track(blankFrame().data(), &params, hints, 1, out, 2, &count, b.data()), 0);
    EXPECT_EQ(count, 0) << scale;
  }
  EXPECT_EQ(b.tracker->nextHandId, 3);
  // NaN takes the default scale.
  const HandTrackParams nanScale{0.0f, 0.5f, 0.25f, 120, NAN};
  ASSERT_EQ(track(blankFrame().data(), &nanScale, hints, 1, out, 2, &count, b.data()), 0);
  EXPECT_EQ(count, 1);
  // 64 is the hint's 0.1 of 640 pixels, so the default scale leaves the width unchanged.
  EXPECT_FLOAT_EQ(b.hand(0).windowWidth, 64.0f);
}

// NaN options take each field's fallback instead of poisoning the hands.
TEST(HandTracker, NaNOptionsAreReplaced) {
  TrackerBlock b(2);
  const HandTrackParams params{NAN, NAN, NAN, 120, 1.1f};
  HandResult out[2];
  int32_t count = 0;
  const float hints[1][4] = {{0.5f, 0.5f, 0.1f, 0.1f}};
  ASSERT_EQ(track(blankFrame().data(), &params, hints, 1, out, 2, &count, b.data()), 0);
  EXPECT_EQ(b.tracker->overlapThreshold(), 0.0f);
  // A NaN threshold would make the comparison in belowScore false for any score, and no hand would
  // ever count as below it.
  EXPECT_EQ(b.tracker->scoreThreshold(), 0.5f);
  EXPECT_EQ(b.tracker->motionThreshold(), 0.0f);
  EXPECT_EQ(b.tracker->minPointMotion(), 0.0f);
  EXPECT_EQ(count, 1);
}

TEST(HandTracker, DepthStopsAtTheCapacityAndKeepsWhatItWrote) {
  TrackerBlock b(1);
  const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, 1.1f};
  const float hints[1][4] = {{0.5f, 0.5f, 0.2f, 0.2f}};
  HandResult out[1];
  int32_t count = 0;
  ASSERT_EQ(track(blankFrame().data(), &params, hints, 1, out, 1, &count, b.data()), 0);
  HandCandidate& h = b.hand(0);
  // A grid larger than the capacity, as a corrupted record would have.
  h.gridRows = 1200 / h.gridCols + 2;
  std::vector<int16_t> depth(64 * 48, 600);
  const HandDepthImage image{depth.data(), 64, 48, 64, 0, 0, 1, 1};
  // The value -1 marks untouched entries, as the image holds only 600. Rows are chosen so that the
  // grid passes 1200 by at least one row: 35 columns would give 36 rows, or 1260 points. The call
  // reports an error, yet the 1200 entries are filled and the field of view is stored.
  for (int32_t i = 0; i < 1200; ++i) h.depthSamples()[i] = -1;
  EXPECT_EQ(setDepthImage(0, &image, b.data()), GRIPSCAN_ERROR_INVALID_ARGUMENT);
  int32_t written = 0;
  for (int32_t i = 0; i < 1200; ++i) written += h.depthSamples()[i] != -1 ? 1 : 0;
  EXPECT_EQ(written, 1200);
  EXPECT_EQ(b.tracker->horizontalFov(), 1.3211757f);
}

// No hand has id 5, so the call fails, but the field of view has already changed from 0. A caller
// cannot take an error to mean that the tracker is untouched.
TEST(HandTracker, DepthFieldOfViewIsStoredBeforeTheIdLookUp) {
  TrackerBlock b(1);
  std::vector<int16_t> depth(4, 600);
  const HandDepthImage image{depth.data(), 2, 2, 2, 0, 0, 1, 1};
  EXPECT_EQ(b.tracker->verticalFov(), 0.0f);
  EXPECT_EQ(setDepthImage(5, &image, b.data()), GRIPSCAN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(b.tracker->verticalFov(), 0.9042110f);
}

}  // namespace
}  // namespace gripscan
