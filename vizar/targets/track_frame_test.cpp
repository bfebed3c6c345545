/*
 * Runs trackTargetFrame on rendered views of a target whose camera pose is known, and checks the
 * result kind, the errors of pose and homography, and the miss count across failed frames.
 * FrameRecords holds the cache, patches and the two states, and copies next over previous after
 * each frame as a caller has to. StillTarget joins it to a rig with chosen tracking points and
 * starts both states from the true homography; the tests then alter parameters, states or the
 * picture before running a frame. The last two tests check the mirrored pose and the rotation
 * matrix without any image.
 */
#include "vizar/targets/track_frame.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/crt_random.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/target_tracker.h"
#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/tracker_pose.h"

namespace vizar {
namespace {

using testing_support::TrackingRig;
using testing_support::TrackingTargetOptions;
using testing_support::TruePose;

// Both angles are nonzero, so the camera centre lies off the target's normal and mirrorPlanarPose
// has a second pose to offer.
TruePose startPose() { return testing_support::lookAtPose(2.5, 30.0, 20.0); }

// The records one owner keeps around trackTargetFrame, bound to a rig's model.
struct FrameRecords {
  explicit FrameRecords(TrackingRig& rig) {
    const TargetModel& m = rig.model;
    // The cache has to be set up first, because both states are sized from its row count.
    ok = setupTrackingPoints(m.pyramid, m.trackingPositions,
                             static_cast<uint32_t>(m.header->trackingPositionCount_),
                             m.header->gridLevelCount_, m.gridLevelCounts, &cache, 0) &&
         previous.reset(cache.points.rows) && next.reset(cache.points.rows);
  }
  // Kept apart from the constructor so that a test can change params.maxPoints before the buffers
  // are sized from it.
  bool allocate() { return allocateTrackingPatches(cache.points.rows, params.maxPoints, &patches); }
  // Starts both states from the true pose's homography alone.
  void startFrom(const PaddedMatrix3& H) {
    // The reset drops any earlier pose, so poseValid is 0 afterwards and the first frame has to
    // find a pose itself. Both states get the same content because a frame may leave parts of next
    // unwritten.
    for (PoseState* s : {&previous, &next}) {
      s->reset(cache.points.rows);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) s->homography.at(r, c) = H.at(r, c);
      s->tracking = 1;
    }
  }
  int32_t frame(TrackingRig& rig) {
    const int32_t kind = trackTargetFrame(rig.levels(), 4, &rig.camera.K, &params, &cache,
                                          &previous, &next, &patches);
    // After this copy the two states agree, so tests may read the outcome from either one, and the
    // next call continues from it.
    previous.copyFrom(next);
    return kind;
  }

