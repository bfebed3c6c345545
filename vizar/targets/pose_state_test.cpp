/*
 * Checks the tracking defaults and the life of a pose state: construction, reset, copying, and
 * what both report when memory runs out. A counting allocator makes chosen allocations fail and
 * shows that a copy between equal sizes allocates nothing. The two helpers compare whole
 * orientations and homographies, exactly, since the values are stored or copied and not computed.
 */
#include "vizar/targets/pose_state.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"
#include "vizar/targets/tracking_params.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

// The order is w, x, y, z. A wrong size ends only this helper, not the calling test, but it keeps
// the element reads in range.
void expectOrientation(const FloatVector& q, float w, float x, float y, float z) {
  ASSERT_EQ(q.size, 4u);
  EXPECT_EQ(q[0], w);
  EXPECT_EQ(q[1], x);
  EXPECT_EQ(q[2], y);
  EXPECT_EQ(q[3], z);
}

void expectZeroHomography(const RowMatrix& h) {
  ASSERT_EQ(h.rows, 3u);
  ASSERT_EQ(h.cols, 3u);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(h.block()[i], 0.0f) << i;
}

TEST(TrackingParams, Defaults) {
  const TrackingParams p;
  EXPECT_EQ(p.maxMisses, 5u);
  EXPECT_EQ(p.searchSize, 9u);
  for (float t : p.nccThreshold) EXPECT_EQ(t, 0.36f);
  EXPECT_EQ(p.maxInlierDistanceSq, 16.0f);
  EXPECT_EQ(p.maxPoseError, 5.0f);
  EXPECT_EQ(p.maxPoints, 25u);
  EXPECT_EQ(p.mirrorPoseGain, 0.5f);
  EXPECT_EQ(p.positionDamping, 0.004f);
  EXPECT_EQ(p.rotationDamping, 0.004f);
}

TEST(PoseState, NewStateHasAZeroOrientationAndIdentityMotion) {
  const PoseState s;
  expectOrientation(s.orientation, 0, 0, 0, 0);
  expectOrientation(s.motion.predictedOrientation, 1, 0, 0, 0);
  expectOrientation(s.motion.extrapolatedOrientation, 1, 0, 0, 0);
  expectOrientation(s.motion.lastOrientation, 1, 0, 0, 0);
  expectZeroHomography(s.homography);
  EXPECT_EQ(s.tracking, 0);
  EXPECT_EQ(s.poseValid, 0);
  EXPECT_EQ(s.pointFlags.count, 0u);
}

