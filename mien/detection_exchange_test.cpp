#include "mien/detection_exchange.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "mien/face_config.h"
#include "platform/crt_random.h"
#include "platform/face_renderer.h"
#include "testing/stress_scale.h"
#include "testing/deadline.h"

namespace mien {
namespace {

using platform::RenderedFace;
using testing_support::Deadline;
using testing_support::eventually;

// The pitch exceeds the width by 16 bytes, so code that confuses the two reads the wrong pixels.
// The frame copy takes 336 x 240 = 80640 bytes.
constexpr int32_t kWidth = 320, kHeight = 240, kPitch = 336, kSlots = 10;

// Snapshot of the mailbox's plain fields, compared as a whole to show that a failed operation
// changed none of them. The mutex address, the claim flag and the job's pointers are not part of
// it.
struct MailboxView {
  int32_t request, phase, result, count;
  uint32_t generation;
  bool operator==(const MailboxView&) const = default;
};

// Converts a rendered face, given by its centre in pixels, to a detection box, given by its top
// left corner in fractions of the frame. The first face (centre 80, 120, size 80 x 104) becomes x
// = 40 / 320 = 0.125, y = 68 / 240, about 0.283, and width 0.25.
FaceDetection boxOf(const RenderedFace& f) {
  FaceDetection d{};
  d.x = (f.centerX - f.width / 2) / kWidth;
  d.y = (f.centerY - f.height / 2) / kHeight;
  d.width = f.width / kWidth;
  d.height = f.height / kHeight;
  return d;
}

class DetectionExchangeTest : public ::testing::Test {
 protected:
  // Table tests call this again for each row, so it has to restore everything a row may change:
  // the planned faults, the config, the frame, the tracks and the exchange. It resets the exchange
  // without stopping it, so no detection thread may be running at that point.
  void SetUp() override {
    mienbaseStandInReset();
    platform::pxStandInClearFailures();
    ASSERT_EQ(fillDefaultConfig(&config_), 0);
    frame_.assign(static_cast<size_t>(kPitch) * kHeight, 0);
    platform::fillFrame(frame_.data(), kWidth, kHeight, kPitch, 40);
    faces_[0].centerX = 80;
    faces_[0].centerY = 120;
    faces_[0].width = 80;
    faces_[0].height = 104;
    // The second face differs from the first in its centre alone. They span x = 40 to 120 and 190
    // to 270, so a slot placed on one cannot drop the detection of the other.
    faces_[1] = faces_[0];
    faces_[1].centerX = 230;
    for (const RenderedFace& f : faces_) platform::renderFace(frame_.data(), kWidth, kHeight, kPitch, f);
    tracks_.assign(kSlots, FaceTrack{});
    resetDetectionExchange(&exchange_);
  }
  void TearDown() override {
    platform::pxStandInClearFailures();
    mienbaseStandInReset();
  }

  // Sizes the block, starts the exchange and checks that the areas carved end exactly at the
  // computed size; detectionAreaSize and startDetection have to change together for this to hold.
  int32_t start() {
    int64_t size = detectionAreaSize(kWidth, kHeight, kPitch, kSlots, config_);
    EXPECT_GT(size, 0);
    // Filled with a non-zero byte, so an area that start fails to initialise does not look zeroed
    // by luck.
    block_.assign(static_cast<size_t>(size), 0xCD);
    WorkCursor cursor{block_.data()};
    int32_t status = startDetection(&exchange_, &cursor, kWidth, kHeight, kPitch, kSlots, config_, &mutex_);
    if (status == 0) {
      EXPECT_EQ(cursor.next, block_.data() + size);
    }
    return status;
  }

  // Reads the fields without taking the mutex, so it may be called only while no other thread uses
  // the mailbox.
  MailboxView mailbox() const {
    const DetectionMailbox& m = exchange_.mailbox;
    return {m.request, m.phase, m.result, m.job.count, m.generation};
  }

  // One full round: collect, post, run, collect. Returns the second collect's
  // status; *count its detections.
  int32_t round(int32_t* count) {
    // A status other than 0 ends the round before anything is posted, as happens when an earlier
    // detection failed.
    int32_t status = collectDetections(&exchange_, count);
    if (status != 0) return status;
    // 100 and 101 lie outside the exchange's own codes, so a failed expectation shows whether post
    // or run went wrong.
    if (postDetectionRequest(&exchange_, frame_.data(), tracks_.data()) != 0) return 100;
    if (runPendingDetection(&exchange_, &mutex_) != kRunDone) return 101;
    return collectDetections(&exchange_, count);
  }

  // Number of detection calls that reached the face library since the last reset. Tests use it to
  // prove that a refused run did no work, which the return value alone would not show.
  uint64_t detections() const { return mienbaseStandInCallCount(MIENBASE_CALL_DETECT); }

