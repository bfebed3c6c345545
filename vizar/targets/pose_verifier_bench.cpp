// One image-target recognition job on a 1280 x 800 frame: the frame's grid
// keypoints (2048 strongest, 32-float descriptors), matching against the
// target's keypoint sets, the RANSAC pose, the shape test and the tracking
// pass. Beside it OpenCV on the same frame descriptors and target set:
// BFMatcher(NORM_L2) with k = 2 and the 0.9 ratio test, then solvePnPRansac
// on the matches. The target appears at about 0.7 of its region size, the
// scale the descriptors of the second keypoint set cover. Counters: matches
// and whether the target was found.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/pose_verifier.h"
#include "vizar/targets/testing/tracking_target.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

struct RecognitionScene {
  RecognitionScene() : rig({}, testing_support::defaultTrackingCamera()) {
    ok = rig.ok() && builder.build(&target, rig.picture.data(), rig.options.width,
                                   rig.options.height, 0, 0, rig.options.width,
                                   rig.options.height, 1.0f) &&
         rig.show(testing_support::lookAtPose(3.7, 15.0, 30.0)) &&
         detectImageTargetKeypoints(rig.frame.data(), rig.camera.width, rig.camera.height,
                                    &descriptor, &scratch, &frameKeys) > 0;
  }
  testing_support::TrackingRig rig;
  ImageTargetBuilder builder;
  ImageTargetModel target;
  GradientHistogramDescriptor descriptor;
  GridKeypointScratch scratch;
  ImageKeypointSet frameKeys;
  bool ok = false;
};

// The whole job, or (withKeypoints false) matching and pose alone: the part
// the OpenCV pipeline below does.
void recognitionJob(benchmark::State& state, bool withKeypoints) {
  RecognitionScene s;
  if (!s.ok) {
    state.SkipWithError("scene not set up");
    return;
  }
  PoseVerifier verifier;
  SmallFloatVector orientation;
  float H[3][4], t[3];
  bool found = false;
  const int32_t w = s.rig.camera.width, h = s.rig.camera.height;
  for (auto _ : state) {
    platform::crtSrand(1);
    if (withKeypoints)
      detectImageTargetKeypoints(s.rig.frame.data(), w, h, &s.descriptor, &s.scratch,
                                 &s.frameKeys);
    found = matchCandidateModels(&s.target, &s.frameKeys, &s.rig.camera.K, s.rig.frame.data(), w,
                                 h, H, t, &orientation, &verifier);
    benchmark::DoNotOptimize(H);
  }
  state.counters["found"] = found;
  state.counters["matches"] = verifier.matches.count;
}

void BM_ImageTargetRecognitionJob(benchmark::State& state) { recognitionJob(state, true); }
BENCHMARK(BM_ImageTargetRecognitionJob)->Unit(benchmark::kMillisecond);

void BM_ImageTargetMatchAndPose(benchmark::State& state) { recognitionJob(state, false); }
BENCHMARK(BM_ImageTargetMatchAndPose)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvBfMatcherPnpRansac(benchmark::State& state) {
  RecognitionScene s;
  if (!s.ok) {
    state.SkipWithError("scene not set up");
    return;
  }
  const ImageKeypointSet& model = s.target.keypointSets[0];
  cv::Mat modelDescriptors(static_cast<int>(model.count), 32, CV_32F);
  cv::Mat frameDescriptors(static_cast<int>(s.frameKeys.count), 32, CV_32F);
  for (uint32_t i = 0; i < model.count; ++i)
    std::copy(model[i].descriptor, model[i].descriptor + 32, modelDescriptors.ptr<float>(i));
  for (uint32_t i = 0; i < s.frameKeys.count; ++i)
    std::copy(s.frameKeys[i].descriptor, s.frameKeys[i].descriptor + 32,
              frameDescriptors.ptr<float>(i));
  const float W = static_cast<float>(s.target.roiWidth), Hh = static_cast<float>(s.target.roiHeight);
  cv::Matx33f K(s.rig.camera.K.K.at(0, 0), 0, s.rig.camera.K.K.at(0, 2), 0,
                s.rig.camera.K.K.at(1, 1), s.rig.camera.K.K.at(1, 2), 0, 0, 1);
  cv::BFMatcher matcher(cv::NORM_L2);
  std::vector<std::vector<cv::DMatch>> knn;
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  cv::Mat rvec, tvec;
  bool found = false;
  for (auto _ : state) {
    knn.clear();
    matcher.knnMatch(modelDescriptors, frameDescriptors, knn, 2);
    object.clear();
    image.clear();
    for (const auto& m : knn) {
      if (m.size() < 2 || !(m[0].distance <= 0.9f * m[1].distance)) continue;
      const ImageKeypoint& a = model[static_cast<uint32_t>(m[0].queryIdx)];
      const ImageKeypoint& b = s.frameKeys[static_cast<uint32_t>(m[0].trainIdx)];
      object.emplace_back((a.x - W / 2) / W, -(a.y - Hh / 2) / W, 0.0f);
      image.emplace_back(b.x, b.y);
    }
    found = object.size() >= 4 &&
            cv::solvePnPRansac(object, image, K, cv::noArray(), rvec, tvec, false,
                               static_cast<int>(object.size()), 3.0f, 0.99, cv::noArray(),
                               cv::SOLVEPNP_P3P);
    benchmark::DoNotOptimize(tvec.data);
  }
  state.counters["found"] = found;
  state.counters["matches"] = static_cast<double>(object.size());
}
BENCHMARK(BM_OpenCvBfMatcherPnpRansac)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