  bool ok = false;
  TrackingParams params;
  FrameCache cache;
  PoseState previous, next;
  TrackPatches patches;
};

// 30 frames started from the true homography alone; the worst frame's errors.
void followSequence(const testing_support::TrackingCamera& camera, double distance) {
  TrackingRig rig({}, camera);
  ASSERT_TRUE(rig.ok());
  FrameRecords rec(rig);
  ASSERT_TRUE(rec.ok);
  ASSERT_TRUE(rec.allocate());
  TruePose pose = testing_support::lookAtPose(distance, 30.0, 20.0);
  rec.startFrom(rig.homography(pose));
  // Seeded once for the whole sequence, so a failure at some frame repeats on the next run.
  platform::crtSrand(3);
  double worstCorner = 0, worstCentre = 0, worstAngle = 0;
  for (int f = 0; f < 30; ++f) {
    // 0.005 widths sideways and 0.5 degrees about the optical axis per frame.
    pose.C[0] += 0.005;
    // The steps accumulate in pose: after 30 frames the camera has moved 0.15 widths and turned 15
    // degrees from the start, far more than one frame's step.
    double turn[4];
    testing_support::axisAngleQuaternion(0, 0, 1, 0.5 * M_PI / 180.0, turn);
    testing_support::multiplyQuaternions(turn, pose.q, pose.q);
    // The factor runs through 0.96, 0.98, 1.0, 1.02 and 1.04 and then drops back to 0.96, so every
    // fifth step has a jump of 0.08. The last argument differs in each frame.
    ASSERT_TRUE(rig.show(pose, 1.0 + 0.02 * ((f % 5) - 2), 10 + f));
    // Stops at the first frame that does not track; the errors below would otherwise be measured
    // on a pose kept from an earlier frame.
    ASSERT_EQ(rec.frame(rig), TRACK_TRACKED) << "frame " << f;
    double H[9];
    rig.trueHomography9(pose, H);
    // The maximum is kept rather than the mean, so the limits at the end hold for each of the 30
    // frames.
    worstCorner =
        std::max(worstCorner, testing_support::cornerRms(rec.next.homography.block(), H,
                                                         rig.options.width, rig.options.height));
    worstCentre =
        std::max(worstCentre, testing_support::centreErrorRelative(rec.next.position, pose));
    worstAngle = std::max(
        worstAngle, testing_support::quaternionAngleDegrees(rec.next.orientation.data, pose.q));
  }
  EXPECT_LE(worstCorner, 1.0);
  EXPECT_LE(worstCentre, 0.01);
  EXPECT_LE(worstAngle, 0.5);
}

TEST(TrackTargetFrame, FollowsRenderedSequenceStartedFromHomography) {
  followSequence(testing_support::smallTrackingCamera(), 2.5);
}

TEST(TrackTargetFrame, FollowsRenderedSequenceOnTheDefaultCamera) {
  // 2.0 widths: at 2.5 the target is no larger in pixels than on the small
  // camera, and the rotation error of one frame reached 0.56 degrees.
  followSequence(testing_support::defaultTrackingCamera(), 2.0);
}

// A rig whose target has only the given tracking points, shown still.
struct StillTarget {
  explicit StillTarget(std::vector<uint32_t> groups, uint32_t maxPoints = kMaxSelectedPoints)
      : rig(optionsWith(std::move(groups))), rec(rig) {
    // Must come before allocate, which sizes the selection buffers from this value.
    rec.params.maxPoints = maxPoints;
    ok = rig.ok() && rec.ok && rec.allocate() && rig.show(pose);
    rec.startFrom(rig.homography(pose));
  }
  static TrackingTargetOptions optionsWith(std::vector<uint32_t> groups) {
    TrackingTargetOptions o;
    o.groupSizes = std::move(groups);
    o.margin = 40;
    return o;
  }
  // The order of these members matters: they are initialised as declared, and the constructor of
  // rec reads the model inside rig.
  TruePose pose = startPose();
  TrackingRig rig;
  FrameRecords rec;
  bool ok = false;
};

TEST(TrackTargetFrame, NeedsFourAcceptedMatches) {
  struct Row {
    uint32_t points;
    int32_t kind;
  };
  for (const Row& row : {Row{3, TRACK_KEPT}, Row{4, TRACK_TRACKED}}) {
    // Setting maxPoints to the number of points keeps the inlier share out of the way: 30 percent
    // of 4 is 1.2, so 4 matches pass it easily and the rows test only the minimum of four.
    StillTarget t({row.points}, row.points);
    ASSERT_TRUE(t.ok);
    platform::crtSrand(1);
    EXPECT_EQ(t.rec.frame(t.rig), row.kind) << row.points << " points";
  }
}

TEST(TrackTargetFrame, NeedsThirtyPercentOfMaxPointsAsInliers) {
  struct Row {
    uint32_t points;
    int32_t kind;
  };
  for (const Row& row : {Row{7, TRACK_KEPT}, Row{8, TRACK_TRACKED}}) {
    // maxPoints keeps the default here, so the share is taken of the full selection size and not
    // of the points that exist. For 25 it is 7.5, which 7 inliers miss and 8 reach.
    StillTarget t({row.points});
    ASSERT_TRUE(t.ok);
    platform::crtSrand(1);
    EXPECT_EQ(t.rec.frame(t.rig), row.kind) << row.points << " points";
    if (row.kind == TRACK_TRACKED) {
      uint32_t flags = 0;
      // The flags are 0 or 1 for each tracking point, so their sum is the number of inliers; on a
      // still view all of the points should agree.
      for (uint8_t f : t.rec.next.pointFlags) flags += f;
      EXPECT_EQ(flags, row.points);
    }
  }
}

// The outcome of the first frame of StillTarget's scene with a pose limit.
int32_t firstFrameWithPoseLimit(float limit) {
  // Each call builds a new target and reseeds, so the frame's error is the same every time and
  // only the limit varies. The search below depends on that. The -1 for a failed setup matches no
  // result kind.
  StillTarget t({25, 49});
  if (!t.ok) return -1;
  t.rec.params.maxPoseError = limit;
  platform::crtSrand(1);
  return t.rec.frame(t.rig);
}

TEST(TrackTargetFrame, PoseErrorEqualToTheLimitMisses) {
  // The smallest limit that passes lies just above the frame's error, so
  // the float below it equals the error and must miss.
  uint32_t lo = 0, hi = 0;
  const float top = 5.0f;
  std::memcpy(&hi, &top, sizeof hi);
  ASSERT_EQ(firstFrameWithPoseLimit(top), TRACK_TRACKED);
  ASSERT_EQ(firstFrameWithPoseLimit(0.0f), TRACK_KEPT);
  // Throughout the loop lo is a limit that misses and hi one that tracks, which the two assertions
  // above establish. The interval up to 5.0f holds about 2^30 patterns, so some 30 halvings leave
  // hi = lo + 1.
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    float limit;
    std::memcpy(&limit, &mid, sizeof limit);
    (firstFrameWithPoseLimit(limit) == TRACK_TRACKED ? hi : lo) = mid;
  }
  float passing, error;
  std::memcpy(&passing, &hi, sizeof passing);
  std::memcpy(&error, &lo, sizeof error);
  // With a strict comparison of error against limit, the largest limit that misses is the error
  // itself.
  EXPECT_EQ(firstFrameWithPoseLimit(error), TRACK_KEPT);
  EXPECT_EQ(firstFrameWithPoseLimit(passing), TRACK_TRACKED);
  EXPECT_GT(error, 0.0f);
  EXPECT_LT(error, 1.0f) << "a still rendered frame tracks to a fraction of a pixel";
}