  MienConfig config_{};
  std::vector<uint8_t> frame_;
  RenderedFace faces_[2];
  std::vector<FaceTrack> tracks_;
  // Holds the areas exchange_ points into after start(), so it must keep its storage while a
  // detection runs.
  std::vector<uint8_t> block_;
  DetectionExchange exchange_;
  PxMutex mutex_;
};

TEST_F(DetectionExchangeTest, AfterStartCollectFindsNothingAndRunDoesNothing) {
  ASSERT_EQ(start(), 0);
  // start() has refilled the block by the time the exchange refuses, which does not disturb the
  // steps below: with nothing published, collect returns before it reads an area, and run finds no
  // request.
  EXPECT_EQ(start(), -1);  // already started
  int32_t count = -1;
  EXPECT_EQ(collectDetections(&exchange_, &count), 0);
  EXPECT_EQ(count, 0);
  // The phase is ready but no request is pending, so run passes every refusal and returns its
  // initial outcome, the same code as for a completed detection. The call count on the next line
  // tells the two apart.
  EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone);
  EXPECT_EQ(detections(), 0u);
  EXPECT_EQ((mailbox()), (MailboxView{kRequestNone, kPhaseReady, 0, 0, 0}));
}

// Positions are compared in pixels with a tolerance of one. Index k works for both lists because
// the filter keeps the order in which the library reported the faces.
TEST_F(DetectionExchangeTest, DeliversTheFacesOfThePostedFrameOnce) {
  ASSERT_EQ(start(), 0);
  int32_t count = 0;
  ASSERT_EQ(round(&count), 0);
  ASSERT_EQ(count, 2);
  for (int32_t k = 0; k < 2; ++k) {
    FaceDetection truth = boxOf(faces_[k]);
    EXPECT_NEAR(exchange_.filtered[k].x * kWidth, truth.x * kWidth, 1.0f) << k;
    EXPECT_NEAR(exchange_.filtered[k].y * kHeight, truth.y * kHeight, 1.0f) << k;
    EXPECT_NEAR(exchange_.filtered[k].width * kWidth, truth.width * kWidth, 1.0f) << k;
  }
  // A later collect before the next post finds the result delivered already.
  EXPECT_EQ(collectDetections(&exchange_, &count), 0);
  EXPECT_EQ(count, 0);
  // The detection ran on the copy: changing the caller's frame after posting
  // does not change what is found.
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  platform::fillFrame(frame_.data(), kWidth, kHeight, kPitch, 0);
  ASSERT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone);
  // The second run raised the generation to 2 while the last one delivered was 1, so this collect
  // hands out a new result.
  EXPECT_EQ(collectDetections(&exchange_, &count), 0);
  EXPECT_EQ(count, 2);
}

TEST_F(DetectionExchangeTest, RunsOnlyWhatWasPostedWithTheRightMutex) {
  ASSERT_EQ(start(), 0);
  int32_t count = 0;
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  // A posted job leaves the phase at ready, so this status comes from the unfinished result and
  // not from the check for a running detection.
  EXPECT_EQ(collectDetections(&exchange_, &count), kResultUnfinished);  // posted, not run
  EXPECT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 1);  // still pending
  PxMutex other;
  // The mutex addresses are compared before any locking, so the posted job stays pending for the
  // right caller below.
  EXPECT_EQ(runPendingDetection(&exchange_, &other), kRunWrongMutex);
  EXPECT_EQ(runPendingDetection(&exchange_, nullptr), kRunWrongMutex);
  EXPECT_EQ(detections(), 0u);
  EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone);
  // The finished run left the phase at done, and run takes a job only in phase ready.
  EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunNothingPosted);
  EXPECT_EQ(detections(), 1u);
  DetectionExchange never;
  resetDetectionExchange(&never);
  // The check for a missing mailbox mutex comes before the comparison, so even a valid mutex gives
  // not started here.
  EXPECT_EQ(runPendingDetection(&never, &mutex_), kRunNotStarted);
  EXPECT_EQ(collectDetections(&never, &count), -1);
  EXPECT_EQ(postDetectionRequest(&never, frame_.data(), tracks_.data()), -1);
}

TEST_F(DetectionExchangeTest, DropsDetectionsOverTheSlotsInUseWhenPosted) {
  ASSERT_EQ(start(), 0);
  int32_t count = 0;
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  tracks_[3].state = kTrackTracking;
  tracks_[3].box = boxOf(faces_[0]);
  // Four pixels of 80 leave 76 / 80 = 0.95 of the box in common, well above the 0.5 that collect
  // uses.
  tracks_[3].box.x += 4.0f / kWidth;  // tracked a little off the detection
  tracks_[7].state = kTrackFree;      // a free slot's box is ignored
  tracks_[7].box = boxOf(faces_[1]);
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  tracks_[3].state = kTrackFree;  // freed after posting: the snapshot still counts
  ASSERT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone);
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_NEAR(exchange_.filtered[0].x * kWidth, boxOf(faces_[1]).x * kWidth, 1.0f);
}

