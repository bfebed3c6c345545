/*
 * Tests TargetSet and the trackers inside it against views produced by a TrackingRig, whose true
 * camera pose is known. The usual path is to add the rig's model under a key, hand over a
 * recognition made from the true pose, show that pose and track it on the rig's four levels. Other
 * tests cover refused targets, the change from a kept pose to a lost target, failing allocations
 * and sets running in parallel. Result kinds are compared as numbers: 2 tracked, 1 kept, 0 lost.
 */
#include "vizar/targets/target_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/deadline.h"
#include "testing/stress_scale.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/testing/tracking_target.h"

namespace vizar {
namespace {

using testing_support::TrackingRig;
using testing_support::TrackingTargetOptions;
using testing_support::TruePose;

TruePose startPose() { return testing_support::lookAtPose(2.5, 25.0, 60.0); }

// The recognition of the rig's target at the pose, in physical units.
RecognizedTarget recognition(const TrackingRig& rig, const TruePose& pose, int32_t key) {
  RecognizedTarget r;
  r.modelIndex = key;
  r.kind = 1;
  r.homography = rig.homography(pose);
  // The true pose measures the camera centre in target widths, so it is scaled by the physical
  // width. At a width of 0.25, a centre coordinate of 8 becomes 2. The homography and the
  // orientation are passed on unscaled.
  for (int i = 0; i < 3; ++i)
    r.position[i] = static_cast<float>(pose.C[i] * rig.options.physicalWidth);
  r.orientation =
      SmallFloatVector(float(pose.q[0]), float(pose.q[1]), float(pose.q[2]), float(pose.q[3]));
  return r;
}

// A set following the rig's target under key 0 from its recognition at the
// start pose, the view of that pose shown.
struct FollowedTarget {
  // With withPose false the tracker gets the homography alone, so it starts without a valid
  // previous pose. A false return means the scene is unusable, and the caller should stop there.
  bool begin(bool withPose = true) {
    if (!rig.ok() || !set.addFromModel(&rig.model, 0)) return false;
    const RecognizedTarget found = recognition(rig, pose, 0);
    if (withPose)
      set.updateFromRecognition(&found, 1);
    else
      set.resetFromRecognition(&found, 1);
    return rig.show(pose);
  }
  TrackedTargetList frame() { return set.trackAll(rig.levels(), 4, &request, 1, &rig.camera.K); }

