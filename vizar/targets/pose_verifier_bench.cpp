// One image-target recognition job: the frame's grid keypoints (2048
// strongest, 32-float descriptors), matching against the target's keypoint
// sets, the RANSAC pose, the shape test and the tracking pass, on a 640 x 480
// and a 1280 x 800 frame (argument 0 and 1). Beside it OpenCV on the same
// frame descriptors and target set (testing/image_recognition_scene.h).
// Counters: matches and whether the target was found.
#include <benchmark/benchmark.h>

#include "platform/crt_random.h"
#include "vizar/targets/pose_verifier.h"
#include "vizar/targets/testing/image_recognition_scene.h"

namespace vizar {
namespace {

using testing_support::ImageRecognitionScene;

// The whole job, or (withKeypoints false) matching and pose alone: the part
// the OpenCV pipeline does.
void recognitionJob(benchmark::State& state, bool withKeypoints) {
  ImageRecognitionScene s(state.range(0) == 1);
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
BENCHMARK(BM_ImageTargetRecognitionJob)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ImageTargetMatchAndPose(benchmark::State& state) { recognitionJob(state, false); }
BENCHMARK(BM_ImageTargetMatchAndPose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvBfMatcherPnpRansac(benchmark::State& state) {
  const ImageRecognitionScene s(state.range(0) == 1);
  if (!s.ok) {
    state.SkipWithError("scene not set up");
    return;
  }
  testing_support::runOpenCvMatchAndPnp(state, s);
}
BENCHMARK(BM_OpenCvBfMatcherPnpRansac)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
