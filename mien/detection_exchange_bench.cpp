// The hand-over's own per-frame cost (frame copy, slot snapshots, collect and
// overlap filter of 32 detections against 10 slots in use) beside OpenCV's
// Mat::copyTo of the same frame, the memory-speed reference; and, for scale
// only, the face library stand-in's whole-image detection beside OpenCV's
// Haar cascade detector (frontal-face model of Debian's opencv-data) on the
// same rendered frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "mien/detection_exchange.h"
#include "mien/face_config.h"
#include "mien/model_chunks.h"
#include "platform/face_renderer.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#endif

namespace {

constexpr int32_t kSlots = 10;
// Used both as config.maxDetections and as the count published in each round, so the raw list has
// exactly enough room for the boxes written below and collect's clamp cuts nothing off.
constexpr int32_t kDetections = 32;

// Grey frame without row padding (pitch equals width) holding three faces centred at a quarter,
// half and three quarters of the width. At 640 x 480 the faces are 80 x 104 pixels, at x = 160,
// 320 and 480.
struct Scene {
  Scene(int32_t w, int32_t h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {
    platform::fillFrame(pixels.data(), w, h, w, 40);
    for (int32_t k = 0; k < 3; ++k) {
      platform::RenderedFace f;
      f.width = static_cast<float>(w) / 8;
      f.height = f.width * 1.3f;
      f.centerX = static_cast<float>(w) * (k + 1) / 4;
      f.centerY = static_cast<float>(h) / 2;
      f.code = static_cast<uint16_t>(0x1234 * (k + 1));
      platform::renderFace(pixels.data(), w, h, w, f);
    }
  }
  int32_t width, height;
  std::vector<uint8_t> pixels;
};

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 800}); }

// One thread plays both sides in turn, so the mutex is taken without contention and the time
// measured is the copying, snapshotting and filtering.
void BM_HandOver(benchmark::State& state) {
  const Scene scene(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  MienConfig config;
  mien::fillDefaultConfig(&config);
  config.maxDetections = kDetections;
  std::vector<uint8_t> block(static_cast<size_t>(
      mien::detectionAreaSize(scene.width, scene.height, scene.width, kSlots, config)));
  mien::DetectionExchange exchange;
  // Start refuses an exchange whose started or detecting flag is set, so both are cleared first.
  mien::resetDetectionExchange(&exchange);
  PxMutex mutex;
  mien::WorkCursor cursor{block.data()};
  mien::startDetection(&exchange, &cursor, scene.width, scene.height, scene.width, kSlots, config,
                       &mutex);
  // Ten slots in use, spread over the frame; 32 detections of which every
  // other one lands on a slot.
  std::vector<mien::FaceTrack> tracks(kSlots);
  for (int32_t i = 0; i < kSlots; ++i) {
    tracks[i].state = mien::kTrackTracking;
    // The slots begin at x = 0, 0.09, ... 0.81 and are 0.08 wide, which leaves a gap of 0.01
    // between neighbours.
    tracks[i].box = {0.09f * i, 0.1f, 0.08f, 0.1f, {}, 0};
  }
  int32_t kept = 0;
  for (auto _ : state) {
    int32_t count = 0;
    mien::postDetectionRequest(&exchange, scene.pixels.data(), tracks.data());
    // The detection thread's part without the detection: claim, then publish
    // 32 boxes.
    platform::pxMutexLock(&mutex);
    // Request none, a phase other than running and a result other than failed are what the next
    // post requires; leaving the request pending would make it return 1 and copy nothing.
    exchange.mailbox.request = mien::kRequestNone;
    exchange.mailbox.phase = mien::kPhaseDone;
    exchange.mailbox.result = 0;
    exchange.mailbox.job.count = kDetections;
    // Collect compares this with the generation it delivered last, so without the step it would
    // return early and skip the overlap filter.
    ++exchange.mailbox.generation;
    platform::pxMutexUnlock(&mutex);
    for (int32_t k = 0; k < kDetections; ++k) {
      // Even k repeat the box of slot k / 2 % 10 exactly and are dropped. Odd k lie at y = 0.6,
      // below slots that end at y = 0.2, and are kept, so 16 of 32 remain.
      float x = (k % 2 == 0) ? 0.09f * (k / 2 % kSlots) : 0.5f + 0.01f * k;
      exchange.raw[k] = {x, (k % 2 == 0) ? 0.1f : 0.6f, 0.08f, 0.1f, {}, 0};
    }
    mien::collectDetections(&exchange, &count);
    kept = count;
    benchmark::DoNotOptimize(exchange.filtered);
  }
  state.counters["kept"] = kept;
  // One frame is copied per iteration, which makes the byte rate comparable with the plain copy
  // below.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * scene.width * scene.height);
}
BENCHMARK(BM_HandOver)->Apply(sizes);

void BM_StandInDetect(benchmark::State& state) {
  const Scene scene(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  MienConfig config;
  mien::fillDefaultConfig(&config);
  MienbaseDetectParams params;
  mien::buildDetectParams(config, &params);
  const void* dictionary = mien::selectFaceDictionary(4);
  // The work size depends on the dictionary and the frame's size and pitch, so the same values
  // must go to the detection call.
  int32_t workSize = mienbaseGetDetectWorkSize(scene.width, scene.height, scene.width, dictionary);
  std::vector<uint8_t> work(static_cast<size_t>(workSize));
  MienbaseFaceDetection out[kDetections];
  int32_t count = 0;
  for (auto _ : state) {
    mienbaseDetectFaces(scene.pixels.data(), scene.width, scene.height, scene.width, dictionary,
                        &params, out, kDetections, &count, work.data(), workSize);
    benchmark::DoNotOptimize(out);
  }
  state.counters["faces"] = count;
}
BENCHMARK(BM_StandInDetect)->Apply(sizes)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvCopyTo(benchmark::State& state) {
  const Scene scene(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  // The Mat wraps the scene's pixels without copying or owning them, so the scene must outlive it.
  // The const_cast satisfies the constructor; the pixels are only read.
  cv::Mat source(scene.height, scene.width, CV_8UC1, const_cast<uint8_t*>(scene.pixels.data()));
  // Allocated beforehand with the source's size and type, so copyTo reuses the memory and the loop
  // times no allocation.
  cv::Mat copy(scene.height, scene.width, CV_8UC1);
  for (auto _ : state) {
    source.copyTo(copy);
    benchmark::DoNotOptimize(copy.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * scene.width * scene.height);
}
BENCHMARK(BM_OpenCvCopyTo)->Apply(sizes);

void BM_OpenCvHaarFaces(benchmark::State& state) {
  const Scene scene(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  cv::CascadeClassifier cascade;
  // The model is loaded before the timed loop; on failure the benchmark is marked as skipped and
  // must return without entering it.
  if (!cascade.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")) {
    state.SkipWithError("opencv-data's frontal-face cascade is not installed");
    return;
  }
  cv::Mat image(scene.height, scene.width, CV_8UC1, const_cast<uint8_t*>(scene.pixels.data()));
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    cascade.detectMultiScale(image, faces, 1.1, 3, 0, cv::Size(30, 30));
    benchmark::DoNotOptimize(faces.data());
  }
  state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_OpenCvHaarFaces)->Apply(sizes)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