  // The set's tracker points at rig.model, so the rig is declared first and is destroyed after the
  // set.
  TrackingRig rig;
  TargetSet set;
  TruePose pose = startPose();
  uint32_t request = 0;
};

TEST(TargetSet, AddsOneTrackerPerModel) {
  TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  TargetSet set;
  EXPECT_TRUE(set.addFromModel(&rig.model, 4));
  EXPECT_TRUE(set.addFromModel(&rig.model, 4));
  EXPECT_EQ(set.trackerCount(), 1u);
  // A second key for a known model is refused, and the lookup below still finds the first key, 4.
  EXPECT_FALSE(set.addFromModel(&rig.model, 5));
  EXPECT_EQ(set.trackerCount(), 1u);
  EXPECT_FALSE(set.addFromModel(nullptr, 4));
  uint32_t key = 0;
  EXPECT_TRUE(set.findModelIndex(&rig.model, &key));
  EXPECT_EQ(key, 4u);
  EXPECT_FALSE(set.remove(9));
  EXPECT_TRUE(set.remove(4));
  EXPECT_EQ(set.trackerCount(), 0u);
  EXPECT_FALSE(set.findModelIndex(&rig.model, &key));
}

TEST(TargetSet, ImageTargetJoinsOnlyAnEmptySet) {
  TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  ImageTargetModel image;
  ASSERT_TRUE(testing_support::buildTrackingImageTarget(rig.model, &image));
  TargetSet set;
  ASSERT_TRUE(set.addFromModel(&rig.model, 1));
  // The set already holds a tracker, so only the key decides: 2 differs from the first tracker's 1
  // and is refused. The matching key below succeeds without adding anything for the image.
  EXPECT_FALSE(set.addFromImageTarget(&image, 2));
  EXPECT_TRUE(set.addFromImageTarget(&image, 1)) << "the first tracker's key";
  EXPECT_EQ(set.trackerCount(), 1u);

  TargetSet own;
  ASSERT_TRUE(own.addFromImageTarget(&image, 7));
  // A null target is refused even though key 7 matches, because the null check comes before the
  // key comparison.
  EXPECT_FALSE(own.addFromImageTarget(nullptr, 7));
  const TruePose pose = startPose();
  const RecognizedTarget found = recognition(rig, pose, 7);
  own.updateFromRecognition(&found, 1);
  ASSERT_TRUE(rig.show(pose));
  const uint32_t request = 7;
  const TrackedTargetList list = own.trackAll(rig.levels(), 4, &request, 1, &rig.camera.K);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.items[0].kind, 2u);
}

TEST(TargetSet, RefusesTargetsWithoutFiniteTargetPoints) {
  struct Row {
    float physicalWidth;
    int32_t width, height;
  };
  // The rows are a zero, a negative, a NaN and an infinite physical width, then a zero pixel width
  // and a zero pixel height.
  for (const Row& row : {Row{0.0f, 320, 240}, Row{-1.0f, 320, 240}, Row{std::nanf(""), 320, 240},
                         Row{INFINITY, 320, 240}, Row{1.0f, 0, 240}, Row{1.0f, 320, 0}}) {
    TrackingTargetOptions o;
    o.physicalWidth = row.physicalWidth;
    o.width = row.width;
    o.height = row.height;
    o.groupSizes = {4};
    o.margin = 0;
    TargetModel model;
    // Building the model has to succeed, so that the refusal below comes from binding and not from
    // a broken model.
    ASSERT_TRUE(testing_support::buildTrackingTarget(o, &model));
    TargetSet set;
    EXPECT_FALSE(set.addFromModel(&model, 1))
        << row.physicalWidth << " " << row.width << "x" << row.height;
    EXPECT_EQ(set.trackerCount(), 0u);
    ImageTargetModel image;
    // Image targets are tried only for the rows with a usable pixel size.
    if (row.width > 0 && row.height > 0) {
      ASSERT_TRUE(testing_support::buildTrackingImageTarget(model, &image));
      EXPECT_FALSE(set.addFromImageTarget(&image, 1));
      EXPECT_EQ(set.trackerCount(), 0u);
    }
    TargetTracker tracker;
    EXPECT_FALSE(tracker.initFromModel(1, &model));
    EXPECT_FALSE(tracker.isBound());
    EXPECT_EQ(tracker.modelIndex, -1);
    float position[3] = {1, 1, 1};
    SmallFloatVector q;
    // Levels and intrinsics are null, so an unbound tracker must answer before it reads either.
    EXPECT_EQ(tracker.track(nullptr, 4, nullptr, position, &q), TRACK_LOST);
  }
}

TEST(TargetSet, TracksRequestedKeysInPhysicalUnits) {
  TrackingTargetOptions o;
  o.physicalWidth = 0.25f;
  TrackingRig rig(o);
  ASSERT_TRUE(rig.ok());
  TargetSet set;
  ASSERT_TRUE(set.addFromModel(&rig.model, 3));

  RecognizedTarget given = recognition(rig, startPose(), 3);
  // A made-up position with easy numbers replaces the true one. The tracker stores it in target
  // widths, so 0.5 / 0.25 = 2 and 2.0 / 0.25 = 8.
  given.position[0] = 0.5f;
  given.position[1] = 0.0f;
  given.position[2] = 2.0f;
  set.updateFromRecognition(&given, 1);
  const TargetTracker* tracker = set.trackerAt(0);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->previous->position[0], 2.0f);
  EXPECT_EQ(tracker->previous->position[1], 0.0f);
  EXPECT_EQ(tracker->previous->position[2], 8.0f);
  EXPECT_EQ(tracker->current->position[2], 8.0f);
  EXPECT_EQ(tracker->previous->poseValid, 1);

  const TruePose pose = startPose();
  const RecognizedTarget truth = recognition(rig, pose, 3);
  // Key 8 has no tracker and must be skipped without stopping the list. The entry after it
  // replaces the made-up pose with the true one before tracking.
  const RecognizedTarget others[2] = {recognition(rig, pose, 8), truth};
  set.updateFromRecognition(others, 2);
  ASSERT_TRUE(rig.show(pose));
  // The unknown key yields no record and the repeated key yields two, so three requests give a
  // count of 2.
  const uint32_t requests[3] = {8, 3, 3};
  const TrackedTargetList list = set.trackAll(rig.levels(), 4, requests, 3, &rig.camera.K);
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.count, 2u) << "no tracker has key 8";
  EXPECT_EQ(list.items[0].modelIndex, 3);
  EXPECT_EQ(list.items[0].kind, 2u);
  // Results come back in physical units; dividing by the width returns them to the units of the
  // true pose.
  const float physical[3] = {list.items[0].position[0] / 0.25f, list.items[0].position[1] / 0.25f,
                             list.items[0].position[2] / 0.25f};
  EXPECT_LT(testing_support::centreErrorRelative(physical, pose), 0.01);
  EXPECT_LT(testing_support::quaternionAngleDegrees(list.items[0].orientation.data, pose.q), 0.5);
}

