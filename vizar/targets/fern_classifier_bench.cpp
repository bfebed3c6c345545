// Fern classification of 256 and 4096 blob keypoints of a 1280 x 800 frame
// (F 30, S 10, K 100, radius 10, about five entries per distribution, as a
// trained model holds) beside what ORB recognition spends on the same
// keypoints: the ORB descriptors of the keypoints and a brute-force Hamming
// match against 100 model descriptors. Counter: keypoints per second.
// Training (offline) of the same shape from a 320 x 240 picture: items are
// views, so 1000 / items_per_second is the time per 1000 views.
// The initial pose of a trained target (K 100, F 30, S 10) in one rendered
// frame at full (1280 x 800) and half resolution: frame pyramid, blob
// keypoints, fern matches and three-point RANSAC, beside ORB features matched
// by brute-force Hamming distance to the model picture's and
// solvePnPRansac. Counter: the largest corner error in pixels of level 0.
// The whole recognition adds the tracking pass on the full frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "testing/recognition_scene.h"
#include "testing/synthetic_image.h"
#include "vizar/core/pyramid.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/fern_classifier.h"
#include "vizar/targets/fern_trainer.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/model_target_detector.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/testing/trained_target.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

constexpr int kW = 1280, kH = 800, kLevels = 3;
// Radius 10 gives a patch of 21 x 21 = 441 pixels, so every test offset must stay below 441.
constexpr int kK = 100, kF = 30, kS = 10, kR = 10;

// The tables hold raw pointers into this object's own vectors, and the record pointers lead into
// the byte block. Once the constructor has run, these vectors must not grow, and a copy of the
// scene would still point at the storage of the first one.
struct Scene {
  Scene() : frame(testing_support::makeTexturedPicture(kW, kH, 17)) {
    pyramid.build(frame.data(), kW, kH, kLevels, 7);
    BlobKeypointDetector detector;
    detector.setThresholds(10, 10, 1);
    // Room for the most keypoints the detector may write, then cut to the number it returned. The
    // benchmarks check that number before they rely on a full set.
    keypoints.resize(4096);
    keypoints.resize(detector.detect(&pyramid, keypoints.data(), 4096));

    // A fixed seed makes the random tables equal from run to run, so timings can be compared.
    // Moving a draw below changes all later ones.
    platform::crtSrand(5);
    const int side = 2 * kR + 1;
    first.resize(kF * kS);
    second.resize(kF * kS);
    for (auto& o : first) o = static_cast<uint32_t>(platform::crtRand() % (side * side));
    for (auto& o : second) o = static_cast<uint32_t>(platform::crtRand() % (side * side));
    // One record per fern and code: 30 << 10 = 30720.
    const size_t records = static_cast<size_t>(kF) << kS;
    for (size_t i = 0; i < records; ++i) {
      // Between 0 and 10 entries, five on average. A record then takes 2 + 2 x 5 = 12 bytes, which
      // puts about 370 kB of records behind the random lookups.
      const int num = platform::crtRand() % 11;
      // The position is kept instead of the address because the block may move each time it grows.
      offsets.push_back(block.size());
      block.push_back(static_cast<uint8_t>(num));
      block.push_back(static_cast<uint8_t>(60 + platform::crtRand() % 40));
      for (int e = 0; e < num; ++e) {
        block.push_back(static_cast<uint8_t>(platform::crtRand() % kK));
        block.push_back(static_cast<uint8_t>(1 + platform::crtRand() % 8));
      }
    }
    // The block has its final size now, so addresses into it stay valid.
    for (size_t o : offsets)
      pointers.push_back(reinterpret_cast<const SparseHistogram*>(block.data() + o));
    tables = {kK, kF, kS, kR, first.data(), second.data(), pointers.data()};
  }
  std::vector<uint8_t> frame;
  FramePyramid pyramid;
  std::vector<BlobKeypoint> keypoints;
  std::vector<uint32_t> first, second;
  std::vector<uint8_t> block;
  std::vector<size_t> offsets;
  std::vector<const SparseHistogram*> pointers;
  FernTables tables;
};

// Built on the first call, ahead of the timed loops, and shared by the benchmarks that use it. It
// is const, so a benchmark that writes to keypoints needs its own copy.
const Scene& scene() {
  static const Scene s;
  return s;
}