// The failure is sticky: the failed result makes collect report it and post refuse, until a new
// start clears it. Repairing the library in between changes nothing.
TEST_F(DetectionExchangeTest, AFailedDetectionKeepsCollectFailing) {
  ASSERT_EQ(start(), 0);
  // 0 makes the very next detection call fail; -1 below takes the plan back.
  mienbaseStandInFailAfter(MIENBASE_CALL_DETECT, 0);
  int32_t count = 0;
  // Run itself returns done for a failed detection, since it did publish an outcome, so the
  // failure surfaces in the round's last collect and not as 101.
  EXPECT_EQ(round(&count), kResultFailed);
  mienbaseStandInFailAfter(MIENBASE_CALL_DETECT, -1);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(collectDetections(&exchange_, &count), kResultFailed);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 1);
    EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunNothingPosted);
  }
  EXPECT_EQ(detections(), 1u);
}

TEST_F(DetectionExchangeTest, ClampsHostileCountsAndDropsUnsoundBoxes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One misbehaviour of the library per row: a count it reports instead of the true one, or a box
  // planted at badIndex, where -1 plants none. A row that plants a bad box expects one of the two
  // faces to survive.
  struct Row {
    const char* name;
    int32_t maxDetections;
    int32_t reported;  // -1: what was found
    int32_t badIndex;
    FaceDetection bad;
    int32_t expected;
  };
  // Counts above the capacity are cut to it, so 1000 becomes 32 or 3. All of those boxes are still
  // delivered, because start zeroes the raw list and an empty box at the origin passes as sound
  // and overlaps no slot.
  const Row rows[] = {
      {"found", 32, -1, -1, {}, 2},
      {"count above capacity", 32, 1000, -1, {}, 32},
      {"count above a small capacity", 3, 1000, -1, {}, 3},
      {"count INT32_MAX", 4, std::numeric_limits<int32_t>::max(), -1, {}, 4},
      {"NaN x", 32, -1, 0, {nan, 0.1f, 0.2f, 0.2f, {}, 0}, 1},
      {"infinite width", 32, -1, 1, {0.1f, 0.1f, inf, 0.2f, {}, 0}, 1},
      {"negative height", 32, -1, 0, {0.1f, 0.1f, 0.2f, -0.2f, {}, 0}, 1},
      {"NaN height", 32, -1, 1, {0.1f, 0.1f, 0.2f, nan, {}, 0}, 1},
  };
  for (const Row& row : rows) {
    SetUp();
    // Has to precede start(), which copies the config and sizes the raw and filtered lists from
    // it.
    config_.maxDetections = row.maxDetections;
    ASSERT_EQ(start(), 0) << row.name;
    mienbaseStandInSetReportedCount(MIENBASE_CALL_DETECT, row.reported);
    mienbaseStandInSetDetectionBox(row.badIndex, row.bad);
    int32_t count = -1;
    EXPECT_EQ(round(&count), 0) << row.name;
    EXPECT_EQ(count, row.expected) << row.name;
    for (int32_t k = 0; k < count; ++k) {
      const FaceDetection& d = exchange_.filtered[k];
      EXPECT_TRUE(std::isfinite(d.x) && std::isfinite(d.width) && d.width >= 0 && d.height >= 0) << row.name;
    }
    mienbaseStandInReset();
  }
}

TEST_F(DetectionExchangeTest, CollectWhileRunningReportsRunning) {
  Deadline deadline(std::chrono::seconds(30), "collect while running");
  ASSERT_EQ(start(), 0);
  int32_t count = 0;
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  // Set before the thread begins, so its detection stops inside the library call with the job
  // claimed and the mutex released.
  mienbaseStandInHoldDetections(1);
  std::thread detector([&] { EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone); });
  // Once a detection is waiting, the claim is complete: phase running and detecting set. Checking
  // earlier could still find the job pending.
  ASSERT_TRUE(eventually([] { return mienbaseStandInDetectionsWaiting() == 1; }));
  // The set claim flag makes this -1; a running phase without the flag would be reported as a
  // failed detection.
  EXPECT_EQ(collectDetections(&exchange_, &count), -1);
  EXPECT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 1);
  // Must come before the join, because the held detection cannot return until it is released.
  mienbaseStandInHoldDetections(0);
  detector.join();
  EXPECT_EQ(collectDetections(&exchange_, &count), 0);
  EXPECT_EQ(count, 2);
}

