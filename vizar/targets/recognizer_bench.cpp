// One Recognizer::recognize call on a frame of 640 x 480 or 1280 x 800
// (first argument 0 or 1), the target added once beforehand, as a
// recognition job runs it after its first frame. Model targets: the trained
// test target (320 x 240 picture) 2 widths away, searched at half
// resolution (second argument 1, the default) or full resolution (0); the
// focal length is 500 or 1000, so the target covers the same share of
// either frame. Image targets: the scenes of the recognition-job benchmark,
// beside whose OpenCV figures these run (same binary). Counter: found.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "vizar/targets/recognizer.h"
#include "vizar/targets/testing/image_recognition_scene.h"
#include "vizar/targets/testing/trained_target.h"

namespace vizar {
namespace {

const testing_support::TrainedTarget* trainedTarget() {
  static testing_support::TrainedTarget* target = [] {
    auto* t = new testing_support::TrainedTarget;
    if (!testing_support::buildTrainedTarget({}, t)) {
      delete t;
      return static_cast<testing_support::TrainedTarget*>(nullptr);
    }
    return t;
  }();
  return target;
}

// The camera matrix of focal length f and principal point (cx, cy).
PaddedMatrix3 cameraOf(float f, float cx, float cy) {
  return testing_support::makeIntrinsics(f, cx, cy).K;
}

// The recognize calls of one benchmark; the record of the last is reported.
void recognizeRepeatedly(benchmark::State& state, Recognizer& r, int32_t index,
                         const uint8_t* frame, int32_t w, int32_t h, const PaddedMatrix3& K) {
  HookVector<RecognizedTarget> out;
  for (auto _ : state) {
    platform::crtSrand(9);
    r.recognize(&out, frame, w, h, &index, 1, &K);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["found"] = out.size() == 1 ? out[0].kind : 0;
}

void BM_RecognizeModelTarget(benchmark::State& state) {
  const bool fullFrame = state.range(0) == 1;
  const int32_t w = fullFrame ? 1280 : 640, h = fullFrame ? 800 : 480;
  const double f = fullFrame ? 1000.0 : 500.0;
  const testing_support::TrainedTarget* target = trainedTarget();
  if (!target) {
    state.SkipWithError("target not trained");
    return;
  }
  const double C[3] = {0.2, 0.1, 2.0};
  const std::vector<uint8_t> frame = testing_support::renderTargetFrame({}, C, f, w, h);
  Recognizer r;
  r.setSearchMode(state.range(1) == 1);
  const int32_t index = r.addModelTarget(const_cast<TargetModel*>(&target->model));
  if (!r.valid() || index < 0) {
    state.SkipWithError("recognizer not set up");
    return;
  }
  recognizeRepeatedly(state, r, index, frame.data(), w, h,
                      cameraOf(static_cast<float>(f), w / 2.0f, h / 2.0f));
}
BENCHMARK(BM_RecognizeModelTarget)
    ->ArgNames({"full", "half"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);

void BM_RecognizeImageTarget(benchmark::State& state) {
  testing_support::ImageRecognitionScene s(state.range(0) == 1);
  Recognizer r;
  const int32_t index = r.addImageTarget(&s.target);
  if (!s.ok || !r.valid() || index < 0) {
    state.SkipWithError("scene not set up");
    return;
  }
  recognizeRepeatedly(state, r, index, s.rig.frame.data(), s.rig.camera.width,
                      s.rig.camera.height, s.rig.camera.K.K);
}
BENCHMARK(BM_RecognizeImageTarget)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vizar