void BM_FernRecognizeKeypoints(benchmark::State& state) {
  const Scene& s = scene();
  const int n = static_cast<int>(state.range(0));
  // Running with fewer keypoints would overstate the rate, since the items are counted with n.
  if (static_cast<int>(s.keypoints.size()) < n) {
    state.SkipWithError("too few keypoints");
    return;
  }
  // Recognition writes class and score into the keypoints, so it works on a copy of the shared
  // ones. Every iteration classifies the same positions again.
  std::vector<BlobKeypoint> work(s.keypoints.begin(), s.keypoints.begin() + n);
  // One slot per class: the recognizer refuses a capacity that differs from the class count of the
  // tables.
  std::vector<FernMatch> matches(kK);
  int32_t found = 0;
  for (auto _ : state) {
    found = recognizeModelKeypoints(s.tables, &s.pyramid, work.data(), n, matches.data(), kK);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matched"] = found;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FernRecognizeKeypoints)->Arg(256)->Arg(4096);

void BM_FernTraining(benchmark::State& state) {
  const int w = 320, h = 240, views = static_cast<int>(state.range(0));
  const std::vector<uint8_t> image = testing_support::makeTexturedPicture(w, h, 23);
  const std::vector<ModelKeypoint> keypoints =
      testing_support::blobKeypointClasses(image.data(), w, h, 2, kK);
  // The helper decides how many classes there are, so the number it returned is used from here on
  // and not kK.
  const int n = static_cast<int>(keypoints.size());
  for (auto _ : state) {
    // Model and trainer are made anew in each iteration, so the timing includes allocating and
    // freeing the count and logarithm tables.
    TargetModel model;
    FernTrainer trainer;
    if (!trainer.train(image.data(), w, h, 2, kF, kS, kR, views, keypoints.data(), n, &model,
                       nullptr))
      state.SkipWithError("training failed");
  }
  state.counters["classes"] = n;
  state.SetItemsProcessed(state.iterations() * views);
}
BENCHMARK(BM_FernTraining)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef VL_HAVE_OPENCV
// The keypoints come from the blob detector, so finding features is not part of this timing. It
// compares description plus matching with fern classification alone.
void BM_OrbDescribeAndMatch(benchmark::State& state) {
  const Scene& s = scene();
  const int n = static_cast<int>(state.range(0));
  if (static_cast<int>(s.keypoints.size()) < n) {
    state.SkipWithError("too few keypoints");
    return;
  }
  // The matrix wraps the frame without copying it. Its constructor takes a non-const pointer,
  // hence the cast; the descriptors only read the pixels.
  const cv::Mat frame(kH, kW, CV_8UC1, const_cast<uint8_t*>(s.frame.data()));
  std::vector<cv::KeyPoint> keys;
  for (int i = 0; i < n; ++i) {
    const BlobKeypoint& b = s.keypoints[i];
    // A blob's position is in pixels of its own level, while OpenCV expects level 0. A blob at
    // (50, 30) on level 2 becomes (200, 120) with size 31 x 4 = 124.
    const float scale = static_cast<float>(1 << static_cast<int>(b.level));
    keys.emplace_back(b.x * scale, b.y * scale, 31.0f * scale, -1.0f, b.score,
                      static_cast<int>(b.level));
  }
  // The scale factor of 2 makes the octaves agree with the halving levels the blobs were found on.
  cv::Ptr<cv::ORB> orb = cv::ORB::create(n, 2.0f, kLevels);
  cv::Mat modelDescriptors(kK, 32, CV_8UC1);
  // Random descriptors will do because the cost of a brute-force Hamming search does not depend on
  // the bits.
  cv::randu(modelDescriptors, 0, 256);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  size_t matched = 0;
  for (auto _ : state) {
    // ORB may drop keypoints from the list it is given, for instance near the border, so each
    // iteration starts from the full list.
    std::vector<cv::KeyPoint> described = keys;
    cv::Mat descriptors;
    orb->compute(frame, described, descriptors);
    std::vector<cv::DMatch> matches;
    matcher.match(descriptors, modelDescriptors, matches);
    // Without a cross check the matcher returns one nearest neighbour per descriptor, so this
    // counts described keypoints and says nothing about match quality.
    matched = matches.size();
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OrbDescribeAndMatch)->Arg(256)->Arg(4096);
#endif

struct PoseScene {
  PoseScene() {
    ok = testing_support::buildTrainedTarget({}, &target) && detector.bindModel(0, &target.model);
    const double C[3] = {0.9, -0.6, 2.4};
    // Focal length 1000 and principal point (640, 400) belong to the full frame. The pose
    // benchmarks must pass the same values, scaled for the half frame.
    view = testing_support::lookAtTarget(C, 1000.0, 640.0, 400.0, 320, 240);
    testing_support::Warp warp;
    std::memcpy(warp.h, view.H, sizeof warp.h);
    full = testing_support::makeFrame(target.picture, 320, 240, warp, 1280, 800);
    // The half frame is reduced from the full one, so both resolutions show the same view and
    // share one set of true corners.
    half.resize(640 * 400);
    downsample2x2(full.data(), half.data(), 1280, 800, 1);
    // The picture's corners in the order top left, top right, bottom right, bottom left. Mapped by
    // the warp that rendered the frame they are the ground truth, and every estimate must list its
    // corners in this order.
    const double model[4][2] = {{0, 0}, {320, 0}, {320, 240}, {0, 240}};
    for (int c = 0; c < 4; ++c)
      warp.map(model[c][0], model[c][1], &corners[2 * c], &corners[2 * c + 1]);
  }
  // Level-0 pixels of the full frame.
  double cornerError(const float* found, double scale) const {
    // The largest of the four distances, so one bad corner is not averaged away. An x of 300 found
    // in the half frame counts as 600 with scale 2, which is one pixel off a true 601.
    double worst = 0.0;
    for (int c = 0; c < 4; ++c)
      worst = std::max(worst, std::hypot(found[2 * c] * scale - corners[2 * c],
                                         found[2 * c + 1] * scale - corners[2 * c + 1]));
    return worst;
  }
  bool ok = false;
  testing_support::TrainedTarget target;
  ModelTargetDetector detector;
  testing_support::TargetView view;
  std::vector<uint8_t> full, half;
  double corners[8];
};

PoseScene& poseScene() {
  static PoseScene s;
  return s;
}

// With track 1 the whole recognition of a frame: the initial pose (at half
// resolution when asked), then the tracking pass on the full frame's levels
// from its corners, as the recognizer runs them; the counter is then the
// tracked homography's corner error.
void BM_ModelTargetInitialPose(benchmark::State& state) {
  PoseScene& s = poseScene();
  if (!s.ok) {
    state.SkipWithError("no trained target");
    return;
  }
  const int halfSize = static_cast<int>(state.range(0));
  const bool tracking = state.range(1) != 0;
  const int w = halfSize ? 640 : 1280, h = halfSize ? 400 : 800;
  const float scale = halfSize ? 0.5f : 1.0f;
  const uint8_t* frame = halfSize ? s.half.data() : s.full.data();
  // Focal length and principal point shrink with the picture: 500 and (320, 200) at half size.
  const CameraIntrinsics K =
      testing_support::makeIntrinsics(1000.0f * scale, 640.0f * scale, 400.0f * scale);
  // Tracking runs on the full frame even when the initial pose came from the half one, so it needs
  // the unscaled values.
  const CameraIntrinsics fullK = testing_support::makeIntrinsics(1000.0f, 640.0f, 400.0f);
  FramePyramid pyramid;
  BlobKeypointDetector blobs;
  std::vector<BlobKeypoint> keypoints(1000);
  // The level array lives across iterations and is freed once after the loop.
  Image** levels = nullptr;
  // The ladder settles over the first frames, as on a live camera.
  for (int i = 0; i < 4; ++i) {
    pyramid.build(frame, w, h, 3, 7);
    blobs.detect(&pyramid, keypoints.data(), 1000);
  }
  float corners[8] = {};
  bool found = false;
  PaddedMatrix3 H{};
  for (auto _ : state) {
    pyramid.build(frame, w, h, 3, 7);
    const int n = blobs.detect(&pyramid, keypoints.data(), 1000);
    float t[3];
    PaddedMatrix3 R;
    platform::crtSrand(1);  // the same RANSAC draws every frame: a stable counter
    found = s.detector.estimateInitialPose(&K, t, &R, corners, &pyramid, keypoints.data(), n,
                                           halfSize ? 4.5f : 9.0f, 50.0f, 3);
    // Tracking needs corners to start from, so an iteration without an initial pose spends no time
    // on it.
    if (tracking && found) {
      // Brings the corners to full-frame pixels: at half size 250 / 0.5 = 500, at full size
      // nothing changes.
      for (float& c : corners) c /= scale;
      float position[3];
      SmallFloatVector q;
      // A failure of either step clears the result, and the corner counter then shows -1.
      found = buildPyramidLevels(&levels, s.full.data(), 1280, 800, 4) &&
              s.detector.track(&fullK, corners, levels, 4, position, &q, &H);
    }
    benchmark::DoNotOptimize(corners);
    benchmark::DoNotOptimize(H);
  }
  freePyramidLevels(&levels, 4);
  state.counters["found"] = found;
  if (tracking) {
    float mapped[8];
    const float model[4][2] = {{0, 0}, {320, 0}, {320, 240}, {0, 240}};
    for (int c = 0; c < 4; ++c) {
      // The homography gives homogeneous coordinates, so both coordinates of a corner are divided
      // by this third one.
      const float z = H.at(2, 0) * model[c][0] + H.at(2, 1) * model[c][1] + H.at(2, 2);
      mapped[2 * c] = (H.at(0, 0) * model[c][0] + H.at(0, 1) * model[c][1] + H.at(0, 2)) / z;
      mapped[2 * c + 1] = (H.at(1, 0) * model[c][0] + H.at(1, 1) * model[c][1] + H.at(1, 2)) / z;
    }
    state.counters["corner_px"] = found ? s.cornerError(mapped, 1.0) : -1.0;
  } else {
    // These corners are in pixels of the frame that was searched, hence the factor 2 at half size.
    // The value -1 cannot be mistaken for a distance.
    state.counters["corner_px"] = found ? s.cornerError(corners, 1.0 / scale) : -1.0;
  }
}
BENCHMARK(BM_ModelTargetInitialPose)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->ArgNames({"half", "track"});

#ifdef VL_HAVE_OPENCV
// The model picture's features are found once before the loop, as training is done ahead of time.
// The timed part is detection, description, matching and pose in the frame.
void BM_OrbInitialPose(benchmark::State& state) {
  PoseScene& s = poseScene();
  const int halfSize = static_cast<int>(state.range(0));
  const int w = halfSize ? 640 : 1280, h = halfSize ? 400 : 800;
  const double scale = halfSize ? 0.5 : 1.0;
  const cv::Mat frame(h, w, CV_8UC1, halfSize ? s.half.data() : s.full.data());
  const cv::Mat model(240, 320, CV_8UC1, s.target.picture.data());
  cv::Ptr<cv::ORB> orb = cv::ORB::create(1000);
  std::vector<cv::KeyPoint> modelKeys;
  cv::Mat modelDescriptors;
  orb->detectAndCompute(model, cv::noArray(), modelKeys, modelDescriptors);
  const cv::Matx33d K(1000.0 * scale, 0, 640.0 * scale, 0, 1000.0 * scale, 400.0 * scale, 0, 0, 1);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  cv::setRNGSeed(1);
  // Stays -1 until a pose is found, then holds the error of the latest iteration that found one.
  double error = -1.0;
  for (auto _ : state) {
    std::vector<cv::KeyPoint> keys;
    cv::Mat descriptors;
    orb->detectAndCompute(frame, cv::noArray(), keys, descriptors);
    std::vector<cv::DMatch> matches;
    matcher.match(descriptors, modelDescriptors, matches);
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    for (const cv::DMatch& m : matches) {
      const cv::Point2f& p = modelKeys[m.trainIdx].pt;
      // Puts the picture on a plane of width 1 centred on the origin, with y pointing up. Pixel
      // (0, 0) becomes (-0.5, 0.375) and (320, 240) becomes (0.5, -0.375).
      object.emplace_back(p.x / 320.0f - 0.5f, (120.0f - p.y) / 320.0f, 0.0f);
      image.push_back(keys[m.queryIdx].pt);
    }
    cv::Mat rvec, tvec;
    // OpenCV needs at least four points here. The allowed reprojection error is halved with the
    // picture, so both sizes tolerate the same error in level 0 pixels.
    const bool ok =
        object.size() >= 4 && cv::solvePnPRansac(object, image, K, cv::noArray(), rvec, tvec, false,
                                                 100, halfSize ? 4.5f : 9.0f);
    if (ok) {
      // The picture's corners in the plane used for the object points, in the same order as the
      // true corners.
      const std::vector<cv::Point3f> cube = {
          {-0.5f, 0.375f, 0}, {0.5f, 0.375f, 0}, {0.5f, -0.375f, 0}, {-0.5f, -0.375f, 0}};
      std::vector<cv::Point2f> projected;
      cv::projectPoints(cube, rvec, tvec, K, cv::noArray(), projected);
      float c[8];
      for (int i = 0; i < 4; ++i) {
        c[2 * i] = projected[i].x;
        c[2 * i + 1] = projected[i].y;
      }
      error = s.cornerError(c, 1.0 / scale);
    }
    benchmark::DoNotOptimize(rvec.data);
  }
  state.counters["corner_px"] = error;
}
BENCHMARK(BM_OrbInitialPose)->Arg(0)->Arg(1)->ArgNames({"half"});
#endif

}  // namespace
}  // namespace vizar
