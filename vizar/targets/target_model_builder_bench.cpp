// The stages of the example model build (640 x 480 picture, 320 x 240
// detection image, S 10, F 30, K 100, r 10, 2 levels, 100 keypoint views,
// 500 training views, model size 320), each timed on the inputs the build
// gives it: stable keypoints, the first training (every candidate a class),
// the evaluation over 1000 views, the second training (the K best) and the
// tracking points. Then the blob detection of one keypoint view (its blurred
// 2-level pyramid and the blob keypoints, as the stable-keypoint stage runs
// it) beside OpenCV's SimpleBlobDetector on the same view images.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/crt_random.h"
#include "testing/output_capture.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/core/resize.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/fern_trainer.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/stable_keypoints.h"
#include "vizar/targets/target_model_builder.h"
#include "vizar/targets/tracking_points.h"
#include "vizar/targets/training_view_generator.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

constexpr int kSrcW = 640, kSrcH = 480, kDetW = 320, kDetH = 240;
constexpr int kS = 10, kF = 30, kK = 100, kR = 10, kL = 2;
constexpr int kKeypointViews = 100, kTrainingViews = 500;

// n must not exceed in.size(). The aggregate order puts score before level, and the blob's
// fernClass becomes the model keypoint's idx, the class the trainer works with.
std::vector<ModelKeypoint> asModelKeypoints(const std::vector<BlobKeypoint>& in, size_t n) {
  std::vector<ModelKeypoint> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = {in[i].x, in[i].y, in[i].score, in[i].level, in[i].fernClass};
  return out;
}

// The inputs of every stage, made once by running the stages in order.
struct Stages {
  // Runs the stages in the order of the build, each on the result of the one before. An early
  // return leaves ok false, which the benchmarks that need a trained or built model test before
  // timing.
  Stages() : picture(testing_support::makeTexturedPicture(kSrcW, kSrcH, 7)) {
    std::vector<uint8_t> detection(size_t(kDetW) * kDetH);
    blurred.resize(detection.size());
    resizeGray(picture.data(), kSrcW, kSrcH, detection.data(), kDetW, kDetH);
    gaussianBlur(detection.data(), blurred.data(), kDetW, kDetH, 7);
    // The detector writes through a raw pointer, so the list gets its full size first; K 100 gives
    // 200 slots. Slots that are not filled keep class -1.
    candidates.assign(size_t(modelCandidateCount(kK)), BlobKeypoint{0, 0, 0, 0, -1});
    n = detectStableKeypoints(blurred.data(), kDetW, kDetH, modelCandidateCount(kK),
                              kKeypointViews, kL, candidates.data(), &threshold, nullptr);
    if (n < 4) return;
    // Cuts the list to the n keypoints found, so all.size() equals n and each entry is a class of
    // the first training.
    all = asModelKeypoints(candidates, size_t(n));
    FernTrainer trainer;
    trainer.init();
    if (!trainer.train(blurred.data(), kDetW, kDetH, kL, kF, kS, kR, kTrainingViews, all.data(), n,
                       &first, nullptr))
      return;
    // The K best by index stand in for the ranked ones: the same amount of work.
    best = all;
    // Brings the list to exactly K entries, cutting or padding. With n = 150 the entries 0 to 99
    // get their own index; with n = 60 the entries 60 to 99 stay at -1, and the trainer is still
    // given 100 points.
    best.resize(kK, ModelKeypoint{0, 0, 0, 0, -1});
    for (int i = 0; i < kK; ++i) best[size_t(i)].idx = i < n ? i : -1;
    // Keeps the lines the build prints out of the benchmark report.
    testing_support::OutputCapture quiet;
    built = buildTargetModel(picture.data(), kSrcW, kSrcH, kDetW, kDetH, kS, kF, kK, kR, kL,
                             kKeypointViews, kTrainingViews, 320, 3, 0, 0, nullptr, nullptr);
    // Set last, so a true value also means that all, best and first are filled.
    ok = built != nullptr;
  }
  ~Stages() { hookDelete(built); }
  std::vector<uint8_t> picture, blurred;
  std::vector<BlobKeypoint> candidates;
  std::vector<ModelKeypoint> all, best;
  int32_t threshold = 0;
  int32_t n = 0;
  // Result of the first training, read by the evaluation benchmark.
  TargetModel first;
  TargetModel* built = nullptr;
  bool ok = false;
};

// The first benchmark to call this pays for the whole preparation, before its timing loop starts;
// later ones share the same object. Any single benchmark can therefore be run by itself.
Stages& stages() {
  static Stages s;
  return s;
}

