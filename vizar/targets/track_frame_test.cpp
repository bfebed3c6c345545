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

TruePose startPose() { return testing_support::lookAtPose(2.5, 30.0, 20.0); }

// The records one owner keeps around trackTargetFrame, bound to a rig's model.
struct FrameRecords {
  explicit FrameRecords(TrackingRig& rig) {
    const TargetModel& m = rig.model;
    ok = setupTrackingPoints(m.pyramid, m.trackingPositions,
                             static_cast<uint32_t>(m.header->trackingPositionCount_),
                             m.header->gridLevelCount_, m.gridLevelCounts, &cache, 0) &&
         previous.reset(cache.points.rows) && next.reset(cache.points.rows);
  }
  bool allocate() { return allocateTrackingPatches(cache.points.rows, params.maxPoints, &patches); }
  // Starts both states from the true pose's homography alone.
  void startFrom(const PaddedMatrix3& H) {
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
    previous.copyFrom(next);
    return kind;
  }

  bool ok = false;
  TrackingParams params;
  FrameCache cache;
  PoseState previous, next;
  TrackPatches patches;
};

TEST(TrackTargetFrame, FollowsRenderedSequenceStartedFromHomography) {
  TrackingRig rig;
  ASSERT_TRUE(rig.ok());
  FrameRecords rec(rig);
  ASSERT_TRUE(rec.ok);
  ASSERT_TRUE(rec.allocate());
  TruePose pose = startPose();
  rec.startFrom(rig.homography(pose));
  platform::crtSrand(3);
  double worstCorner = 0, worstCentre = 0, worstAngle = 0;
  for (int f = 0; f < 30; ++f) {
    // 0.005 widths sideways and 0.5 degrees about the optical axis per frame.
    pose.C[0] += 0.005;
    double turn[4];
    testing_support::axisAngleQuaternion(0, 0, 1, 0.5 * M_PI / 180.0, turn);
    testing_support::multiplyQuaternions(turn, pose.q, pose.q);
    ASSERT_TRUE(rig.show(pose, 1.0 + 0.02 * ((f % 5) - 2), 10 + f));
    ASSERT_EQ(rec.frame(rig), TRACK_TRACKED) << "frame " << f;
    double H[9];
    rig.trueHomography9(pose, H);
    worstCorner = std::max(worstCorner, testing_support::cornerRms(rec.next.homography.block(), H,
                                                                   rig.options.width, rig.options.height));
    worstCentre = std::max(worstCentre, testing_support::centreErrorRelative(rec.next.position, pose));
    worstAngle = std::max(worstAngle, testing_support::quaternionAngleDegrees(rec.next.orientation.data, pose.q));
  }
  EXPECT_LE(worstCorner, 1.0);
  EXPECT_LE(worstCentre, 0.01);
  EXPECT_LE(worstAngle, 0.5);
  RecordProperty("worst_corner_rms_px", std::to_string(worstCorner));
}

}  // namespace
}  // namespace vizar
