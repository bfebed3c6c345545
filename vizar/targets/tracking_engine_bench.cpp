// Engine overhead per frame (set frame, schedule, run, complete, publish)
// with scripted jobs, and real tracking jobs on a 640 x 480 frame run by 1 to
// 4 threads, beside oneTBB's task_group running the same job bodies.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/tracking_scene.h"
#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/tracking_engine.h"

#if VL_HAVE_TBB
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#endif

namespace vizar {
namespace {

// A frame that only counts references, or shows the rig's levels.
class BenchFrame final : public FrameSlotBase {
 public:
  explicit BenchFrame(Image** shown = nullptr) : levels_(shown) {}
  // release never frees anything, because the benchmark owns the frame. One frame object can
  // therefore serve every timestamp, with stamp rewritten before each setFrame.
  void acquire() override { ++refCount; }
  void release() override { --refCount; }
  const uint8_t* image() const override { return nullptr; }
  uint64_t timestamp() const override { return stamp; }
  bool buildPyramid(uint32_t) override { return true; }
  Image** pyramid() const override { return levels_; }

 private:
  Image** levels_;
};

// Every target found at once and tracked on every later frame.
class FoundAlways final : public EngineJobBodies {
 public:
  bool recognize(const TrackingEngine&, TargetSlot& slot) override {
    slot.modelIndices.push_back(0);
    slot.recognitionResults.emplace_back();
    slot.recognitionResults.back().kind = 1;
    slot.recognitionResults.back().modelIndex = 0;
    // Pose and homography go into the result because real tracking of the next frame starts from
    // what recognition found. In scripted mode they stay at their defaults.
    slot.recognitionResults.back().homography = homography;
    for (int i = 0; i < 3; ++i) slot.recognitionResults.back().position[i] = position[i];
    slot.recognitionResults.back().orientation = orientation;
    return true;
  }
  void track(const TrackingEngine& engine, TargetSlot& slot) override {
    if (real) {
      tracking_.track(engine, slot);
      return;
    }
    slot.trackingResults.clear();
    slot.trackingResults.emplace_back();
    slot.trackingResults.back().kind = 2;
  }
  bool real = false;
  PaddedMatrix3 homography{};
  float position[3] = {0.0f, 0.0f, 1.0f};
  SmallFloatVector orientation;

 private:
  DefaultJobBodies tracking_;
};

constexpr float kCamera[9] = {800.0f, 0.0f, 320.0f, 0.0f, 800.0f, 240.0f, 0.0f, 0.0f, 1.0f};

struct Targets {
  // The vectors get their final size here and never grow, since the engine is handed pointers to
  // their elements. Ids run from 1000, so n = 3 gives 1000, 1001 and 1002; they must differ
  // because a known id is refused.
  explicit Targets(int n) : entries(static_cast<size_t>(n)), models(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) entries[static_cast<size_t>(i)].id = 1000u + static_cast<uint32_t>(i);
  }
  std::vector<RegistryEntry> entries;
  std::vector<TargetModel> models;
};

// t must differ from the last frame's timestamp, or setFrame does not take the frame and no job
// follows. completeJob tells whether another job is queued, and only then is takeJob asked again;
// the outcomes are published once, after the last job.
void runFrame(TrackingEngine& engine, FrameSlotBase& frame, uint64_t t) {
  frame.stamp = t;
  engine.setFrame(&frame);
  EngineJob job;
  bool more = engine.takeJob(&job);
  while (more) {
    TrackingEngine::runJob(&job);
    more = engine.completeJob(&job) && engine.takeJob(&job);
  }
  engine.publishResults();
}

void BM_EngineFrameScripted(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Targets targets(n);
  TrackingEngine engine;
  if (!engine.init(n, 1, 640, 480, kCamera)) {
    state.SkipWithError("init failed");
    return;
  }
  FoundAlways bodies;
  engine.setJobBodies(&bodies);
  for (int i = 0; i < n; ++i) {
    engine.addModelTarget(&targets.entries[static_cast<size_t>(i)],
                          &targets.models[static_cast<size_t>(i)]);
  }
  BenchFrame frame;
  uint64_t t = 1;
  // One recognizer finds one target per frame, so n frames find them all and the last one is first
  // tracked on frame n + 1. For n = 10, frames 1 to 12 run here and the timed loop starts at t =
  // 13 with tracking jobs alone.
  for (; t <= static_cast<uint64_t>(n) + 2; ++t) runFrame(engine, frame, t);
  for (auto _ : state) {
    runFrame(engine, frame, t++);
    benchmark::DoNotOptimize(engine.countPublished());
  }
  state.counters["tracked"] = engine.countPublished();
  // Needed while frame and bodies still exist: both are declared after engine and so are destroyed
  // before it, yet the engine still holds a reference on the frame.
  engine.shutdown();
}
BENCHMARK(BM_EngineFrameScripted)->Arg(1)->Arg(10)->Arg(100);

// Real tracking of n copies of one target on a rendered frame.
struct RealScene {
  explicit RealScene(int n) : targets(n) {
    pose = testing_support::lookAtPose(2.5, 25.0, 60.0);
    ok = rig.ok() && rig.show(pose) && engine.init(n, 1, 640, 480, camera());
    if (!ok) return;
    bodies.real = true;
    bodies.homography = rig.homography(pose);
    for (int i = 0; i < 3; ++i) {
      // pose.C is measured in widths of the target while the engine's positions are in physical
      // units, hence the factor.
      bodies.position[i] = static_cast<float>(pose.C[i] * rig.options.physicalWidth);
    }
    bodies.orientation = SmallFloatVector(float(pose.q[0]), float(pose.q[1]), float(pose.q[2]),
                                          float(pose.q[3]));
    engine.setJobBodies(&bodies);
    for (size_t i = 0; i < targets.entries.size(); ++i) {
      // The entries share the one rig model; their distinct ids make them n targets, each with its
      // own tracking job on the same picture.
      engine.addModelTarget(&targets.entries[i], &rig.model);
    }
    frame = std::make_unique<BenchFrame>(rig.levels());
    for (t = 1; t <= static_cast<uint64_t>(n) + 2; ++t) runFrame(engine, *frame, t);
  }
  // frame is a later member than engine and is destroyed first, so its reference must be given
  // back here.
  ~RealScene() { engine.shutdown(); }
  const float* camera() {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) cameraRows[3 * r + c] = rig.camera.K.K.at(r, c);
    }
    return cameraRows;
  }

  testing_support::TrackingRig rig;
  testing_support::TruePose pose{};
  Targets targets;
  TrackingEngine engine;
  FoundAlways bodies;
  std::unique_ptr<BenchFrame> frame;
  float cameraRows[9] = {};
  uint64_t t = 1;
  bool ok = false;
};