// Needs only the blurred image and the candidate count, both set before the constructor's first
// early return, so it runs without testing ok.
void BM_ModelBuildStableKeypoints(benchmark::State& state) {
  Stages& s = stages();
  std::vector<BlobKeypoint> out(s.candidates.size());
  int32_t threshold = 0, n = 0;
  for (auto _ : state) {
    // The same seed before each pass makes the passes draw the same random views, so their times
    // can be compared.
    platform::crtSrand(1);
    n = detectStableKeypoints(s.blurred.data(), kDetW, kDetH, int32_t(out.size()), kKeypointViews,
                              kL, out.data(), &threshold, nullptr);
  }
  state.counters["keypoints"] = n;
  state.counters["threshold"] = threshold;
}
BENCHMARK(BM_ModelBuildStableKeypoints)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ModelBuildTraining(benchmark::State& state) {
  Stages& s = stages();
  if (!s.ok) {
    state.SkipWithError("the example build failed");
    return;
  }
  // Argument 0 trains on the n candidates, 1 on the K entries of best.
  const bool second = state.range(0) != 0;
  const std::vector<ModelKeypoint>& points = second ? s.best : s.all;
  for (auto _ : state) {
    // A fresh model and trainer for each pass, so no pass starts from trained state. Their
    // construction and destruction are part of the measured time.
    TargetModel model;
    FernTrainer trainer;
    trainer.init();
    benchmark::DoNotOptimize(trainer.train(s.blurred.data(), kDetW, kDetH, kL, kF, kS, kR,
                                           kTrainingViews, points.data(),
                                           int32_t(points.size()), &model, nullptr));
  }
  state.counters["classes"] = double(points.size());
}
BENCHMARK(BM_ModelBuildTraining)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"second"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ModelBuildEvaluation(benchmark::State& state) {
  Stages& s = stages();
  if (!s.ok) {
    state.SkipWithError("the example build failed");
    return;
  }
  // One rate per keypoint; s.n equals s.all.size(), so the evaluation has a slot for each point it
  // is given.
  std::vector<float> rates(s.all.size());
  float mean = 0.0f;
  for (auto _ : state)
    mean = FernTrainer::evaluateKeypoints(s.blurred.data(), kDetW, kDetH, kL, &s.first,
                                          s.all.data(), s.n, 1000, rates.data());
  state.counters["mean_rate"] = mean;
}
BENCHMARK(BM_ModelBuildEvaluation)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ModelBuildTrackingPoints(benchmark::State& state) {
  Stages& s = stages();
  if (!s.ok) {
    state.SkipWithError("the example build failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(selectModelTrackingPoints(*s.built, nullptr));
  state.counters["points"] = s.built->header->trackingPositionCount_;
}
BENCHMARK(BM_ModelBuildTrackingPoints)->Unit(benchmark::kMillisecond)->Iterations(2);

// Views as the stable-keypoint stage draws them from the blurred image.
struct KeypointViews {
  // stages() comes before the seeding because its first call draws random views itself. Seeding
  // afterwards gives the same twenty views whichever benchmark ran first.
  KeypointViews() {
    Stages& s = stages();
    TrainingViewGenerator generator;
    generator.init();
    generator.setSource(s.blurred.data(), kDetW, kDetH);
    platform::crtSrand(3);
    while (views.size() < 20) {
      // A failed draw is skipped and another tried, so the list ends with exactly 20 views.
      if (!generator.generate(0)) continue;
      const Image* v = generator.view;
      // The pixels are copied out so that they outlive the generator. The copy takes width *
      // height bytes in one run, one byte per pixel with no padding between rows.
      views.emplace_back(v->data, v->data + size_t(v->width) * v->height);
      sizes.push_back({int(v->width), int(v->height)});
    }
    generator.release();
  }
  std::vector<std::vector<uint8_t>> views;
  // sizes[i] belongs to views[i]; the two are filled together and indexed alike.
  std::vector<std::pair<int, int>> sizes;
};

KeypointViews& keypointViews() {
  static KeypointViews v;
  return v;
}

void BM_StableKeypointViewBlobs(benchmark::State& state) {
  KeypointViews& v = keypointViews();
  BlobKeypointDetector detector;
  detector.setThresholds(50, 10, 9);
  FramePyramid pyramid;
  // Room for twice the candidate count: 400 blobs for K 100.
  std::vector<BlobKeypoint> out(2 * size_t(modelCandidateCount(kK)));
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    // Cycles through the views, so pass 20 uses view 0 again and the time is an average over
    // pictures of different shape.
    const auto& view = v.views[i % v.views.size()];
    const auto [w, h] = v.sizes[i % v.sizes.size()];
    pyramid.build(view.data(), w, h, kL, 7);
    // Puts the index back to its start, so a view's result does not depend on the view before it.
    detector.thresholdIndex = detector.initialThresholdIndex;
    found += detector.detect(&pyramid, out.data(), int32_t(out.size()));
    ++i;
  }
  // i is the number of views processed; the fallback to 1 avoids a division by zero if the loop
  // never ran.
  state.counters["blobs_per_view"] = double(found) / double(i ? i : 1);
}
BENCHMARK(BM_StableKeypointViewBlobs)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvSimpleBlobDetectorOnViews(benchmark::State& state) {
  KeypointViews& v = keypointViews();
  cv::Ptr<cv::SimpleBlobDetector> detector = cv::SimpleBlobDetector::create();
  std::vector<cv::KeyPoint> keys;
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const auto& view = v.views[i % v.views.size()];
    const auto [w, h] = v.sizes[i % v.sizes.size()];
    // Wraps the stored bytes without copying them, which is why the const has to be cast away. The
    // default row step of w bytes fits the unpadded views.
    const cv::Mat image(h, w, CV_8UC1, const_cast<uint8_t*>(view.data()));
    detector->detect(image, keys);
    found += int64_t(keys.size());
    ++i;
  }
  state.counters["blobs_per_view"] = double(found) / double(i ? i : 1);
}
BENCHMARK(BM_OpenCvSimpleBlobDetectorOnViews)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace vizar