TEST_F(DetectionExchangeTest, StopWaitsForTheRunningDetectionAndNoneStartsAfter) {
  Deadline deadline(std::chrono::seconds(30), "stop waits");
  ASSERT_EQ(start(), 0);
  int32_t count = 0;
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  mienbaseStandInHoldDetections(1);
  std::thread detector([&] { EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone); });
  ASSERT_TRUE(eventually([] { return mienbaseStandInDetectionsWaiting() == 1; }));
  std::atomic<bool> stopped{false};
  // Stop blocks until the claimed job is published, so it needs a thread of its own while this one
  // checks and then releases the detection.
  std::thread stopper([&] {
    EXPECT_EQ(stopDetection(&exchange_), 0);
    stopped = true;
  });
  // Gives stop time to return too early. A correct stop cannot return before the release, so a
  // slow machine makes the check less telling but does not make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());  // the held detection still uses the block
  mienbaseStandInHoldDetections(0);
  stopper.join();
  detector.join();
  EXPECT_FALSE(exchange_.mailbox.detecting.load());
  uint64_t ran = detections();
  // Publishing the result writes the phase and leaves the request alone, so the stop made during
  // the detection still stands and is tested before the phase.
  EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunStopped);
  EXPECT_EQ(detections(), ran);
  EXPECT_EQ(collectDetections(&exchange_, &count), -1);
  // A new start over the same block works again.
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(round(&count), 0);
  EXPECT_EQ(count, 2);
}

TEST_F(DetectionExchangeTest, StopWhileAFrameWaitsMakesTheNextRunReportStopped) {
  ASSERT_EQ(start(), 0);
  int32_t count = 0;
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  EXPECT_EQ(stopDetection(&exchange_), 0);
  // Stop overwrote the pending request, so the posted frame is dropped without being detected.
  EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunStopped);
  EXPECT_EQ(detections(), 0u);
  EXPECT_EQ(stopDetection(&exchange_), 0);  // stopping twice is harmless
}

// A planned lock or unlock fault in one operation: the operation reports it,
// the mailbox holds no half change, and the hand-over goes on afterwards.
TEST_F(DetectionExchangeTest, LockFaultsFailCleanly) {
  // Each operation locks in a fixed order, which skip counts through: collect and stop lock once,
  // post locks to read the mailbox and again to post, run locks to claim and again to publish.
  enum Op { kCollect, kPost, kRun, kStop };
  struct Row {
    const char* name;
    Op op;
    bool unlock;   // fail an unlock instead of a lock
    int32_t skip;  // which lock (or unlock) call of the operation
    bool changes;  // the operation's change is whole despite the fault
    // Status of the collect at the end of the row: 0 with both faces when the hand-over recovers,
    // failed when the result could not be published, -1 once stopped.
    int32_t collectAfter;
  };
  const Row rows[] = {
      {"collect lock", kCollect, false, 0, false, 0},
      {"collect unlock", kCollect, true, 0, false, 0},
      {"post first lock", kPost, false, 0, false, 0},
      {"post first unlock", kPost, true, 0, false, 0},
      {"post second lock", kPost, false, 1, false, 0},
      {"post second unlock", kPost, true, 1, true, 0},
      {"run claim lock", kRun, false, 0, false, 0},
      {"run claim unlock", kRun, true, 0, true, 0},
      {"run publish lock", kRun, false, 1, true, kResultFailed},
      {"run publish unlock", kRun, true, 1, true, 0},
      {"stop lock", kStop, false, 0, false, -1},
      {"stop unlock", kStop, true, 0, true, -1},
  };
  for (const Row& row : rows) {
    SetUp();
    Deadline deadline(std::chrono::seconds(30), row.name);
    ASSERT_EQ(start(), 0);
    int32_t count = 0;
    // These steps bring the mailbox to the state the operation needs: idle for post, a posted job
    // for run and stop, a finished result for collect.
    if (row.op != kCollect) {
      ASSERT_EQ(collectDetections(&exchange_, &count), 0);
    }
    if (row.op != kPost) {
      ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
    }
    if (row.op == kCollect) {
      ASSERT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone);
    }
    MailboxView before = mailbox();
    if (row.unlock) {
      // Planned after the preparation, so that skip counts the locks of the tested operation
      // alone.
      platform::pxStandInFailUnlock(row.skip);
    } else {
      platform::pxStandInFailLock(row.skip);
    }
    int32_t status = 0;
    switch (row.op) {
      case kCollect: status = collectDetections(&exchange_, &count); break;
      case kPost: status = postDetectionRequest(&exchange_, frame_.data(), tracks_.data()); break;
      case kRun: status = runPendingDetection(&exchange_, &mutex_); break;
      case kStop: status = stopDetection(&exchange_); break;
    }
    // The follow-up steps need working locks, and a fault that was not reached must not hit them.
    platform::pxStandInClearFailures();
    EXPECT_EQ(status, kExchangeLockFailed) << row.name;
    if (row.op == kCollect) {
      EXPECT_EQ(count, 0) << row.name;
    }
    if (!row.changes) {
      EXPECT_EQ(mailbox(), before) << row.name;
    }
    if (row.changes && row.op == kPost) {
      EXPECT_EQ(mailbox().request, kRequestPending) << row.name;
    }
    // Covers both unlock faults of run. A job claimed before the fault is still detected and
    // published, so the mailbox shows two faces and the next generation although run reported a
    // lock failure.
    if (row.changes && row.op == kRun && row.collectAfter == 0) {
      EXPECT_EQ(mailbox(), (MailboxView{kRequestNone, kPhaseDone, 0, 2, before.generation + 1})) << row.name;
    }
    // Run clears the flag even when it cannot publish; otherwise a later stop would spin on it
    // without end.
    EXPECT_FALSE(exchange_.mailbox.detecting.load()) << row.name;
    // Afterwards: the hand-over goes on (or stays failed or stopped) and
    // nothing hangs.
    if (row.op == kPost && !row.changes) {
      // The failed attempt posted nothing, so the frame is posted again. After a fault in the
      // second unlock the job is already in place and a repeat would be refused.
      ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0) << row.name;
    }
    if (row.op == kPost || (row.op == kRun && !row.changes)) {
      ASSERT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone) << row.name;
    }
    // For the collect rows this shows that a failed collect does not use up the result: the
    // delivered generation is recorded only after the mailbox was read without a fault.
    EXPECT_EQ(collectDetections(&exchange_, &count), row.collectAfter) << row.name;
    if (row.collectAfter == 0) {
      EXPECT_EQ(count, 2) << row.name;
    }
    if (row.op == kStop) {
      // The posted frame is never detected: the exchange is stopped either way.
      int32_t run = runPendingDetection(&exchange_, &mutex_);
      // With the unlock fault the stop request was already written and run sees it. With the lock
      // fault the request is still pending, and what turns the run away is the exchange's cleared
      // started flag.
      EXPECT_EQ(run, row.unlock ? kRunStopped : kRunNotStarted) << row.name;
      EXPECT_EQ(detections(), 0u) << row.name;
    }
  }
}

