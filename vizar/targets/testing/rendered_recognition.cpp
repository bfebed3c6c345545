/*
 * Measures recognition on synthetic views whose true pose is known. For each view a camera
 * position gives the true warp, the picture is rendered through it, and the frame's pyramid and
 * blob keypoints feed the detector's initial pose. The corners found there start the tracking
 * step, so tracking runs only after an initial pose. Both results are compared with the true warp
 * and camera centre and counted in the tally, separately, so a view can be tracked without
 * counting as located.
 */
#include "vizar/targets/testing/rendered_recognition.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/pose_scene.h"
#include "testing/recognition_scene.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/model_target_detector.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/testing/trained_target.h"

namespace testing_support {

namespace {

// The intrinsics and the true view below repeat the focal length and the frame's centre (640, 400)
// as literals, so all of them have to change together.
constexpr int kFrameW = 1280, kFrameH = 800;
constexpr double kFocal = 1000.0;

// Largest distance of the model corners mapped by H from where the true
// warp puts them; infinite when one has no image.
double cornerError(const Warp& truth, const vizar::PaddedMatrix3& H, int w, int h) {
  const double model[4][2] = {{0, 0}, {double(w), 0}, {double(w), double(h)}, {0, double(h)}};
  double error = 0.0;
  for (const auto& p : model) {
    double u, v;
    truth.map(p[0], p[1], &u, &v);
    const double z = H.at(2, 0) * p[0] + H.at(2, 1) * p[1] + H.at(2, 2);
    const double x = (H.at(0, 0) * p[0] + H.at(0, 1) * p[1] + H.at(0, 2)) / z;
    const double y = (H.at(1, 0) * p[0] + H.at(1, 1) * p[1] + H.at(1, 2)) / z;
    const double e = std::hypot(x - u, y - v);
    // A corner with z = 0 gives infinity or NaN, and std::max(error, NaN) would return error and
    // hide it. Once error is HUGE_VAL, later corners cannot lower it.
    error = std::isfinite(e) ? std::max(error, e) : HUGE_VAL;
  }
  return error;
}

double distance3(const float a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

RecognitionTally recogniseRenderedViews(vizar::TargetModel& model, const std::vector<uint8_t>& picture,
                                        int32_t pictureWidth, int32_t pictureHeight, int views) {
  RecognitionTally tally;
  vizar::ModelTargetDetector d;
  // A refused model returns with bound still 0, which tells it apart from a model that was
  // searched and not found.
  if (!d.bindModel(0, &model)) return tally;
  tally.bound = 1;
  const int w = static_cast<int>(model.header->modelWidth_);
  const int h = static_cast<int>(model.header->modelHeight_);
  const double unit = model.header->physicalWidth_;
  const vizar::CameraIntrinsics K = makeIntrinsics(1000.0f, 640.0f, 400.0f);
  vizar::FramePyramid framePyramid;
  vizar::BlobKeypointDetector frameBlobs;
  std::vector<vizar::BlobKeypoint> frameKeypoints(1000);
  vizar::Image** trackingLevels = nullptr;
  for (int view = 0; view < views; ++view) {
    // Distances cycle through 2, 2.5, 3 and 3.5 widths and tilts through 20 to 40 degrees in steps
    // of 5. As 4 and 5 share no factor, 20 views meet each pair once; view 7 has 3.5 widths and 30
    // degrees.
    const double dist = 2.0 + 1.5 * (view % 4) / 3.0;
    const double tilt = (20.0 + 20.0 * (view % 5) / 4.0) * M_PI / 180.0;
    const double dir = view * 2.4;
    const double C[3] = {dist * std::sin(tilt) * std::cos(dir),
                         dist * std::sin(tilt) * std::sin(dir), dist * std::cos(tilt)};
    const TargetView truth = lookAtTarget(C, kFocal, 640.0, 400.0, w, h);
    Warp warp;
    std::memcpy(warp.h, truth.H, sizeof warp.h);
    // The picture is shown at the model image's size.
    Warp pictureWarp = warp;
    // Scaling the first two columns applies the picture-to-model scale before the warp. For a
    // picture 640 wide and a model 320 wide, sx = 0.5 and picture x = 640 lands where model x =
    // 320 does. warp itself stays in model pixels for the corner checks.
    const double sx = double(w) / pictureWidth, sy = double(h) / pictureHeight;
    for (int r = 0; r < 3; ++r) {
      pictureWarp.h[3 * r] *= sx;
      pictureWarp.h[3 * r + 1] *= sy;
    }
    const auto frame = makeFrame(picture, pictureWidth, pictureHeight, pictureWarp, kFrameW, kFrameH);
    // A failure here ends the whole run, and the tally keeps the views done so far.
    if (!framePyramid.build(frame.data(), kFrameW, kFrameH, 3, 7) ||
        !vizar::buildPyramidLevels(&trackingLevels, frame.data(), kFrameW, kFrameH, 4))
      break;
    // The ladder settles over a few frames, as it does on a live camera.
    int n = 0;
    for (int i = 0; i < 4; ++i) n = frameBlobs.detect(&framePyramid, frameKeypoints.data(), 1000);
    float t[3], corners[8];
    vizar::PaddedMatrix3 R;
    // Each view starts the generator from its own seed, so its draws do not depend on how many
    // earlier views made.
    platform::crtSrand(static_cast<uint32_t>(view + 1));
    CountingAllocator alloc;
    const bool initial = d.estimateInitialPose(&K, t, &R, corners, &framePyramid,
                                               frameKeypoints.data(), n, 9.0f, 50.0f, 3);
    float position[3] = {0.0f, 0.0f, 0.0f};
    vizar::SmallFloatVector q;
    vizar::PaddedMatrix3 H{};
    const bool found = initial && d.track(&K, corners, trackingLevels, 4, position, &q, &H);
    // Taken before the continue below, so a view without an initial pose still adds its
    // allocations.
    if (view > 0) tally.laterAllocations += alloc.allocations();
    // Such a view adds to neither count and leaves no entry in misses.
    if (!initial) continue;

    // t is in physical units, the tracked position in model widths.
    const double Cp[3] = {C[0] * unit, C[1] * unit, C[2] * unit};
    const vizar::Point2f src[4] = {{0, 0}, {float(w), 0}, {float(w), float(h)}, {0, float(h)}};
    const vizar::Point2f dst[4] = {{corners[0], corners[1]}, {corners[2], corners[3]},
                                   {corners[4], corners[5]}, {corners[6], corners[7]}};
    vizar::Homography seed;
    vizar::PaddedMatrix3 cornerH{};
    // The four corners are turned into a homography so that cornerError can judge them like the
    // tracked one. If that fails the view is not located, but its tracking is still judged.
    if (vizar::estimateHomographyDlt(src, dst, 4, &seed, nullptr, 0)) {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cornerH.at(r, c) = seed.h[3 * r + c];
      if (cornerError(warp, cornerH, w, h) <= 12.0 && distance3(t, Cp) <= 0.1 * dist * unit)
        ++tally.located;
    }
    if (!found) {
      tally.misses += " view " + std::to_string(view) + ": not tracked;";
      continue;
    }
    // position is in widths, so it is compared with C and not with Cp.
    const double e = cornerError(warp, H, w, h), p = distance3(position, C);
    // The centre limit grows with distance: 0.075 widths at 2.5. A NaN distance fails the
    // comparison and is listed as a miss.
    if (q.size == 4 && e <= 3.0 && p <= 0.03 * dist) {
      ++tally.tracked;
    } else {
      tally.misses += " view " + std::to_string(view) + ": " + std::to_string(e) + " px, " +
                      std::to_string(100.0 * p / dist) + " %;";
    }
  }
  // The levels are reused from view to view and freed once here, which the break above also
  // reaches.
  vizar::freePyramidLevels(&trackingLevels, 4);
  return tally;
}

}  // namespace testing_support