TEST(TargetTracker, FailuresReportThePreviousPoseThenLoss) {
  FollowedTarget t;
  ASSERT_TRUE(t.begin());
  TrackedTargetList list = t.frame();
  ASSERT_EQ(list.count, 1u);
  ASSERT_EQ(list.items[0].kind, 2u);
  // Copied out, because the next frame overwrites the records the list points to.
  const float kept[3] = {list.items[0].position[0], list.items[0].position[1],
                         list.items[0].position[2]};

  ASSERT_TRUE(t.rig.showBlank());
  // Five misses in a row still report the last tracked pose unchanged. From the sixth the target
  // is lost, and position and orientation read zero.
  const uint32_t expected[] = {1, 1, 1, 1, 1, 0, 0};
  for (size_t i = 0; i < 7; ++i) {
    list = t.frame();
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].kind, expected[i]) << "failure " << i + 1;
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(list.items[0].position[c], expected[i] ? kept[c] : 0.0f) << i << " " << c;
    if (!expected[i]) {
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(list.items[0].orientation[c], 0.0f);
    }
  }
  t.set.clearAll();
  EXPECT_EQ(t.set.trackerAt(0)->previous->tracking, 0);
}

TEST(TargetTracker, TrackFrameBuildsItsOwnPyramid) {
  FollowedTarget t;
  ASSERT_TRUE(t.begin(false));
  // A reset with the homography alone leaves no valid pose, yet the first frame below must still
  // track.
  EXPECT_EQ(t.set.trackerAt(0)->previous->poseValid, 0);
  const TrackingRig& rig = t.rig;
  const TrackedTargetList list = t.set.trackFrame(rig.frame.data(), rig.camera.width,
                                                  rig.camera.height, &t.request, 1, &rig.camera.K);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.items[0].kind, 2u);
  // The null frame fails while the pyramid is built, so ok is false. An empty list with ok true
  // would only mean that there was nothing to track.
  const TrackedTargetList bad = t.set.trackFrame(nullptr, 640, 480, &t.request, 1, &rig.camera.K);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.count, 0u);
}

TEST(TargetSet, TrackedFramesAllocateNothingAfterTheFirst) {
  TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  TruePose pose = startPose();
  ASSERT_TRUE(rig.show(pose));
  // Declared before the set, so it outlives the set and also sees the blocks freed by the set's
  // destructor.
  testing_support::CountingAllocator counting;
  TargetSet set;
  ASSERT_TRUE(set.addFromModel(&rig.model, 0));
  const RecognizedTarget found = recognition(rig, pose, 0);
  set.updateFromRecognition(&found, 1);
  const uint32_t request = 0;
  // The first frame may allocate, since the result records and working buffers get their size
  // here.
  ASSERT_EQ(set.trackAll(rig.levels(), 4, &request, 1, &rig.camera.K).items[0].kind, 2u);
  for (int f = 0; f < 4; ++f) {
    pose.C[0] += 0.004;
    ASSERT_TRUE(rig.show(pose, 1.0, 20 + f));
    // Reset after the new view is shown, so that only allocations made by trackAll are counted.
    counting.reset();
    const TrackedTargetList list = set.trackAll(rig.levels(), 4, &request, 1, &rig.camera.K);
    EXPECT_EQ(counting.allocations(), 0) << "frame " << f;
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].kind, 2u);
  }
  // A lost target's frames allocate nothing either.
  ASSERT_TRUE(rig.showBlank());
  // Eight blank frames cover both states: the pose is kept for five misses and the target is lost
  // for the remaining three.
  for (int f = 0; f < 8; ++f) {
    counting.reset();
    set.trackAll(rig.levels(), 4, &request, 1, &rig.camera.K);
    EXPECT_EQ(counting.allocations(), 0);
  }
}

