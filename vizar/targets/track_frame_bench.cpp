// One tracked frame of one target (25 points) on a rendered 640 x 480 and
// 1280 x 800 sequence step: our pyramid build, coarse and fine stages beside
// OpenCV's pyramidal Lucas-Kanade flow (window 9, 3 levels) of the same 25
// points, findHomography (RANSAC) and solvePnP (IPPE) on the same frames.
// Counters: microseconds of each stage per frame and the corner RMS of the
// resulting homography against the true one (px).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "platform/crt_random.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/track_coarse.h"
#include "vizar/targets/track_frame.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using testing_support::TrackingRig;
using testing_support::TruePose;

// Two views a frame apart, and the tracker's state after the first.
struct Scene {
  explicit Scene(const testing_support::TrackingCamera& camera) : rig({}, camera) {
    // The target fills about as much of the frame on both cameras.
    const double distance = camera.width > 640 ? 2.0 : 2.5;
    // The second view differs from the first only in camera x, by 0.005; the orientation is the
    // same.
    before = testing_support::lookAtPose(distance, 30.0, 20.0);
    after = before;
    after.C[0] += 0.005;
    rig.show(before, 1.0, 1);
    // The copy must be taken before the second show, which puts the later view in rig.frame; the
    // OpenCV benchmark needs both images.
    previousFrame = rig.frame;
    vizar::TargetModel& m = rig.model;
    // The order of this chain matters: setupTrackingPoints fills cache.points, and the states and
    // patches are then sized from its row count. The first failure skips the rest and leaves ok
    // false.
    ok = vizar::setupTrackingPoints(m.pyramid, m.trackingPositions,
                                    static_cast<uint32_t>(m.header->trackingPositionCount_),
                                    m.header->gridLevelCount_, m.gridLevelCounts, &cache, 0) &&
         start.reset(cache.points.rows) && next.reset(cache.points.rows) &&
         vizar::allocateTrackingPatches(cache.points.rows, params.maxPoints, &patches);
    const vizar::PaddedMatrix3 H = rig.homography(before);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) start.homography.at(r, c) = H.at(r, c);
    // Only the homography and this flag are set, with no pose, so the frame below has to find a
    // pose from its own matches.
    start.tracking = 1;
    // One frame on the first view gives the steady state: a pose and inliers.
    next.copyFrom(start);
    ok = ok && vizar::trackTargetFrame(rig.levels(), 4, &rig.camera.K, &params, &cache, &start,
                                       &next, &patches) == vizar::TRACK_TRACKED;
    // The tracked result becomes the state that each benchmark iteration copies back, so the timed
    // frames start with a valid pose.
    start.copyFrom(next);
    rig.show(after, 1.02, 2);
    // The true homography belongs to the second view, the one still in rig.frame when the loops
    // run.
    rig.trueHomography9(after, trueH);
  }

  TrackingRig rig;
  TruePose before, after;
  testing_support::Pixels previousFrame;
  vizar::TrackingParams params;
  vizar::FrameCache cache;
  vizar::PoseState start, previous, next;
  vizar::TrackPatches patches;
  double trueH[9];
  bool ok = false;
};