// The mailbox record on its own, with the test playing the detection thread
// (claim and publish under the mutex).
class DetectionMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::pxStandInClearFailures(); }
  void TearDown() override { platform::pxStandInClearFailures(); }

  // Makes the given change as the detection thread would, in one critical section. If the lock
  // fails, the change is not applied; the assertion leaves this helper but not the calling test.
  void underLock(const std::function<void()>& change) {
    ASSERT_EQ(platform::pxMutexLock(&mutex_), 0);
    change();
    ASSERT_EQ(platform::pxMutexUnlock(&mutex_), 0);
  }
  MailboxView view() const { return {box_.request, box_.phase, box_.result, box_.job.count, box_.generation}; }
  // queryMailboxResult as {phase, count, result}.
  std::array<int32_t, 3> result() {
    // Values no query produces, so an output left unwritten would show up in the comparison.
    int32_t count = 99, res = 99;
    int32_t phase = queryMailboxResult(&box_, &count, &res);
    return {phase, count, res};
  }

  // Zeroed, so its mutex address is null, which the operations take as never started.
  DetectionMailbox box_{};
  PxMutex mutex_;
  PxMutex other_;
  FaceDetection list_[4]{};
  uint8_t frame_[64]{};
  uint8_t work_[32]{};
  // Describes an 8 x 8 frame with pitch 8 and areas that match the arrays above. The count of 7 is
  // deliberately not 0, so that a post which fails to clear it is noticed.
  DetectionJob job_{frame_, 8, 8, 8, 7, list_, 4, work_, 32};
};