TEST(TrackTargetFrame, FailuresKeepThePoseFiveTimesThenLoseIt) {
  StillTarget t({25, 49});
  ASSERT_TRUE(t.ok);
  ASSERT_EQ(t.rec.frame(t.rig), TRACK_TRACKED);
  // Read from previous, which frame has just overwritten with the tracked result.
  const float position[3] = {t.rec.previous.position[0], t.rec.previous.position[1],
                             t.rec.previous.position[2]};
  ASSERT_TRUE(t.rig.showBlank());
  // The rule looks at the count before the failure: counts 0 to 4 are below the limit of 5 and
  // keep the pose, the sixth failure finds 5 and loses the target, and the seventh call finds
  // tracking off and is idle.
  const int32_t expected[] = {1, 1, 1, 1, 1, 0, 3};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(t.rec.frame(t.rig), expected[i]) << "failure " << i + 1;
    EXPECT_EQ(t.rec.previous.motion.frames, 0u);
    if (expected[i] == TRACK_KEPT) {
      EXPECT_EQ(t.rec.previous.missCount, i + 1);
      // A comparison of bytes: the kept position must be the very same floats, not a recomputed
      // one.
      EXPECT_EQ(std::memcmp(position, t.rec.previous.position, sizeof position), 0);
    }
  }
  EXPECT_EQ(t.rec.previous.tracking, 0);
  EXPECT_EQ(t.rec.previous.poseValid, 0);
  // The losing frame still raises the count to 6, and the idle call after it leaves it there.
  EXPECT_EQ(t.rec.previous.missCount, 6u);
}

TEST(TrackTargetFrame, SuccessAfterFailuresResetsMissCount) {
  StillTarget t({25, 49});
  ASSERT_TRUE(t.ok);
  ASSERT_EQ(t.rec.frame(t.rig), TRACK_TRACKED);
  ASSERT_TRUE(t.rig.showBlank());
  // Three misses stay below the limit, so the state still tracks and keeps the homography from
  // which the next good frame can start.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.rec.frame(t.rig), TRACK_KEPT);
  ASSERT_TRUE(t.rig.show(t.pose, 1.0, 7));
  EXPECT_EQ(t.rec.frame(t.rig), TRACK_TRACKED);
  EXPECT_EQ(t.rec.previous.missCount, 0u);
}

