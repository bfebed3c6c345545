// Steady ProcessFrame through the tracker exports: 1 and 10 targets found at
// once (recognition told by the scene) and tracked by the engine's own body
// on rendered 640 x 480 and 1280 x 800 frames; median and p95 per frame. The
// per-target OpenCV pipeline on the same scenes is BM_OpenCvFlowHomographyIppe
// in vizar_targets_tracker_bench. Then one recognition job through RunJob,
// for a built model target and an image target, beside OpenCV's ORB
// recognition of the same frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "testing/memory_stream.h"
#include "testing/synthetic_image.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/testing/trained_target.h"
#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/tracker_manager.h"
#include "vizar/targets/tracking_engine.h"
#include "vizar/vizar.h"
#include "vizar/targets/testing/truth_recognition.h"

#ifdef VL_HAVE_OPENCV
#include "testing/orb_peer_pipeline.h"
#endif

namespace vizar {
namespace {

using testing_support::TruthRecognition;

// The rendering camera as the tracker's: the same focal length from fovY.
::CameraParams cameraParamsOf(const testing_support::TrackingCamera& camera) {
  const float fovY = static_cast<float>(
      2.0 * std::atan(0.5 * camera.height / static_cast<double>(camera.K.K.at(1, 1))));
  return {static_cast<uint32_t>(camera.width), static_cast<uint32_t>(camera.height), fovY, 0,
          nullptr};
}

// The default tracker with `targets` entries of the rig's model attached and
// started, truth recognition installed and two rendered views to alternate.
struct TrackerScene {
  TrackerScene(bool large, int32_t targets)
      : camera(large ? testing_support::defaultTrackingCamera()
                     : testing_support::smallTrackingCamera()),
        rig({}, camera),
        truth(rig),
        ids(static_cast<size_t>(targets)) {
    if (!rig.ok() || vizarInit(nullptr) != VIZAR_OK) return;
    initialised = true;
    const ::CameraParams params = cameraParamsOf(camera);
    // One model under several entries: each is a target of its own to the engine.
    ok = vizarTrackerSetCameraParams(&params) == VIZAR_OK;
    for (uint32_t& id : ids) {
      ok = ok && libraryContext()->addEntry(&id, &rig.model, EntryKind::ModelTarget) == VIZAR_OK &&
           vizarTrackerAttachTarget(static_cast<int32_t>(id)) == VIZAR_OK;
    }
    ok = ok && vizarTrackerStart(targets) == VIZAR_OK;
    const double distance = large ? 2.0 : 2.5;
    testing_support::TruePose a = testing_support::lookAtPose(distance, 30.0, 20.0);
    testing_support::TruePose b = a;
    b.C[0] += 0.005;
    truth.pose = a;
    if (!ok) return;
    trackerManager()->slots[0].instance->engine->setJobBodies(&truth);
    ok = rig.show(a, 1.0, 1);
    frames[0] = rig.frame;
    ok = ok && rig.show(b, 1.02, 2);
    frames[1] = rig.frame;
    for (int i = 0; ok && i < 10; ++i) {
      const TrackerFrame f = next();
      vizarTrackerProcessFrameEx(&f);
    }
  }
  ~TrackerScene() {
    if (!initialised) return;
    vizarTrackerStop();
    for (uint32_t id : ids) {
      vizarTrackerDetachTarget(static_cast<int32_t>(id));
      libraryContext()->removeEntry(static_cast<int32_t>(id), EntryKind::ModelTarget);
    }
    vizarTerm();
  }
  TrackerFrame next() {
    ++stamp;
    return TrackerFrame{0, 0, stamp, frames[stamp & 1].data()};
  }
  bool idle() const {
    for (uint32_t id : ids) {
      if (libraryContext()->registry.find(id)->entry->inFlight.load() != 0) return false;
    }
    return true;
  }