TEST(PoseState, ResetClearsEverythingAndSizesTheFlags) {
  PoseState s;
  s.position[1] = 3.0f;
  s.orientation[0] = 1.0f;
  s.homography.at(2, 2) = 1.0f;
  s.tracking = s.poseValid = 1;
  s.resultKind = 2;
  s.missCount = 4;
  s.motion.frames = 9;
  ASSERT_TRUE(s.reset(10));
  // Ones in the old flags make a value carried over into the larger array show up below.
  for (uint32_t i = 0; i < 10; ++i) s.pointFlags[i] = 1;
  ASSERT_TRUE(s.reset(100));
  // The capacity exceeds the count, so the later reset to 100 reuses the block and has to clear it
  // itself.
  EXPECT_EQ(s.pointFlags.capacity, 128u);
  EXPECT_EQ(s.pointFlags.count, 100u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(s.pointFlags[i], 0) << i;
  expectZeroHomography(s.homography);
  expectOrientation(s.orientation, 0, 0, 0, 0);
  EXPECT_EQ(s.position[1], 0.0f);
  EXPECT_EQ(s.tracking, 0);
  EXPECT_EQ(s.poseValid, 0);
  EXPECT_EQ(s.resultKind, 0u);
  EXPECT_EQ(s.missCount, 0u);
  EXPECT_EQ(s.motion.frames, 0u);
  // Flags set before a reset within the capacity are cleared too.
  s.pointFlags[99] = 1;
  ASSERT_TRUE(s.reset(100));
  EXPECT_EQ(s.pointFlags[99], 0);
}

// A reset whose flags cannot be allocated must fail, not leave an empty
// array the stages would index.
TEST(PoseState, FailedResetIsReported) {
  // The state is built inside the callback, so the constructor's own allocation is among those
  // that can fail. The constructor ignores that, and reset asks for the 3 x 3 matrix again, so
  // true must still mean that both buffers are there.
  testing_support::runWithEachAllocationFailing([](CountingAllocator& counter) {
    PoseState s;
    const bool reset = s.reset(100);
    if (reset) {
      EXPECT_EQ(s.pointFlags.count, 100u);
      EXPECT_EQ(s.homography.rows, 3u);
    } else {
      EXPECT_GT(counter.failures(), 0);
      EXPECT_EQ(s.pointFlags.count, 0u);
      EXPECT_EQ(s.pointFlags.capacity, 0u);
    }
  });
  CountingAllocator counter;
  PoseState s;
  // Set after construction: the homography already has its 3 x 3 block, so the first allocation
  // inside reset is the one for the flags.
  counter.failAt(0);  // the flags
  EXPECT_FALSE(s.reset(100));
  EXPECT_EQ(s.pointFlags.count, 0u);
  EXPECT_EQ(s.pointFlags.data, nullptr);
}

TEST(PoseState, CopyFromCopiesEveryFieldAndSettles) {
  CountingAllocator counter;
  PoseState a, b;
  ASSERT_TRUE(a.reset(40));
  ASSERT_TRUE(b.reset(40));
  a.position[0] = 1.5f;
  a.orientation[0] = 0.5f;
  a.orientation[3] = -0.5f;
  a.homography.at(1, 2) = 7.0f;
  a.pointFlags[39] = 1;
  a.resultKind = 2;
  a.missCount = 3;
  a.tracking = 1;
  a.poseValid = 1;
  a.motion.frames = 6;
  a.motion.predictedPosition[2] = 2.0f;
  a.motion.extrapolatedPosition[0] = -1.0f;
  a.motion.lastPosition[1] = 4.0f;
  a.motion.lastOrientation[2] = 0.25f;
  // Counted after both resets, so only what copyFrom allocates would show.
  const int64_t before = counter.allocations();
  ASSERT_TRUE(b.copyFrom(a));
  EXPECT_EQ(counter.allocations(), before);  // equal sizes: nothing grows
  EXPECT_EQ(b.position[0], 1.5f);
  expectOrientation(b.orientation, 0.5f, 0, 0, -0.5f);
  EXPECT_EQ(b.homography.at(1, 2), 7.0f);
  EXPECT_EQ(b.pointFlags.count, 40u);
  EXPECT_EQ(b.pointFlags[39], 1);
  EXPECT_EQ(b.resultKind, 2u);
  EXPECT_EQ(b.missCount, 3u);
  EXPECT_EQ(b.tracking, 1);
  EXPECT_EQ(b.poseValid, 1);
  EXPECT_EQ(b.motion.frames, 6u);
  EXPECT_EQ(b.motion.predictedPosition[2], 2.0f);
  EXPECT_EQ(b.motion.extrapolatedPosition[0], -1.0f);
  EXPECT_EQ(b.motion.lastPosition[1], 4.0f);
  // The 1 comes from the identity a new motion record starts with; only element 2 was changed.
  expectOrientation(b.motion.lastOrientation, 1, 0, 0.25f, 0);

  // A destination that has to grow its flags and cannot says so.
  PoseState small;
  // Set after small is built, so its matrix is already sized and the 40 flags are what has to
  // grow.
  counter.failFrom(0);
  EXPECT_FALSE(small.copyFrom(a));
  counter.failAt(-1);
  counter.reset();
  // The same destination is used again: a failed copy must leave it fit for a later one.
  EXPECT_TRUE(small.copyFrom(a));
  EXPECT_EQ(small.pointFlags[39], 1);
}

}  // namespace
}  // namespace vizar