// Both scenes are built on the first call, whichever one is asked for, and then live until the
// program ends. The two benchmarks share them, so the patches left by one are visible to the
// other.
Scene& scene(int large) {
  static Scene small(testing_support::smallTrackingCamera());
  static Scene big(testing_support::defaultTrackingCamera());
  return large ? big : small;
}

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Calls the coarse and fine stages directly instead of trackTargetFrame, so that the clock can be
// read between them. The counters are sums over the iterations divided by their number.
void BM_TrackTargetFrame(benchmark::State& state) {
  Scene& s = scene(static_cast<int>(state.range(0)));
  if (!s.ok) {
    state.SkipWithError("scene did not track");
    return;
  }
  const auto& cam = s.rig.camera;
  // Kept outside the loop and freed once after it, so each build receives the pointer left by the
  // one before.
  vizar::Image** levels = nullptr;
  double pyramid = 0, coarse = 0, fine = 0, rms = 0;
  int64_t frames = 0, tracked = 0;
  for (auto _ : state) {
    // Restoring both states makes every iteration track the same step from the same start. The
    // copies and the reseeding lie before t0, so they count in the benchmark's own time but not in
    // the stage counters.
    s.previous.copyFrom(s.start);
    s.next.copyFrom(s.start);
    platform::crtSrand(1);
    const auto t0 = std::chrono::steady_clock::now();
    vizar::buildPyramidLevels(&levels, s.rig.frame.data(), cam.width, cam.height, 4);
    const auto t1 = std::chrono::steady_clock::now();
    const int32_t n = vizar::trackCoarse(levels, 4, &cam.K, &s.params, &s.cache, &s.previous,
                                         &s.next, &s.patches);
    const auto t2 = std::chrono::steady_clock::now();
    int32_t kind = vizar::TRACK_KEPT;
    // A homography needs four matches. With fewer, kind stays TRACK_KEPT without the miss rule
    // being run, since next is overwritten at the start of the next iteration anyway.
    if (n > 3)
      kind = vizar::trackFine(n, &cam.K, &s.params, &s.cache, &s.previous, &s.next, &s.patches);
    const auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kind);
    pyramid += micros(t1 - t0);
    coarse += micros(t2 - t1);
    fine += micros(t3 - t2);
    ++frames;
    if (kind == vizar::TRACK_TRACKED) {
      ++tracked;
      rms += testing_support::cornerRms(s.next.homography.block(), s.trueH, s.rig.options.width,
                                        s.rig.options.height);
    }
  }
  vizar::freePyramidLevels(&levels, 4);
  state.counters["pyramid_us"] = pyramid / frames;
  state.counters["coarse_us"] = coarse / frames;
  state.counters["fine_us"] = fine / frames;
  state.counters["tracked"] = double(tracked) / frames;
  // The error is averaged over tracked frames alone; -1 marks a run in which none tracked.
  state.counters["corner_rms_px"] = tracked ? rms / tracked : -1.0;
}
BENCHMARK(BM_TrackTargetFrame)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
// The baseline on the same two views. calcOpticalFlowPyrLK builds the pyramids of both images
// itself when given plain images, so flow_us is best compared with pyramid_us plus coarse_us.
void BM_OpenCvFlowHomographyIppe(benchmark::State& state) {
  Scene& s = scene(static_cast<int>(state.range(0)));
  if (!s.ok) {
    state.SkipWithError("scene did not track");
    return;
  }
  const auto& cam = s.rig.camera;
  // These headers wrap the scene's pixels without copying them, which holds because the scene is
  // static and outlives the loop.
  const cv::Mat prev(cam.height, cam.width, CV_8UC1, s.previousFrame.data());
  const cv::Mat next(cam.height, cam.width, CV_8UC1, s.rig.frame.data());
  // The 25 points our tracker selected, where the first view shows them.
  std::vector<cv::Point2f> model, prevPts;
  std::vector<cv::Point3f> object;
  double Hb[9];
  s.rig.trueHomography9(s.before, Hb);
  // The selection comes from the last frame tracked on this scene: the other benchmark's final
  // iteration, or the constructor's frame when that benchmark has not run.
  for (int32_t i = 0; i < s.patches.selectedCount; ++i) {
    const uint32_t k = s.patches.selected[i];
    const double x = s.cache.points.at(k, 0), y = s.cache.points.at(k, 1);
    // Dividing by w turns the homogeneous result into pixels of the first view.
    const double w = Hb[6] * x + Hb[7] * y + Hb[8];
    model.emplace_back(float(x), float(y));
    prevPts.emplace_back(float((Hb[0] * x + Hb[1] * y + Hb[2]) / w),
                         float((Hb[3] * x + Hb[4] * y + Hb[5]) / w));
    object.emplace_back(s.cache.objectPoints.at(k, 0), s.cache.objectPoints.at(k, 1), 0.0f);
  }
  const cv::Matx33d K(cam.K.K.at(0, 0), 0, cam.K.K.at(0, 2), 0, cam.K.K.at(1, 1), cam.K.K.at(1, 2),
                      0, 0, 1);
  double flow = 0, homography = 0, pnp = 0, rms = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    std::vector<cv::Point2f> nextPts;
    std::vector<uint8_t> status;
    std::vector<float> err;
    const auto t0 = std::chrono::steady_clock::now();
    // The last argument is the highest pyramid level, counted from 0, so 2 means three levels.
    cv::calcOpticalFlowPyrLK(prev, next, prevPts, nextPts, status, err, cv::Size(9, 9), 2);
    const auto t1 = std::chrono::steady_clock::now();
    const cv::Mat H = cv::findHomography(model, nextPts, cv::RANSAC, 3.0);
    const auto t2 = std::chrono::steady_clock::now();
    cv::Mat rvec, tvec;
    cv::solvePnP(object, nextPts, K, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_IPPE);
    const auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tvec.data);
    flow += micros(t1 - t0);
    homography += micros(t2 - t1);
    pnp += micros(t3 - t2);
    ++frames;
    if (H.rows == 3) {
      float h[9];
      // Flattens the 3 x 3 doubles row by row: i = 5 reads row 1, column 2.
      for (int i = 0; i < 9; ++i) h[i] = float(H.at<double>(i / 3, i % 3));
      rms += testing_support::cornerRms(h, s.trueH, s.rig.options.width, s.rig.options.height);
    }
  }
  state.counters["flow_us"] = flow / frames;
  state.counters["homography_us"] = homography / frames;
  state.counters["pnp_us"] = pnp / frames;
  state.counters["corner_rms_px"] = rms / frames;
}
BENCHMARK(BM_OpenCvFlowHomographyIppe)
    ->ArgName("large")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
