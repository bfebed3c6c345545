/*
 * Tests the scheduler without modules or images: the fixture provides the queue memory and a list
 * of tracks whose states the tests set by hand. Fixed cases check positions, packing and the
 * frames at which a full update falls due. The last test makes random changes to one slot at a
 * time and compares both queues with plain lists after each.
 */
#include "mien/track_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "mien/face_config.h"
#include "platform/crt_random.h"

namespace mien {
namespace {

class TrackSchedulerTest : public ::testing::Test {
 protected:
  void start(int32_t period, int32_t slots) {
    area_.assign(static_cast<size_t>(schedulerAreaSize(slots)), 0);
    // The cursor may go out of scope after the start; the queues point into area_, which lives as
    // long as the fixture.
    WorkCursor cursor{area_.data()};
    resetScheduler(&scheduler_);
    ASSERT_EQ(startScheduler(&scheduler_, &cursor, period, slots), 0);
    EXPECT_EQ(startScheduler(&scheduler_, &cursor, period, slots), -1);
    tracks_.assign(static_cast<size_t>(slots), FaceTrack{});
    for (FaceTrack& t : tracks_) resetTrack(&t);
  }
  std::vector<uint8_t> area_;
  TrackScheduler scheduler_{};
  std::vector<FaceTrack> tracks_;
};

TEST_F(TrackSchedulerTest, StartedAndLostFacesComeFirstThenDueTrackingFaces) {
  start(30, 4);
  tracks_[0].state = kTrackTracking;
  tracks_[0].fullUpdatePhase = 5;
  tracks_[1].state = kTrackLost;
  tracks_[2].state = kTrackStarted;
  // Slots 1 and 2 enter A in index order, and slot 0 enters B because its phase equals the
  // residue.
  updateScheduler(&scheduler_, tracks_.data(), 5);
  EXPECT_EQ(schedulerPosition(scheduler_, 1), 1);
  EXPECT_EQ(schedulerPosition(scheduler_, 2), 2);
  EXPECT_EQ(schedulerPosition(scheduler_, 0), 3);
  EXPECT_EQ(schedulerPosition(scheduler_, 3), -1);
  // A shrinks to {2}, so the entry in B moves up from position 3 to 2 without being touched.
  removeFromQueues(&scheduler_, 1);
  EXPECT_EQ(schedulerPosition(scheduler_, 2), 1);
  EXPECT_EQ(schedulerPosition(scheduler_, 0), 2);
  // Appending twice keeps one entry; a face that starts tracking leaves A.
  updateScheduler(&scheduler_, tracks_.data(), 6);
  tracks_[2].state = kTrackTracking;
  tracks_[2].fullUpdatePhase = 6;
  // Before this call A is {2, 1}, as slot 1 rejoined at the end. Slot 2 now leaves A and enters B
  // behind slot 0, which makes A {1} and B {0, 2}.
  updateScheduler(&scheduler_, tracks_.data(), 6);
  EXPECT_EQ(schedulerPosition(scheduler_, 1), 1);
  EXPECT_EQ(schedulerPosition(scheduler_, 0), 2);  // still due from frame 5
  EXPECT_EQ(schedulerPosition(scheduler_, 2), 3);
  tracks_[0].state = kTrackFree;
  updateScheduler(&scheduler_, tracks_.data(), 7);
  EXPECT_EQ(schedulerPosition(scheduler_, 0), -1);
}

TEST_F(TrackSchedulerTest, QueuesStayPacked) {
  int32_t q[4] = {-1, -1, -1, -1};
  queueAppend(q, 4, 3);
  queueAppend(q, 4, 1);
  // The repeat neither stores 3 twice nor moves it to the end.
  queueAppend(q, 4, 3);
  queueAppend(q, 4, 2);
  EXPECT_EQ(q[0], 3);
  EXPECT_EQ(q[1], 1);
  EXPECT_EQ(q[2], 2);
  EXPECT_EQ(q[3], -1);
  queueRemove(q, 4, 3);
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[1], 2);
  EXPECT_EQ(q[2], -1);
  queueRemove(q, 4, 0);  // absent
  EXPECT_EQ(q[0], 1);
}

TEST_F(TrackSchedulerTest, PhasesSpreadEachPeriodOverTheSlots) {
  MienConfig c;
  fillDefaultConfig(&c);
  c.fullUpdatePeriod = 30;
  start(30, 10);
  FaceTrack& t = tracks_[3];
  FaceDetection box{0.1f, 0.1f, 0.2f, 0.2f, {}, 0};
  startTrack(&t, box, 7, true);
  confirmTrack(&t, box, 3, 10, c);
  // 9 is 30 * 3 / 10: slot 3 of 10 stands three tenths into the period.
  EXPECT_EQ(t.fullUpdatePhase, 9);
  EXPECT_EQ(t.identifyPhase, 4);
  EXPECT_EQ(t.attributePhase, 1);
  std::vector<int32_t> due;
  for (int32_t f = 0; f < 100; ++f) {
    updateScheduler(&scheduler_, tracks_.data(), f % 30);
    if (schedulerPosition(scheduler_, 3) == 1) {
      due.push_back(f);
      // Plays the part of the full update being done. Left in B, the slot would stay at position 1
      // and the frames after 9 would be recorded too.
      removeFromQueues(&scheduler_, 3);
    }
  }
  EXPECT_EQ(due, (std::vector<int32_t>{9, 39, 69, 99}));
}

// One slot at a time, against queues kept as plain lists: random states,
// phases and residues.
TEST_F(TrackSchedulerTest, EnqueueingOneSlotFollowsItsState) {
  constexpr int32_t kSlots = 5;
  start(4, kSlots);
  // The expected queues. drop and add mirror queueRemove and queueAppend, and packed also demands
  // -1 behind the last expected entry.
  std::vector<int32_t> a, b;
  auto drop = [](std::vector<int32_t>& q, int32_t i) { std::erase(q, i); };
  auto add = [](std::vector<int32_t>& q, int32_t i) {
    if (std::find(q.begin(), q.end(), i) == q.end()) q.push_back(i);
  };
  auto packed = [](const int32_t* queue, const std::vector<int32_t>& want) {
    for (int32_t k = 0; k < kSlots; ++k) {
      int32_t expected = k < static_cast<int32_t>(want.size()) ? want[static_cast<size_t>(k)] : -1;
      if (queue[k] != expected) return false;
    }
    return true;
  };
  // The fixed seed repeats the same sequence, so a step number in a failure message can be reached
  // again.
  platform::crtSrand(515);
  for (int32_t step = 0; step < 2000; ++step) {
    int32_t i = platform::crtRand() % kSlots;
    FaceTrack& t = tracks_[static_cast<size_t>(i)];
    // The new state ignores the old one, so a slot can pass from either queue to the other, or out
    // of both, in one step.
    t.state = platform::crtRand() % 4;
    t.fullUpdatePhase = platform::crtRand() % 4;
    int32_t residue = platform::crtRand() % 4;
    ASSERT_EQ(enqueueSlot(&scheduler_, t, i, residue), 0);
    if (t.state != kTrackTracking) drop(b, i);
    if (t.state == kTrackFree || t.state == kTrackTracking) drop(a, i);
    if (t.state == kTrackStarted || t.state == kTrackLost) add(a, i);
    if (t.state == kTrackTracking && residue == t.fullUpdatePhase) add(b, i);
    ASSERT_TRUE(packed(scheduler_.queueA, a)) << "step " << step;
    ASSERT_TRUE(packed(scheduler_.queueB, b)) << "step " << step;
  }
  // A slot outside the scheduler changes nothing.
  std::vector<int32_t> queues(scheduler_.queueA, scheduler_.queueA + kSlots);
  queues.insert(queues.end(), scheduler_.queueB, scheduler_.queueB + kSlots);
  // A started track would be appended to A if its slot number were let through, so unchanged
  // queues show that the range check comes first.
  FaceTrack started = tracks_[0];
  started.state = kTrackStarted;
  for (int32_t slot : {-1, kSlots, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(enqueueSlot(&scheduler_, started, slot, 0), -1) << slot;
  }
  std::vector<int32_t> after(scheduler_.queueA, scheduler_.queueA + kSlots);
  after.insert(after.end(), scheduler_.queueB, scheduler_.queueB + kSlots);
  EXPECT_EQ(after, queues);
}

}  // namespace
}  // namespace mien