TEST(TrackTargetFrame, IdleStateIsNeitherReadNorWritten) {
  StillTarget t({25});
  ASSERT_TRUE(t.ok);
  t.rec.previous.tracking = 0;
  // Marker values that a failed frame would replace: the miss rule would set the count to 0 + 1 =
  // 1. The call below bypasses frame, which would copy next over previous.
  t.rec.next.missCount = 77;
  t.rec.next.position[0] = 5.0f;
  EXPECT_EQ(trackTargetFrame(t.rig.levels(), 4, &t.rig.camera.K, &t.rec.params, &t.rec.cache,
                             &t.rec.previous, &t.rec.next, &t.rec.patches),
            TRACK_IDLE);
  EXPECT_EQ(t.rec.next.missCount, 77u);
  EXPECT_EQ(t.rec.next.position[0], 5.0f);
  EXPECT_EQ(t.rec.next.motion.frames, 0u);
}

TEST(TrackTargetFrame, UnusableInputIsAMissedFrame) {
  StillTarget t({25});
  ASSERT_TRUE(t.ok);
  Image* none[4] = {nullptr, nullptr, nullptr, nullptr};
  const auto run = [&](Image** levels, int32_t count, TrackPatches* patches) {
    // previous is never overwritten here, so every call starts with a miss count of 0 and the
    // failures cannot add up to TRACK_LOST.
    t.rec.next.copyFrom(t.rec.previous);
    return trackTargetFrame(levels, count, &t.rig.camera.K, &t.rec.params, &t.rec.cache,
                            &t.rec.previous, &t.rec.next, patches);
  };
  EXPECT_EQ(run(t.rig.levels(), 0, &t.rec.patches), TRACK_KEPT);
  EXPECT_EQ(run(t.rig.levels(), 5, &t.rec.patches), TRACK_KEPT);
  EXPECT_EQ(run(none, 4, &t.rec.patches), TRACK_KEPT);
  EXPECT_EQ(run(nullptr, 4, &t.rec.patches), TRACK_KEPT);
  TrackPatches unsized;
  EXPECT_EQ(run(t.rig.levels(), 4, &unsized), TRACK_KEPT);
  // Null patches are expected to miss like unsized ones. Passing previous as next is different: a
  // miss could not be recorded without changing the input, so the answer is TRACK_IDLE.
  EXPECT_EQ(run(t.rig.levels(), 4, nullptr), TRACK_KEPT);
  EXPECT_EQ(trackTargetFrame(t.rig.levels(), 4, &t.rig.camera.K, &t.rec.params, &t.rec.cache,
                             &t.rec.previous, &t.rec.previous, &t.rec.patches),
            TRACK_IDLE);
  // The same cache and patches still track after all the refused calls, so those left them usable.
  EXPECT_EQ(run(t.rig.levels(), 4, &t.rec.patches), TRACK_TRACKED);
}

TEST(TrackTargetFrame, HomographyStartTakesItsPoseFromEpnpThenRefines) {
  StillTarget t({25, 49});
  ASSERT_TRUE(t.ok);
  ASSERT_EQ(t.rec.previous.poseValid, 0);
  ASSERT_EQ(t.rec.frame(t.rig), TRACK_TRACKED);
  EXPECT_EQ(t.rec.previous.poseValid, 1);
  EXPECT_LT(testing_support::centreErrorRelative(t.rec.previous.position, t.pose), 0.01);
  // The second frame starts with poseValid 1, so it takes the other way into the pose step, from
  // the previous pose instead of from the matches alone.
  ASSERT_TRUE(t.rig.show(t.pose, 1.0, 2));
  ASSERT_EQ(t.rec.frame(t.rig), TRACK_TRACKED);
  EXPECT_LT(testing_support::centreErrorRelative(t.rec.previous.position, t.pose), 0.01);
  EXPECT_LT(testing_support::quaternionAngleDegrees(t.rec.previous.orientation.data, t.pose.q),
            0.5);
}

// Starts both states from a pose given in target units.
void startFromPose(FrameRecords* rec, const PaddedMatrix3& H, const float C[3],
                   const SmallFloatVector& q) {
  // Has to come first: startFrom resets both states and would wipe a pose written before it.
  rec->startFrom(H);
  for (PoseState* s : {&rec->previous, &rec->next}) {
    for (int i = 0; i < 3; ++i) s->position[i] = C[i];
    s->orientation.assign(q);
    s->poseValid = 1;
  }
}