TEST_F(DetectionMailboxTest, StartsPostsRefusesAndStops) {
  // Never started: every operation fails cleanly.
  EXPECT_EQ(queryMailboxPhase(&box_), -1);
  // The outputs hold 0 and unfinished even on failure, because the query sets them before it looks
  // at the mailbox.
  EXPECT_EQ(result(), (std::array<int32_t, 3>{-1, 0, kResultUnfinished}));
  EXPECT_EQ(postMailbox(&box_, job_), -1);
  EXPECT_EQ(stopMailbox(&box_), -1);
  EXPECT_EQ(startMailbox(&box_, nullptr), -1);
  int32_t count = 0;
  EXPECT_EQ(queryMailboxResult(&box_, nullptr, &count), -1);

  ASSERT_EQ(startMailbox(&box_, &mutex_), 0);
  EXPECT_EQ(view(), (MailboxView{kRequestNone, kPhaseReady, 0, 0, 0}));
  EXPECT_EQ(queryMailboxPhase(&box_), kPhaseReady);
  EXPECT_EQ(result(), (std::array<int32_t, 3>{kPhaseReady, 0, 0}));

  // A post takes the job with its count cleared.
  ASSERT_EQ(postMailbox(&box_, job_), 0);
  EXPECT_EQ(view(), (MailboxView{kRequestPending, kPhaseReady, kResultUnfinished, 0, 0}));
  EXPECT_EQ(box_.job.frame, frame_);
  EXPECT_EQ(box_.job.list, list_);
  EXPECT_EQ(box_.job.capacity, 4);
  EXPECT_EQ(box_.job.work, work_);
  EXPECT_EQ(box_.job.workSize, 32);
  EXPECT_EQ(result(), (std::array<int32_t, 3>{kPhaseReady, 0, kResultUnfinished}));
  EXPECT_EQ(postMailbox(&box_, job_), 1);  // still pending
  EXPECT_EQ(view().request, kRequestPending);

  // Claimed: the count is hidden and no post lands while it runs.
  underLock([&] {
    box_.request = kRequestNone;
    box_.phase = kPhaseRunning;
    // A count in the record during a detection is provisional; the query below has to report 0
    // instead of this 5.
    box_.job.count = 5;
  });
  EXPECT_EQ(queryMailboxPhase(&box_), kPhaseRunning);
  EXPECT_EQ(result(), (std::array<int32_t, 3>{kPhaseRunning, 0, kResultUnfinished}));
  MailboxView running = view();
  EXPECT_EQ(postMailbox(&box_, job_), 1);
  EXPECT_EQ(view(), running);

  // Published: the result is read whole, and the next post is taken.
  underLock([&] {
    // The claim already set the request to none, so a phase of done with result 0 is enough to
    // make the mailbox idle and let the next post in.
    box_.phase = kPhaseDone;
    box_.job.count = 3;
    box_.result = 0;
  });
  EXPECT_EQ(result(), (std::array<int32_t, 3>{kPhaseDone, 3, 0}));
  ASSERT_EQ(postMailbox(&box_, job_), 0);
  EXPECT_EQ(view(), (MailboxView{kRequestPending, kPhaseReady, kResultUnfinished, 0, 0}));

  // A failed detection stays reported and refuses posts.
  underLock([&] {
    box_.request = kRequestNone;
    box_.phase = kPhaseDone;
    box_.result = kResultFailed;
  });
  // The count is 0 because the post above cleared it and this failed detection found nothing to
  // put there.
  EXPECT_EQ(result(), (std::array<int32_t, 3>{kPhaseDone, 0, kResultFailed}));
  EXPECT_EQ(postMailbox(&box_, job_), 1);

  // Stop; a new start (with another mutex) readies it again.
  EXPECT_EQ(stopMailbox(&box_), 0);
  EXPECT_EQ(view().request, kRequestStopped);
  EXPECT_EQ(postMailbox(&box_, job_), 1);
  // Start takes the old mutex to switch to the new one, then clears the record under the new one,
  // removing both the stop and the failed result.
  ASSERT_EQ(startMailbox(&box_, &other_), 0);
  EXPECT_EQ(box_.mutex.load(), &other_);
  EXPECT_EQ(view(), (MailboxView{kRequestNone, kPhaseReady, 0, 0, 0}));
  // A start while a claimed detection runs is refused.
  box_.detecting.store(true);
  EXPECT_EQ(startMailbox(&box_, &mutex_), -1);
  // The refusal comes before the switch, so the detection still running keeps the mutex it knows.
  EXPECT_EQ(box_.mutex.load(), &other_);
  box_.detecting.store(false);
}