// Worker threads that take, run and complete jobs with one lock standing for
// the tracker lock, released around the run, as callers of the library do.
class EngineWorkers {
 public:
  // Starts threads - 1 workers, as the caller of runFrame works too. With threads = 1 none is
  // started and the jobs all run on the caller.
  EngineWorkers(TrackingEngine& engine, int threads) : engine_(engine) {
    for (int i = 1; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~EngineWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void runFrame(FrameSlotBase& frame, uint64_t t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame.stamp = t;
      engine_.setFrame(&frame);
      // hasJob also schedules the new frame, so pending_ is right before a worker wakes. The
      // changed generation_ is what lets a worker leave its wait.
      pending_ = engine_.hasJob();
      ++generation_;
    }
    cv_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    // Both conditions are needed: running_ can be 0 between one completion and the next take, and
    // an empty queue can still leave jobs in their bodies. The lock is held again when the results
    // are published.
    idle_.wait(lock, [&] { return running_ == 0 && !pending_; });
    engine_.publishResults();
  }

 private:
  void loop() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      work();
    }
  }
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      EngineJob job;
      if (!engine_.takeJob(&job)) {
        pending_ = false;
        if (running_ == 0) idle_.notify_all();
        return;
      }
      // Counted before the lock is released, so the waiter in runFrame cannot see zero while this
      // job is out.
      ++running_;
      lock.unlock();
      TrackingEngine::runJob(&job);
      lock.lock();
      --running_;
      pending_ = engine_.completeJob(&job);
      if (!pending_ && running_ == 0) idle_.notify_all();
    }
  }

  TrackingEngine& engine_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  uint64_t generation_ = 0;
  int running_ = 0;
  bool pending_ = false;
  bool stop_ = false;
};

void BM_EngineFrameReal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  RealScene scene(n);
  if (!scene.ok) {
    state.SkipWithError("scene failed");
    return;
  }
  // Declared after scene, so the threads are joined before the scene shuts its engine down.
  EngineWorkers workers(scene.engine, threads);
  for (auto _ : state) workers.runFrame(*scene.frame, scene.t++);
  state.counters["tracked"] = scene.engine.countPublished();
}
// The first argument is the number of targets, the second the number of threads. Wall time is used
// because the CPU time of the calling thread would leave out what the workers do.
BENCHMARK(BM_EngineFrameReal)
    ->ArgsProduct({{1, 10}, {1, 2, 3, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

#if VL_HAVE_TBB
// The same jobs of each frame, taken at once and run by a task_group in an
// arena of the same thread count, then completed.
void BM_EngineFrameRealTbbPeer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  RealScene scene(n);
  if (!scene.ok) {
    state.SkipWithError("scene failed");
    return;
  }
  tbb::task_arena arena(threads);
  std::vector<EngineJob> jobs(static_cast<size_t>(n));
  for (auto _ : state) {
    scene.frame->stamp = scene.t++;
    scene.engine.setFrame(scene.frame.get());
    size_t taken = 0;
    while (taken < jobs.size() && scene.engine.takeJob(&jobs[taken])) ++taken;
    arena.execute([&] {
      tbb::task_group group;
      for (size_t i = 0; i < taken; ++i) group.run([&jobs, i] { TrackingEngine::runJob(&jobs[i]); });
      group.wait();
    });
    // Jobs are taken and completed on this one thread, and the group has been waited for, so no
    // lock is needed around the engine calls.
    for (size_t i = 0; i < taken; ++i) scene.engine.completeJob(&jobs[i]);
    scene.engine.publishResults();
  }
  state.counters["tracked"] = scene.engine.countPublished();
}
BENCHMARK(BM_EngineFrameRealTbbPeer)
    ->ArgsProduct({{1, 10}, {1, 2, 3, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace vizar