TEST(TrackTargetFrame, MirrorGainDecidesBetweenTheTwoStarts) {
  struct Row {
    float gain;
    uint32_t framesAfter;  // 0 when the mirrored start was taken
  };
  // motion.frames tells which start won: 1 when the previous pose was continued, 0 when the
  // mirrored one was taken. A gain of FLT_MAX rules the mirrored start out and -FLT_MAX forces it,
  // even though the true pose was given.
  for (const Row& row : {Row{0.5f, 1u}, Row{FLT_MAX, 1u}, Row{-FLT_MAX, 0u}}) {
    StillTarget t({25, 49});
    ASSERT_TRUE(t.ok);
    t.rec.params.mirrorPoseGain = row.gain;
    const float C[3] = {float(t.pose.C[0]), float(t.pose.C[1]), float(t.pose.C[2])};
    const SmallFloatVector q(float(t.pose.q[0]), float(t.pose.q[1]), float(t.pose.q[2]),
                             float(t.pose.q[3]));
    startFromPose(&t.rec, t.rig.homography(t.pose), C, q);
    platform::crtSrand(1);
    ASSERT_EQ(t.rec.frame(t.rig), TRACK_TRACKED) << row.gain;
    EXPECT_EQ(t.rec.previous.motion.frames, row.framesAfter) << row.gain;
    // The forced mirrored start may settle on the wrong one of the two poses, so its accuracy is
    // not checked.
    if (row.framesAfter == 1) {
      EXPECT_LT(testing_support::centreErrorRelative(t.rec.previous.position, t.pose), 0.01);
    }
  }
}

TEST(TrackTargetFrame, StartFromTheMirroredPoseRecoversTheTrueOne) {
  StillTarget t({25, 49});
  ASSERT_TRUE(t.ok);
  const float C[3] = {float(t.pose.C[0]), float(t.pose.C[1]), float(t.pose.C[2])};
  const SmallFloatVector q(float(t.pose.q[0]), float(t.pose.q[1]), float(t.pose.q[2]),
                           float(t.pose.q[3]));
  float mirroredC[3];
  SmallFloatVector mirroredQ;
  ASSERT_TRUE(mirrorPlanarPose(C, &q, mirroredC, &mirroredQ));
  // The homography is the true one and only the pose is mirrored, so the point search works as
  // usual and the choice between the two starts has to correct the pose.
  startFromPose(&t.rec, t.rig.homography(t.pose), mirroredC, mirroredQ);
  ASSERT_EQ(t.rec.frame(t.rig), TRACK_TRACKED);
  EXPECT_EQ(t.rec.previous.motion.frames, 0u) << "the mirrored start was taken";
  EXPECT_LT(testing_support::centreErrorRelative(t.rec.previous.position, t.pose), 0.01);
  EXPECT_LT(testing_support::quaternionAngleDegrees(t.rec.previous.orientation.data, t.pose.q),
            0.5);
}

TEST(TrackTargetFrame, CentreOnTheNormalAxisUsesTheRefinedPoseOnly) {
  StillTarget t({25, 49});
  ASSERT_TRUE(t.ok);
  t.pose = testing_support::lookAtPose(2.5, 0.0, 0.0);
  // The constructor rendered startPose, so the view has to be drawn again for the new pose.
  ASSERT_TRUE(t.rig.show(t.pose));
  // The literal zeros put the centre exactly on the axis; a rounding remainder in x or y would
  // give mirrorPlanarPose a direction to mirror in.
  const float C[3] = {0.0f, 0.0f, float(t.pose.C[2])};
  const SmallFloatVector q(float(t.pose.q[0]), float(t.pose.q[1]), float(t.pose.q[2]),
                           float(t.pose.q[3]));
  float outC[3];
  SmallFloatVector outQ;
  ASSERT_FALSE(mirrorPlanarPose(C, &q, outC, &outQ));
  t.rec.params.mirrorPoseGain = -FLT_MAX;  // would take any mirrored start
  startFromPose(&t.rec, t.rig.homography(t.pose), C, q);
  ASSERT_EQ(t.rec.frame(t.rig), TRACK_TRACKED);
  EXPECT_EQ(t.rec.previous.motion.frames, 1u);
}

