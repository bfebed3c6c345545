// Detector frames at 1280 x 800 with one and three active databases of ten
// 320 x 240 models, beside the peer pipeline of ORB features, brute-force
// Hamming matching and a RANSAC homography per model on the same frame and
// models (single-threaded, as ours is).
#include "vizar/targets/detector.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/memory_stream.h"
#include "testing/recognition_scene.h"
#include "testing/test_database.h"
#include "vizar/features/recognition_context.h"
#include "vizar/features/recognition_database.h"
#include "vizar/vizar.h"

#ifdef VL_HAVE_OPENCV
#include "testing/orb_peer_pipeline.h"
#endif

namespace vizar {
namespace {

using testing_support::Pixels;

constexpr int32_t kModels = 10, kModelW = 320, kModelH = 240, kFrameW = 1280, kFrameH = 800;
constexpr uint32_t kFirstSeed = 3;

// Three databases (seeds 3, 4, 5) and a frame showing model 0 of the first.
struct Scene {
  std::vector<std::vector<uint8_t>> files;
  std::vector<Pixels> models;  // all models of all databases, in order
  Pixels frame;

  Scene() {
    for (uint32_t d = 0; d < 3; ++d) {
      const uint32_t seed = kFirstSeed + d;
      files.push_back(testing_support::writeTestDatabase(
          testing_support::sceneDatabaseOptions(kModels, kModelW, kModelH, seed)));
      for (int32_t i = 0; i < kModels; ++i) {
        models.push_back(testing_support::makeTexturedPicture(kModelW, kModelH, seed * 7919u + i));
      }
    }
    frame = testing_support::makeFrame(models[0], kModelW, kModelH,
                                       testing_support::makeWarp(1.5, 20.0, 620.0, 410.0, kModelW, kModelH), kFrameW,
                                       kFrameH);
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

void BM_DetectorFrame(benchmark::State& state) {
  const Scene& s = scene();
  const int32_t databases = static_cast<int32_t>(state.range(0));
  if (vizarInit(nullptr) != VIZAR_OK) return state.SkipWithError("init");
  std::vector<int32_t> ids;
  for (int32_t d = 0; d < databases; ++d) {
    testing_support::MemorySource bytes(s.files[static_cast<size_t>(d)]);
    const ReadSource inner = bytes.source();
    const ::ReadSource source{inner.userData, inner.read};
    uint32_t id = 0;
    if (vizarDatabaseRegister(&id, &source) != VIZAR_OK) return state.SkipWithError("register");
    ids.push_back(static_cast<int32_t>(id));
    vizarDetectorActivateDatabase(static_cast<int32_t>(id));
  }
  int32_t found = 0;
  if (vizarDetectorStart() == VIZAR_OK) {
    platform::crtSrand(1);
    vizarDetectorProcessImage(s.frame.data(), nullptr);  // first frame sizes the buffers
    for (auto _ : state) found = vizarDetectorProcessImage(s.frame.data(), nullptr);
    vizarDetectorStop();
  }
  for (int32_t id : ids) {
    vizarDetectorDeactivateDatabase(id);
    vizarDatabaseUnregister(id);
  }
  vizarTerm();
  state.counters["found"] = found;
}
BENCHMARK(BM_DetectorFrame)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// The recognition context alone on the first database and the same frame:
// what the detector adds is the frame copy and the record tables. With arg 1
// the database is detached and attached again every frame, as the detector
// does for each of its databases.
void BM_RecognitionContextAlone(benchmark::State& state) {
  const Scene& s = scene();
  testing_support::MemorySource bytes(s.files[0]);
  StreamReader reader = bytes.reader();
  RecognitionDatabase db;
  RecognitionContext context;
  if (!readRecognitionDatabase(&reader, &db) || !context.init() || !context.attachDatabase(&db)) {
    return state.SkipWithError("context");
  }
  platform::crtSrand(1);
  context.processFrame(s.frame.data(), kFrameW, kFrameH);
  const bool reattach = state.range(0) != 0;
  for (auto _ : state) {
    if (reattach) {
      context.detachDatabase();
      context.attachDatabase(&db);
      context.setRegion(0, 0, kFrameW, kFrameH);
    }
    benchmark::DoNotOptimize(context.processFrame(s.frame.data(), kFrameW, kFrameH));
  }
  state.counters["score"] = context.results[0].score;
}
BENCHMARK(BM_RecognitionContextAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
void BM_PeerOrbBruteForceHomography(benchmark::State& state) {
  const Scene& s = scene();
  const std::vector<Pixels> models(s.models.begin(), s.models.begin() + state.range(0) * kModels);
  testing_support::runOrbPipeline(state, models, kModelW, kModelH, s.frame, kFrameW, kFrameH, 4096);
}
BENCHMARK(BM_PeerOrbBruteForceHomography)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