TEST(TargetTracker, WorkingBuffersThatCannotBeHadMissTheFrame) {
  TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  const TruePose pose = startPose();
  ASSERT_TRUE(rig.show(pose));
  TargetTracker tracker;
  ASSERT_TRUE(tracker.initFromModel(0, &rig.model));
  const RecognizedTarget found = recognition(rig, pose, 0);
  tracker.setPose(&found.homography, found.position, &found.orientation);
  float position[3];
  SmallFloatVector q(0.0f, 0.0f, 0.0f, 0.0f);
  {
    testing_support::CountingAllocator counting;
    // Every allocation from the first one on fails while this scope lasts. The tracker was bound
    // before it, so only the buffers wanted by track are affected.
    counting.failFrom(0);
    EXPECT_EQ(tracker.track(rig.levels(), 4, &rig.camera.K, position, &q), TRACK_KEPT);
  }
  EXPECT_EQ(tracker.previous->missCount, 1u);
  // The kept pose is the one given to setPose. It has been converted to target widths and back, so
  // the comparison allows for rounding.
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(position[i], found.position[i]);
  // With memory available again the same tracker recovers without being bound anew, and a tracked
  // frame clears the miss count.
  EXPECT_EQ(tracker.track(rig.levels(), 4, &rig.camera.K, position, &q), TRACK_TRACKED);
  EXPECT_EQ(tracker.previous->missCount, 0u);
}

TEST(TargetSet, EachFailedAllocationOfBindingAndTheFirstFrameIsClean) {
  TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  ImageTargetModel image;
  ASSERT_TRUE(testing_support::buildTrackingImageTarget(rig.model, &image));
  const TruePose pose = startPose();
  ASSERT_TRUE(rig.show(pose));
  const RecognizedTarget found = recognition(rig, pose, 0);
  for (bool imageTarget : {false, true}) {
    // The rig, the image target and the recognition are made outside, so the failures hit only the
    // set. The set lives inside the callback, so its destructor also runs on a partly built one.
    testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
      TargetSet set;
      const bool added =
          imageTarget ? set.addFromImageTarget(&image, 0) : set.addFromModel(&rig.model, 0);
      EXPECT_EQ(set.trackerCount(), added ? 1u : 0u);
      if (added) {
        EXPECT_TRUE(set.trackerAt(0)->isBound());
      }
      // The calls go on even when nothing was added, because they must cope with an empty set or
      // one without a list head.
      set.updateFromRecognition(&found, 1);
      const uint32_t request = 0;
      const TrackedTargetList list = set.trackAll(rig.levels(), 4, &request, 1, &rig.camera.K);
      // The outcome depends on which allocation failed: there may be no record, a miss or a
      // tracked frame. Only the range of the kind is fixed.
      if (list.count == 1) {
        EXPECT_LE(list.items[0].kind, 2u);
      }
    });
  }
}

// Four threads each own a set and share the rig's model and levels without a lock, so tracking
// must treat both as read-only.
TEST(TargetSet, TrackersOnSharedFrameLevelsRunConcurrently) {
  TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  const TruePose pose = startPose();
  ASSERT_TRUE(rig.show(pose));
  const uint32_t frames = testing_support::stressCount(40) + 2;
  std::atomic<uint32_t> tracked{0};
  {
    testing_support::Deadline deadline(std::chrono::seconds(120), "concurrent trackers");
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
      // The index is captured by value because the loop changes it. The other captures are
      // references and stay valid because the threads are joined before those locals go out of
      // scope.
      threads.emplace_back([&, t] {
        TargetSet set;
        // A thread that cannot add its tracker just returns; its missing frames then show up in
        // the final count.
        if (!set.addFromModel(&rig.model, t)) return;
        const RecognizedTarget found = recognition(rig, pose, static_cast<int32_t>(t));
        set.updateFromRecognition(&found, 1);
        for (uint32_t f = 0; f < frames; ++f) {
          const TrackedTargetList list = set.trackAll(rig.levels(), 4, &t, 1, &rig.camera.K);
          if (list.count == 1 && list.items[0].kind == 2) tracked.fetch_add(1);
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  // Every frame of every thread has to be tracked. With 42 frames per thread, for example, the
  // total is 4 * 42 = 168.
  EXPECT_EQ(tracked.load(), 4 * frames);
}

}  // namespace
}  // namespace vizar
