/*
 * Checks that the track operations change the fields they should and leave others alone. busyTrack
 * supplies a slot full of recognisable values, an operation runs on it, and the result is compared
 * with expected values or with a copy taken before. The second test drives several operations from
 * one table, and the last runs them under a heap counter.
 */
#include "mien/face_track.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mien/face_config.h"
#include "testing/heap_counter.h"

namespace mien {
namespace {

// A track whose every byte is set, then given recognisable values, so an
// operation that writes more (or less) than it should shows.
FaceTrack busyTrack() {
  FaceTrack t;
  std::memset(static_cast<void*>(&t), 0x5A, sizeof(t));
  t.state = kTrackLost;
  t.faceId = 17;
  // The feature pointer only has to be non-null. It points at the local track, which may be gone
  // after the return, so no test may read through it.
  t.identity = {4, 9, 3, 2, reinterpret_cast<const uint8_t*>(&t)};
  t.box = {0.25f, 0.5f, 0.125f, 0.2f, {1, 2, 3}, 50.0f};
  // With a loss at frame 40 and only 6 misses, the limit of 15 used below can drop this track only
  // through the age of the loss.
  t.lostSince = 40;
  t.lostValid = 1;
  t.missCount = 6;
  t.shapeValid = 1;
  t.updatedThisFrame = 1;
  t.fullUpdatePhase = 7;
  for (float& a : t.attributes) a = 0.5f;
  return t;
}

bool sameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

TEST(FaceTrackTest, SubRecordsKeepAllTheirStorageInTheTrack) {
  EXPECT_EQ(trackIdentityAreaSize(), 0);
  EXPECT_EQ(trackBoxAreaSize(), 0);
  EXPECT_EQ(trackShapeAreaSize(), 0);

  FaceTrack t = busyTrack();
  FaceTrack before;
  std::memcpy(static_cast<void*>(&before), &t, sizeof(t));  // padding too
  // Destroying does nothing, to any byte of the track.
  destroyTrackIdentity(&t.identity);
  destroyTrackBox(&t.box);
  destroyTrackShape(&t);
  EXPECT_TRUE(sameBytes(&t, &before, sizeof(t)));

  constructTrackIdentity(&t.identity);
  EXPECT_EQ(t.identity.candidateUser, -1);
  EXPECT_EQ(t.identity.userId, -1);
  EXPECT_EQ(t.identity.confirmCount, 0);
  EXPECT_EQ(t.identity.rejectCount, 0);
  EXPECT_EQ(t.identity.feature, nullptr);
  for (bool identify : {true, false}) {
    // The busy values are put back on each round, so a field that startTrackIdentity failed to
    // write would show.
    t.identity = before.identity;
    startTrackIdentity(&t.identity, identify);
    EXPECT_EQ(t.identity.userId, identify ? 0 : -1);
    EXPECT_EQ(t.identity.candidateUser, -1);
    EXPECT_EQ(t.identity.confirmCount + t.identity.rejectCount, 0);
    EXPECT_EQ(t.identity.feature, nullptr);
  }
  t.identity = before.identity;
  stopTrackIdentity(&t.identity);
  EXPECT_EQ(t.identity.userId, -1);
  EXPECT_EQ(t.identity.candidateUser, -1);

  const FaceDetection zero{};
  constructTrackBox(&t.box);
  EXPECT_TRUE(sameBytes(&t.box, &zero, sizeof(zero)));
  startTrackBox(&t.box, before.box);
  EXPECT_TRUE(sameBytes(&t.box, &before.box, sizeof(zero)));
  stopTrackBox(&t.box);
  EXPECT_TRUE(sameBytes(&t.box, &zero, sizeof(zero)));

  t = before;
  constructTrackShape(&t);
  const ShapeState zeroShape{};
  EXPECT_TRUE(sameBytes(&t.shape, &zeroShape, sizeof(zeroShape)));
  EXPECT_EQ(t.shapeValid, 0);
  EXPECT_EQ(t.updatedThisFrame, 0);
  // Unlike constructTrackShape, these two clear the flags only, and the shape bytes must survive.
  for (void (*op)(FaceTrack*) : {startTrackShape, stopTrackShape}) {
    t = before;
    op(&t);
    EXPECT_EQ(t.shapeValid, 0);
    EXPECT_EQ(t.updatedThisFrame, 0);
    EXPECT_TRUE(sameBytes(&t.shape, &before.shape, sizeof(zeroShape)));  // the state waits for a fit
  }
  // None of them touches another field of the track.
  t = before;
  constructTrackShape(&t);
  stopTrackBox(&t.box);
  stopTrackIdentity(&t.identity);
  // faceId lies just before identity, and missCount just before shape, so a write that began too
  // early would show here.
  EXPECT_EQ(t.faceId, before.faceId);
  EXPECT_EQ(t.state, before.state);
  EXPECT_EQ(t.missCount, before.missCount);
  EXPECT_EQ(t.lostSince, before.lostSince);
}

TEST(FaceTrackTest, TrackingLossAndPartialResetChangeOnlyTheirFields) {
  MienConfig config;
  ASSERT_EQ(fillDefaultConfig(&config), 0);
  struct Row {
    const char* name;
    void (*op)(FaceTrack*);
    int32_t state, missCount, faceId, userId;
    bool shapeValid;
  };
  // In the expected values 6, 17 and 9 are busyTrack's own, so they mean "kept", while 0 and -1
  // mean "cleared". The lambdas capture nothing, so they convert to the plain function pointer and
  // fix the clearMisses argument of setTrackTracking.
  const Row rows[] = {
      {"tracking, misses kept", [](FaceTrack* t) { setTrackTracking(t, false); }, kTrackTracking, 6, 17, 9, true},
      {"tracking, misses cleared", [](FaceTrack* t) { setTrackTracking(t, true); }, kTrackTracking, 0, 17, 9, true},
      {"loss cleared", clearTrackLoss, kTrackLost, 0, 17, 9, true},
      {"partial reset", resetTrackKeepingIdentity, kTrackFree, 0, 17, 9, false},
      {"reset", resetTrack, kTrackFree, 0, -1, -1, false},
  };
  for (const Row& row : rows) {
    FaceTrack t = busyTrack();
    const FaceTrack before = t;
    row.op(&t);
    EXPECT_EQ(t.state, row.state) << row.name;
    EXPECT_EQ(t.lostValid, 0) << row.name;
    EXPECT_EQ(t.missCount, row.missCount) << row.name;
    EXPECT_EQ(t.faceId, row.faceId) << row.name;
    EXPECT_EQ(t.identity.userId, row.userId) << row.name;
    EXPECT_EQ(t.shapeValid != 0, row.shapeValid) << row.name;
    // A face no longer lost is never dropped for its old loss, whatever the frame.
    for (int32_t frame : {41, 40 + 16, INT32_MAX}) {
      // The right side is false for these rows, as none expects more than 6 misses; a drop could
      // come only from a loss record that was not cleared.
      EXPECT_EQ(shouldDropTrack(t, frame, 15), row.missCount > 15) << row.name;
    }
    // Even a full reset leaves the box alone, so a free slot still holds its last box.
    EXPECT_TRUE(sameBytes(&t.box, &before.box, sizeof(t.box))) << row.name;
    if (row.state == kTrackFree) {
      EXPECT_EQ(t.fullUpdatePhase, 0) << row.name;
      for (float a : t.attributes) EXPECT_EQ(a, -1.0f) << row.name;
    } else {
      EXPECT_EQ(t.fullUpdatePhase, before.fullUpdatePhase) << row.name;
      EXPECT_EQ(t.attributes[0], 0.5f) << row.name;
    }
    // Only the full reset expects userId -1; the other rows must keep the whole record, including
    // its counts and feature pointer.
    if (row.userId != -1) {
      EXPECT_TRUE(sameBytes(&t.identity, &before.identity, sizeof(t.identity))) << row.name;
    }
  }
  // The loss record and misses seen before the clear do drop the face.
  FaceTrack lost = busyTrack();
  // Age 56 - 40 = 16 is the first above the limit of 15; at frame 55 the track would be kept.
  EXPECT_TRUE(shouldDropTrack(lost, 40 + 16, 15));

  // A confirm of a lost face is the tracking operation with its box: misses kept.
  FaceTrack t = busyTrack();
  FaceDetection b{0.1f, 0.1f, 0.3f, 0.3f, {}, 0};
  confirmTrack(&t, b, 2, 5, config);
  EXPECT_EQ(t.state, kTrackTracking);
  EXPECT_EQ(t.missCount, 6);
  EXPECT_EQ(t.lostValid, 0);
  EXPECT_EQ(t.fullUpdatePhase, 7);  // only a started track takes new phases
  EXPECT_EQ(t.box.width, 0.3f);
}

TEST(FaceTrackTest, TrackOperationsTouchNoHeap) {
  // If heap calls were not wrapped, a count of 0 would prove nothing.
  ASSERT_TRUE(testing_support::heapCallsAreWrapped());
  FaceTrack t = busyTrack();
  // Counting starts after busyTrack, so only the track operations are measured.
  testing_support::HeapCallCounter heap;
  constructTrackIdentity(&t.identity);
  constructTrackBox(&t.box);
  constructTrackShape(&t);
  resetTrack(&t);
  startTrack(&t, FaceDetection{0.2f, 0.2f, 0.2f, 0.2f, {}, 0}, 3, true);
  setTrackTracking(&t, true);
  clearTrackLoss(&t);
  resetTrackKeepingIdentity(&t);
  EXPECT_EQ(heap.calls(), 0);
}

}  // namespace
}  // namespace mien
