#include "mien/track_scheduler.h"

#include <gtest/gtest.h>

#include <vector>

#include "mien/face_config.h"

namespace mien {
namespace {

class TrackSchedulerTest : public ::testing::Test {
 protected:
  void start(int32_t period, int32_t slots) {
    area_.assign(static_cast<size_t>(schedulerAreaSize(slots)), 0);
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
  updateScheduler(&scheduler_, tracks_.data(), 5);
  EXPECT_EQ(schedulerPosition(scheduler_, 1), 1);
  EXPECT_EQ(schedulerPosition(scheduler_, 2), 2);
  EXPECT_EQ(schedulerPosition(scheduler_, 0), 3);
  EXPECT_EQ(schedulerPosition(scheduler_, 3), -1);
  removeFromQueues(&scheduler_, 1);
  EXPECT_EQ(schedulerPosition(scheduler_, 2), 1);
  EXPECT_EQ(schedulerPosition(scheduler_, 0), 2);
  // Appending twice keeps one entry; a face that starts tracking leaves A.
  updateScheduler(&scheduler_, tracks_.data(), 6);
  tracks_[2].state = kTrackTracking;
  tracks_[2].fullUpdatePhase = 6;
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
  EXPECT_EQ(t.fullUpdatePhase, 9);
  EXPECT_EQ(t.identifyPhase, 4);
  EXPECT_EQ(t.attributePhase, 1);
  std::vector<int32_t> due;
  for (int32_t f = 0; f < 100; ++f) {
    updateScheduler(&scheduler_, tracks_.data(), f % 30);
    if (schedulerPosition(scheduler_, 3) == 1) {
      due.push_back(f);
      removeFromQueues(&scheduler_, 3);
    }
  }
  EXPECT_EQ(due, (std::vector<int32_t>{9, 39, 69, 99}));
}

}  // namespace
}  // namespace mien
