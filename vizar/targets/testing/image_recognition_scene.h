// The scene of the image-target recognition benchmarks: a target built from
// the tracking rig's picture, one rendered view of it and that frame's grid
// keypoints. At 640 x 480 (the small camera, 2.5 widths away) the target
// appears at about its region's size; at 1280 x 800 (the default camera, 3.7
// widths away) at about 0.7 of it, the scale of the second keypoint set.
// Beside it OpenCV's job on the same frame descriptors and the target's
// full-scale set: BFMatcher(NORM_L2) with k = 2 and the 0.9 ratio test, then
// solvePnPRansac (P3P) on the matches; include it only where VL_HAVE_OPENCV
// is defined for that part.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#include "testing/tracking_scene.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/testing/tracking_target.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace testing_support {

struct ImageRecognitionScene {
  explicit ImageRecognitionScene(bool fullFrame)
      : rig({}, fullFrame ? defaultTrackingCamera() : smallTrackingCamera()) {
    ok = rig.ok() &&
         builder.build(&target, rig.picture.data(), rig.options.width, rig.options.height, 0, 0,
                       rig.options.width, rig.options.height, 1.0f) &&
         rig.show(fullFrame ? lookAtPose(3.7, 15.0, 30.0) : lookAtPose(2.5, 20.0, 30.0)) &&
         vizar::detectImageTargetKeypoints(rig.frame.data(), rig.camera.width, rig.camera.height,
                                           &descriptor, &scratch, &frameKeys) > 0;
  }
  TrackingRig rig;
  vizar::ImageTargetBuilder builder;
  vizar::ImageTargetModel target;
  vizar::GradientHistogramDescriptor descriptor;
  vizar::GridKeypointScratch scratch;
  vizar::ImageKeypointSet frameKeys;
  bool ok = false;
};

#ifdef VL_HAVE_OPENCV
// OpenCV's matching and pose on the scene's descriptors. Counters: matches
// and whether a pose was found.
inline void runOpenCvMatchAndPnp(benchmark::State& state, const ImageRecognitionScene& s) {
  const vizar::ImageKeypointSet& model = s.target.keypointSets[0];
  cv::Mat modelDescriptors(static_cast<int>(model.count), 32, CV_32F);
  cv::Mat frameDescriptors(static_cast<int>(s.frameKeys.count), 32, CV_32F);
  for (uint32_t i = 0; i < model.count; ++i)
    std::copy(model[i].descriptor, model[i].descriptor + 32, modelDescriptors.ptr<float>(i));
  for (uint32_t i = 0; i < s.frameKeys.count; ++i)
    std::copy(s.frameKeys[i].descriptor, s.frameKeys[i].descriptor + 32,
              frameDescriptors.ptr<float>(i));
  const float W = static_cast<float>(s.target.roiWidth), Hh = static_cast<float>(s.target.roiHeight);
  const vizar::PaddedMatrix3& k = s.rig.camera.K.K;
  cv::Matx33f K(k.at(0, 0), 0, k.at(0, 2), 0, k.at(1, 1), k.at(1, 2), 0, 0, 1);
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
      const vizar::ImageKeypoint& a = model[static_cast<uint32_t>(m[0].queryIdx)];
      const vizar::ImageKeypoint& b = s.frameKeys[static_cast<uint32_t>(m[0].trainIdx)];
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
#endif

}  // namespace testing_support