  testing_support::TrackingCamera camera;
  testing_support::TrackingRig rig;
  TruthRecognition truth;
  std::vector<uint32_t> ids;
  testing_support::Pixels frames[2];
  uint64_t stamp = 0;
  bool initialised = false;
  bool ok = false;
};

// Times in milliseconds, one per iteration (or as many as were kept).
void reportMedianAndP95(benchmark::State& state, std::vector<double>* ms) {
  if (ms->empty()) return;
  std::sort(ms->begin(), ms->end());
  state.counters["median_ms"] = (*ms)[ms->size() / 2];
  state.counters["p95_ms"] = (*ms)[std::min(ms->size() - 1, ms->size() * 95 / 100)];
}

void BM_TrackerProcessFrame(benchmark::State& state) {
  TrackerScene scene(state.range(0) != 0, static_cast<int32_t>(state.range(1)));
  if (!scene.ok) {
    state.SkipWithError("the targets were not tracked");
    return;
  }
  std::vector<double> ms;
  ms.reserve(1 << 16);
  int64_t posed = 0;
  int64_t count = 0;
  for (auto _ : state) {
    const TrackerFrame f = scene.next();
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t n = vizarTrackerProcessFrameEx(&f);
    const auto t1 = std::chrono::steady_clock::now();
    if (ms.size() < ms.capacity())
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    posed += n > 0 ? n : 0;
    ++count;
  }
  reportMedianAndP95(state, &ms);
  state.counters["posed"] = double(posed) / double(count);
}
BENCHMARK(BM_TrackerProcessFrame)
    ->ArgNames({"large", "targets"})
    ->Args({0, 1})
    ->Args({0, 10})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Unit(benchmark::kMillisecond);

// One frame submitted, its ten tracking jobs run by `threads` threads (the
// submitting one among them) until none is left.
void BM_TrackerRunJobThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TrackerScene scene(false, 10);
  if (!scene.ok) {
    state.SkipWithError("the targets were not tracked");
    return;
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) {
    workers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        if (vizarTrackerRunJob() < 0) std::this_thread::yield();
      }
    });
  }
  int64_t posed = 0;
  for (auto _ : state) {
    const TrackerFrame f = scene.next();
    posed += vizarTrackerSubmitFrame(&f);
    while (vizarTrackerRunJob() >= 0) {
    }
    while (!scene.idle()) std::this_thread::yield();
  }
  done = true;
  for (std::thread& w : workers) w.join();
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["posed"] = double(posed) / double(state.iterations());
}
BENCHMARK(BM_TrackerRunJobThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A target that must be recognized, on the default tracker: the example
// model (built once per process) or an image target of a 320 x 240
// picture, registered through the exports and shown in one rendered frame
// from the end-to-end tests' first pose (farther for the image target at
// 1280 x 800).
struct RecognitionJobScene {
  RecognitionJobScene(bool modelTarget, bool large)
      : camera(large ? testing_support::defaultTrackingCamera()
                     : testing_support::smallTrackingCamera()) {
    if (vizarInit(nullptr) != VIZAR_OK) return;
    initialised = true;
    if (modelTarget) {
      static const std::vector<uint8_t> bytes = testing_support::exampleModelBytes(1.0f);
      picture = testing_support::exampleModelPicture();
      width = testing_support::kExamplePictureW;
      height = testing_support::kExamplePictureH;
      testing_support::MemorySource memory(bytes);
      const ReadSource inner = memory.source();
      const ::ReadSource source{inner.userData, inner.read};
      if (bytes.empty() || vizarTargetRegisterFromModel(&id, &source) != VIZAR_OK) return;
    } else {
      picture = testing_support::makeTexturedPicture(width, height, 2027);
      if (vizarTargetRegisterFromImage(&id, picture.data(), width, height, 0, 0, width, height,
                                       1.0f) != VIZAR_OK)
        return;
    }
    const ::CameraParams params = cameraParamsOf(camera);
    const testing_support::Pixels background =
        testing_support::makeTexturedPicture(camera.width, camera.height, 77);
    // At 1280 x 800 the textured background fills most of the frame and
    // leaves the image target too few of the frame's keypoints from nearer
    // than about 5 widths (on a flat background 2.1 widths do).
    const double distance = !modelTarget && large ? 5.0 : 2.1;
    frame = testing_support::renderTrackingFrame(
        camera, testing_support::lookAtPose(distance, 8.0, 30.0), picture, width, height, background,
        1.0, 1);
    ok = vizarTrackerSetCameraParams(&params) == VIZAR_OK &&
         vizarTrackerAttachTarget(static_cast<int32_t>(id)) == VIZAR_OK &&
         vizarTrackerStart(1) == VIZAR_OK;
  }
  ~RecognitionJobScene() {
    if (!initialised) return;
    vizarTrackerStop();
    if (id != 0) {
      vizarTrackerDetachTarget(static_cast<int32_t>(id));
      vizarTargetUnregister(static_cast<int32_t>(id));
    }
    vizarTerm();
  }
  // The target waits for recognition again and a newer copy of the frame is
  // submitted: the next job is its recognition.
  bool queueRecognition() {
    const TrackerFrame f{0, 0, ++stamp, frame.data()};
    return vizarTrackerReset() == VIZAR_OK && vizarTrackerSubmitFrame(&f) >= 0;
  }
  bool found() const {
    return trackerManager()->slots[0].instance->engine->slots[0].state == SLOT_TRACKED;
  }

  testing_support::TrackingCamera camera;
  testing_support::Pixels picture;
  testing_support::Pixels frame;
  int32_t width = 320;
  int32_t height = 240;
  uint32_t id = 0;
  uint64_t stamp = 0;
  bool initialised = false;
  bool ok = false;
};

// The job alone is timed; median and p95 in milliseconds and the share of
// jobs that found the target.
void BM_TrackerRecognitionJob(benchmark::State& state) {
  RecognitionJobScene scene(state.range(0) != 0, state.range(1) != 0);
  if (!scene.ok) {
    state.SkipWithError("the target could not be set up");
    return;
  }
  std::vector<double> ms;
  ms.reserve(1 << 14);
  int64_t found = 0;
  for (auto _ : state) {
    if (!scene.queueRecognition()) {
      state.SkipWithError("no recognition job could be queued");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = vizarTrackerRunJob();
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    if (ms.size() < ms.capacity()) ms.push_back(seconds * 1e3);
    if (r < 0) {
      state.SkipWithError("no job ran");
      return;
    }
    found += scene.found() ? 1 : 0;
  }
  reportMedianAndP95(state, &ms);
  state.counters["found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_TrackerRecognitionJob)
    ->ArgNames({"model", "large"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
// ORB features of the same frame (2048, as many as the image target's grid
// keypoints), matched against ORB features of the target's picture, and a
// RANSAC homography.
void BM_OpenCvOrbRecognition(benchmark::State& state) {
  RecognitionJobScene scene(state.range(0) != 0, state.range(1) != 0);
  if (!scene.ok) {
    state.SkipWithError("the target could not be set up");
    return;
  }
  testing_support::runOrbPipeline(state, {scene.picture}, scene.width, scene.height, scene.frame,
                                  scene.camera.width, scene.camera.height, 2048);
}
BENCHMARK(BM_OpenCvOrbRecognition)
    ->ArgNames({"model", "large"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