TEST_F(DetectionMailboxTest, LockFaultsLeaveNoHalfChange) {
  enum Op { kStart, kPost, kStop, kQuery, kPhase };
  struct Row {
    const char* name;
    Op op;
    bool unlock;
    // True for the unlock faults of start, post and stop, which strike after the critical section
    // has done its work. The queries write nothing to the mailbox, so even their unlock faults
    // leave it as it was.
    bool changes;  // the change is whole despite the fault
  };
  const Row rows[] = {
      {"start lock", kStart, false, false}, {"start unlock", kStart, true, true},
      {"post lock", kPost, false, false},   {"post unlock", kPost, true, true},
      {"stop lock", kStop, false, false},   {"stop unlock", kStop, true, true},
      {"query lock", kQuery, false, false}, {"query unlock", kQuery, true, false},
      {"phase lock", kPhase, false, false}, {"phase unlock", kPhase, true, false},
  };
  for (const Row& row : rows) {
    // Forgets the previous row's mutex, so each row begins like a first start whatever the last
    // fault left behind.
    box_.mutex.store(nullptr);
    ASSERT_EQ(startMailbox(&box_, &mutex_), 0);
    if (row.op == kStart) {
      ASSERT_EQ(postMailbox(&box_, job_), 0);  // something for the start to undo
    }
    MailboxView before = view();
    if (row.unlock) {
      // Index 0 suffices, since each operation locks once here; a start with the mutex already in
      // place has no old one to switch under.
      platform::pxStandInFailUnlock(0);
    } else {
      platform::pxStandInFailLock(0);
    }
    int32_t status = 0;
    std::array<int32_t, 3> read{};
    switch (row.op) {
      case kStart: status = startMailbox(&box_, &mutex_); break;
      case kPost: status = postMailbox(&box_, job_); break;
      case kStop: status = stopMailbox(&box_); break;
      case kQuery: read = result(); status = read[0]; break;
      case kPhase: status = queryMailboxPhase(&box_); break;
    }
    platform::pxStandInClearFailures();
    EXPECT_EQ(status, kExchangeLockFailed) << row.name;
    if (row.op == kQuery) {
      // The values read before the failed unlock are discarded: a caller sees the defaults
      // together with the error.
      EXPECT_EQ(read[1], 0) << row.name;
      EXPECT_EQ(read[2], kResultUnfinished) << row.name;
    }
    MailboxView after = view();
    if (!row.changes) {
      EXPECT_EQ(after, before) << row.name;
    } else if (row.op == kStart) {
      EXPECT_EQ(after, (MailboxView{kRequestNone, kPhaseReady, 0, 0, 0})) << row.name;
    } else if (row.op == kPost) {
      EXPECT_EQ(after, (MailboxView{kRequestPending, kPhaseReady, kResultUnfinished, 0, 0})) << row.name;
    } else {
      EXPECT_EQ(after.request, kRequestStopped) << row.name;
    }
    // The mutex is usable afterwards (a failed unlock leaves it released).
    EXPECT_GE(queryMailboxPhase(&box_), 0) << row.name;
  }
}

// The exchange's own mailbox, read and stopped through the record-level
// operations while the detection thread holds a real detection.
TEST_F(DetectionExchangeTest, RecordOperationsSeeAndStopARunningDetection) {
  Deadline deadline(std::chrono::seconds(30), "record operations");
  ASSERT_EQ(start(), 0);
  DetectionMailbox* box = &exchange_.mailbox;
  int32_t count = 0, result = 0;
  EXPECT_EQ(queryMailboxResult(box, &count, &result), kPhaseReady);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  // A posted job that no run has claimed still counts as ready; the unfinished result is what
  // distinguishes it from a freshly started mailbox.
  EXPECT_EQ(queryMailboxResult(box, &count, &result), kPhaseReady);
  EXPECT_EQ(result, kResultUnfinished);

  mienbaseStandInHoldDetections(1);
  std::thread detector([&] { EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone); });
  ASSERT_TRUE(eventually([] { return mienbaseStandInDetectionsWaiting() == 1; }));
  EXPECT_EQ(queryMailboxPhase(box), kPhaseRunning);
  EXPECT_EQ(queryMailboxResult(box, &count, &result), kPhaseRunning);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(result, kResultUnfinished);
  mienbaseStandInHoldDetections(0);
  detector.join();
  EXPECT_EQ(queryMailboxResult(box, &count, &result), kPhaseDone);
  EXPECT_EQ(count, 2);  // the two rendered faces
  EXPECT_EQ(result, 0);

  // The record's stop waits for a running detection and refuses later runs,
  // though the exchange itself was never stopped.
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  ASSERT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
  mienbaseStandInHoldDetections(1);
  std::thread second([&] { EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunDone); });
  ASSERT_TRUE(eventually([] { return mienbaseStandInDetectionsWaiting() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    // Called on the record directly, so the exchange's started flag stays set and the refusals
    // below rest on the stop request alone.
    EXPECT_EQ(stopMailbox(box), 0);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  mienbaseStandInHoldDetections(0);
  stopper.join();
  second.join();
  uint64_t ran = detections();
  // The detection that ran during the stop was published as usual, and collect does not look at
  // the request, so its result is still delivered.
  ASSERT_EQ(collectDetections(&exchange_, &count), 0);
  // A stopped request is not none, so the mailbox is not idle, and post returns before it touches
  // the frame copy.
  EXPECT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 1);
  EXPECT_EQ(runPendingDetection(&exchange_, &mutex_), kRunStopped);
  EXPECT_EQ(detections(), ran);
}

TEST(BoxesOverlapTest, ComparesTheIntersectionWithEitherArea) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    FaceDetection a, b;
    float threshold;
    bool overlap;
  };
  auto box = [](float x, float y, float w, float h) { return FaceDetection{x, y, w, h, {}, 0}; };
  // Touching boxes give a product of 0 and do not meet, even at threshold 0. An offset of 0.375
  // leaves 0.625, above 0.6. The unit box inside the 4 x 4 one covers too little of the large area
  // (1 against 8) but all of its own. Shifts of 0.25 both ways leave 0.75 x 0.75 = 0.5625, while
  // shifts of 0.75 leave 0.0625. A NaN fails the comparisons, and the empty box passes the meeting
  // test but has intersection 0, which exceeds neither limit.
  const Row rows[] = {
      {"same box", box(0, 0, 1, 1), box(0, 0, 1, 1), 0.5f, true},
      {"disjoint", box(0, 0, 1, 1), box(2, 0, 1, 1), 0.5f, false},
      {"touching", box(0, 0, 1, 1), box(1, 0, 1, 1), 0.0f, false},
      {"half: not above 0.5", box(0, 0, 1, 1), box(0.5f, 0, 1, 1), 0.5f, false},
      {"six tenths", box(0, 0, 1, 1), box(0.375f, 0, 1, 1), 0.6f, true},
      {"b inside a: by b's area", box(0, 0, 4, 4), box(1, 1, 1, 1), 0.5f, true},
      {"a inside b: by a's area", box(1, 1, 1, 1), box(0, 0, 4, 4), 0.5f, true},
      {"b to the upper left", box(1, 1, 1, 1), box(0.25f, 0.25f, 1, 1), 0.5f, false},
      {"b a little up and left", box(1, 1, 1, 1), box(0.75f, 0.75f, 1, 1), 0.5f, true},
      {"NaN", box(nan, 0, 1, 1), box(0, 0, 1, 1), 0.5f, false},
      {"zero size", box(0.5f, 0.5f, 0, 0), box(0, 0, 1, 1), 0.5f, false},
  };
  for (const Row& row : rows) EXPECT_EQ(boxesOverlap(row.a, row.b, row.threshold), row.overlap) << row.name;
}