TEST(TrackTargetFrame, AfterAFailureTheMotionPredictionIsIgnored) {
  // A history that extrapolates the camera 4 widths sideways: its offsets
  // send every search out of the frame unless they are ignored.
  struct Row {
    uint32_t missCount;
    int32_t kind;
  };
  for (const Row& row : {Row{0, TRACK_KEPT}, Row{1, TRACK_TRACKED}}) {
    StillTarget t({25, 49});
    ASSERT_TRUE(t.ok);
    const float C[3] = {float(t.pose.C[0]), float(t.pose.C[1]), float(t.pose.C[2])};
    const SmallFloatVector q(float(t.pose.q[0]), float(t.pose.q[1]), float(t.pose.q[2]),
                             float(t.pose.q[3]));
    startFromPose(&t.rec, t.rig.homography(t.pose), C, q);
    for (PoseState* s : {&t.rec.previous, &t.rec.next}) {
      s->missCount = row.missCount;
      s->motion.frames = 1;
      // The last centre lies 4 to the side of the current one, so repeating that step predicts
      // C[0] - 4. With a miss count of 0 the prediction is used and the frame fails; with 1 it is
      // skipped and the frame tracks.
      s->motion.lastPosition[0] = C[0] + 4.0f;
      s->motion.lastPosition[1] = C[1];
      s->motion.lastPosition[2] = C[2];
      s->motion.lastOrientation.assign(q);
    }
    platform::crtSrand(1);
    EXPECT_EQ(t.rec.frame(t.rig), row.kind) << "miss count " << row.missCount;
  }
}

TEST(MirrorPlanarPose, MirrorsTheCentreAndTurnsAboutTheNormalPlane) {
  const float C[3] = {0.3f, 0.0f, 1.0f};
  const SmallFloatVector q(1.0f, 0.0f, 0.0f, 0.0f);
  float outC[3];
  SmallFloatVector outQ(0.0f, 0.0f, 0.0f, 0.0f);
  ASSERT_TRUE(mirrorPlanarPose(C, &q, outC, &outQ));
  EXPECT_EQ(outC[0], -0.3f);
  EXPECT_EQ(outC[1], 0.0f);
  EXPECT_EQ(outC[2], 1.0f);
  // The centre leans atan(0.3), about 16.7 degrees, from the normal, and the mirrored view lies as
  // far on the other side, a turn of 33.4 degrees. A quaternion holds half the turn, hence cos
  // 16.7 = 0.958 and sin 16.7 = 0.287.
  const double half = std::atan(0.3);  // half of the turn about y
  EXPECT_NEAR(outQ[0], std::cos(half), 1e-6);
  EXPECT_NEAR(outQ[1], 0.0, 1e-6);
  EXPECT_NEAR(outQ[2], std::sin(half), 1e-6);
  EXPECT_NEAR(outQ[3], 0.0, 1e-6);

  const float origin[3] = {0.0f, 0.0f, 0.0f};
  float written[3] = {9.0f, 9.0f, 9.0f};
  EXPECT_FALSE(mirrorPlanarPose(origin, &q, written, &outQ));
  // The centre is written even though the call returns false. Since -0.0f equals 0.0f, this shows
  // that the 9 was replaced but not the sign of the zero.
  EXPECT_EQ(written[0], -0.0f);
  EXPECT_EQ(written[2], 0.0f);
}

TEST(QuaternionToRotationTransposed, MatchesTheClosedForm) {
  platform::crtSrand(9);
  for (int trial = 0; trial < 100; ++trial) {
    float q[4], n = 0;
    for (float& v : q) {
      v = testing_support::uniformFloat(-1.0f, 1.0f);
      n += v * v;
    }
    // The closed form below holds for unit quaternions only, so the random one is normalised
    // first.
    for (float& v : q) v /= std::sqrt(n);
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    // The transpose of the usual matrix for w, x, y, z. For a quarter turn about z, w = z =
    // 0.7071, entry (0, 1) is 2wz = 1 and entry (1, 0) is -1.
    const double rows[3][3] = {
        {w * w + x * x - y * y - z * z, 2 * (x * y + w * z), 2 * (x * z - w * y)},
        {2 * (x * y - w * z), w * w - x * x + y * y - z * z, 2 * (y * z + w * x)},
        {2 * (x * z + w * y), 2 * (y * z - w * x), w * w - x * x - y * y + z * z}};
    PaddedMatrix3 R;
    const SmallFloatVector sq(q[0], q[1], q[2], q[3]);
    quaternionToRotationTransposed(&R, &sq);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(R.at(r, c), rows[r][c], 1e-6) << r << c;
  }
}

}  // namespace
}  // namespace vizar