// The tracking thread collects and posts frame after frame while a real
// detection thread runs in a loop; the tracking thread stops at a random
// frame, after which no detection may start.
TEST_F(DetectionExchangeTest, TwoThreadsHandOverUntilARandomStop) {
  const uint32_t frames = testing_support::stressCount(10000);
  // A fixed seed, so the stop frames repeat from run to run as long as the number of frames stays
  // the same.
  platform::crtSrand(20261227);
  for (int32_t trial = 0; trial < 4; ++trial) {
    Deadline deadline(std::chrono::seconds(120), "two threads");
    resetDetectionExchange(&exchange_);
    ASSERT_EQ(start(), 0);
    // Less than frames, so the loop reaches the stop in every trial. At 0 the exchange is stopped
    // before anything was posted.
    uint32_t stopAt = static_cast<uint32_t>(platform::crtRand()) % frames;
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> ranAfterStop{0};
    std::atomic<bool> stopReturned{false};
    std::thread detector([&] {
      while (!finished.load()) {
        int32_t status = runPendingDetection(&exchange_, &mutex_);
        EXPECT_TRUE(status == kRunDone || status == kRunNothingPosted || status == kRunStopped) << status;
        if (status == kRunDone && stopReturned.load() && exchange_.mailbox.detecting.load()) ++ranAfterStop;
      }
    });
    uint32_t delivered = 0;
    for (uint32_t f = 0; f < frames; ++f) {
      if (f == stopAt) {
        EXPECT_EQ(stopDetection(&exchange_), 0);
        stopReturned = true;
        break;
      }
      int32_t count = 0;
      int32_t status = collectDetections(&exchange_, &count);
      // -1 covers a job still waiting as well as one being detected; the tracking thread then
      // simply goes on to its next frame.
      ASSERT_TRUE(status == 0 || status == -1) << status;
      if (status == 0) {
        // 0 is the first collect after start, before anything was published; later results hold
        // both faces, since no track is in use.
        EXPECT_TRUE(count == 0 || count == 2) << count;
        delivered += count > 0;
        // A successful collect means nothing is pending, running or failed. This thread alone
        // posts, so the post cannot be refused.
        EXPECT_EQ(postDetectionRequest(&exchange_, frame_.data(), tracks_.data()), 0);
      }
    }
    // Taken after stop has waited for the claimed detection, so the number may not grow while the
    // detection thread keeps calling run for the next few milliseconds.
    uint64_t ran = detections();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = true;
    detector.join();
    EXPECT_EQ(detections(), ran) << "a detection started after the stop";
    EXPECT_EQ(ranAfterStop.load(), 0u);
    // Each frame before the stop collects once, and a result is delivered once, so there cannot be
    // more deliveries than frames.
    EXPECT_LE(delivered, stopAt);
  }
}

}  // namespace
}  // namespace mien
