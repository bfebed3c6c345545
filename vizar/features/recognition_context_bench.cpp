// One 1280 x 800 frame against a database of ten 320 x 240 models: the whole
// frame, then each stage alone on the same input, and beside them the peer
// pipeline of ORB features, brute-force Hamming matching and a RANSAC
// homography per model.
#include "vizar/features/recognition_context.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "testing/memory_stream.h"
#include "testing/recognition_scene.h"
#include "testing/test_database.h"
#include "vizar/features/descriptor_extractor.h"
#include "vizar/features/descriptor_matcher.h"
#include "vizar/features/keypoint_detector.h"
#include "vizar/features/model_retriever.h"
#include "vizar/features/recognition_database.h"

#ifdef VL_HAVE_OPENCV
#include "testing/orb_peer_pipeline.h"
#endif

namespace vizar {
namespace {

using testing_support::Pixels;

// The stage benchmarks pass these sizes directly instead of reading them from the scene, so they
// must stay the sizes scene() is built with.
constexpr int32_t kModels = 10, kModelW = 320, kModelH = 240, kFrameW = 1280, kFrameH = 800;
// The database and the pictures kept beside it both derive from this seed: picture i uses kSeed *
// 7919 + i, so model 0 is drawn from 23757 and model 1 from 23758.
constexpr uint32_t kSeed = 3;

// A database of `models` pictures and a frame that shows model 0 warped.
struct Scene {
  int32_t modelCount, frameW, frameH;
  RecognitionDatabase db;
  std::vector<Pixels> models;
  Pixels frame;
  // Stays false when the database bytes are empty or do not read; every benchmark that attaches a
  // scene's database tests it before timing.
  bool ok = false;

  // Needs m >= 1, because the frame is always made from models[0]. The pictures are drawn again
  // here since the frame and the peer pipeline work from pixels, not from the database.
  Scene(int32_t m, int32_t w, int32_t h, double scale, double cx, double cy) : modelCount(m), frameW(w), frameH(h) {
    const testing_support::TestDatabaseOptions o =
        testing_support::sceneDatabaseOptions(modelCount, kModelW, kModelH, kSeed);
    const std::vector<uint8_t> bytes = testing_support::writeTestDatabase(o);
    testing_support::MemorySource source(bytes);
    StreamReader reader = source.reader();
    ok = !bytes.empty() && readRecognitionDatabase(&reader, &db);
    for (int32_t i = 0; i < modelCount; ++i) {
      models.push_back(testing_support::makeTexturedPicture(kModelW, kModelH, kSeed * 7919u + i));
    }
    frame = testing_support::makeFrame(models[0], kModelW, kModelH,
                                       testing_support::makeWarp(scale, 20.0, cx, cy, kModelW, kModelH), w, h);
  }
};

const Scene& scene() {
  // Built on the first call and kept until the process ends, so the benchmarks share one database.
  // Prepared makes that first call before any timed loop, which keeps the construction out of the
  // measurements.
  static const Scene s(kModels, kFrameW, kFrameH, 1.5, 620.0, 410.0);
  return s;
}

// One 640 x 480 frame against five models, with the peer pipeline beside it.
const Scene& smallScene() {
  static const Scene s(5, 640, 480, 1.2, 320.0, 240.0);
  return s;
}

// A context with the scene's database attached and one frame processed, so
// every stage's buffers exist.
struct Prepared {
  RecognitionContext context;
  bool ok;
  Prepared() {
    const Scene& s = scene();
    // The order matters: attaching needs an initialised context and a frame needs an attached
    // database, and && stops at the first failure. The cast is there because attachDatabase takes
    // a non-const pointer while the shared scene is const.
    ok = s.ok && context.init() && context.attachDatabase(const_cast<RecognitionDatabase*>(&s.db)) &&
         context.processFrame(s.frame.data(), kFrameW, kFrameH);
  }
};

void BM_RecognizeFrame(benchmark::State& state) {
  Prepared p;
  if (!p.ok) return state.SkipWithError("scene");
  // Verification depends on random draws, so a fixed seed makes runs comparable. It is set once,
  // outside the loop, so successive iterations continue the sequence rather than repeat the same
  // draws.
  platform::crtSrand(1);
  for (auto _ : state) benchmark::DoNotOptimize(p.context.processFrame(scene().frame.data(), kFrameW, kFrameH));
  // Taken from the last iteration only. It shows whether the timed work really found a model; the
  // tests count a score of 10 or more as found.
  state.counters["score"] = p.context.results[0].score;
}
BENCHMARK(BM_RecognizeFrame)->Unit(benchmark::kMillisecond);

void BM_RecognizeFrame640FiveModels(benchmark::State& state) {
  const Scene& s = smallScene();
  RecognitionContext context;
  // Does the work of Prepared by hand, because Prepared is tied to the large scene. The untimed
  // processFrame makes the first-frame allocations before measuring starts.
  if (!s.ok || !context.init() || !context.attachDatabase(const_cast<RecognitionDatabase*>(&s.db)) ||
      !context.processFrame(s.frame.data(), s.frameW, s.frameH)) {
    return state.SkipWithError("scene");
  }
  platform::crtSrand(1);
  for (auto _ : state) benchmark::DoNotOptimize(context.processFrame(s.frame.data(), s.frameW, s.frameH));
  state.counters["score"] = context.results[0].score;
}
BENCHMARK(BM_RecognizeFrame640FiveModels)->Unit(benchmark::kMillisecond);

void BM_StageDetect(benchmark::State& state) {
  Prepared p;
  if (!p.ok) return state.SkipWithError("scene");
  int32_t count = 0;
  for (auto _ : state) {
    // Overwrites the context's own keypoint array, so the literal limit of 4096 must not exceed
    // its capacity, which init sets from maxKeypoints (4096 by default).
    p.context.detector->detect(scene().frame.data(), kFrameW, kFrameH, 1, p.context.frameBuffers->keypoints, &count,
                               4096);
  }
  state.counters["keypoints"] = count;
}
BENCHMARK(BM_StageDetect)->Unit(benchmark::kMillisecond);

void BM_StageDescribe(benchmark::State& state) {
  Prepared p;
  if (!p.ok) return state.SkipWithError("scene");
  int32_t count = 0;
  // Run once untimed to obtain the keypoint count, and to leave keypoints and pyramid from the
  // same frame for the extractor to read.
  p.context.detector->detect(scene().frame.data(), kFrameW, kFrameH, 1, p.context.frameBuffers->keypoints, &count,
                             4096);
  for (auto _ : state) {
    p.context.extractor->extract(p.context.frameBuffers->keypoints, count, p.context.detector->pyramid,
                                 p.context.detector->levelCount, kFrameW, kFrameH, 0);
  }
  state.counters["features"] = p.context.extractor->featureCount;
}
BENCHMARK(BM_StageDescribe)->Unit(benchmark::kMillisecond);

void BM_StageRetrieve(benchmark::State& state) {
  Prepared p;
  if (!p.ok) return state.SkipWithError("scene");
  // The retriever writes one score per model vector, so both arrays need a slot for each of the
  // ten models.
  std::vector<uint32_t> models(kModels);
  std::vector<float> scores(kModels);
  for (auto _ : state) {
    // The features are those left in the extractor by the frame that Prepared processed; nothing
    // is detected or described again here.
    p.context.retriever->rankModels(p.context.extractor->features, p.context.extractor->featureCount, kFrameW,
                                    kFrameH, *scene().db.treeIndex, models.data(), scores.data(), 1);
  }
}
BENCHMARK(BM_StageRetrieve)->Unit(benchmark::kMillisecond);

// The gated matching of every model against the frame's codes.
void BM_StageMatch(benchmark::State& state) {
  Prepared p;
  if (!p.ok) return state.SkipWithError("scene");
  const KeypointTreeIndex& index = *scene().db.treeIndex;
  MatchParams& params = *p.context.matchParams;
  for (auto _ : state) {
    for (int32_t m = 0; m < kModels; ++m) {
      int32_t records = 0;
      index.store->recordCount(m, &records);
      // Model records pair with the binary codes that start at firstCodeOfModel[m], and frame
      // features with the codes in frameBuffers. Both frame arrays come from the frame Prepared
      // processed, so one featureCount covers them.
      matchDescriptorsGated(params, index.store->modelRecords(m), index.binaryIndex->firstCodeOfModel[m], records,
                            p.context.extractor->features, p.context.frameBuffers->codes,
                            p.context.extractor->featureCount);
    }
  }
}
BENCHMARK(BM_StageMatch)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
void runOrbPipeline(benchmark::State& state, const Scene& s, int nfeatures) {
  // The qualified name selects the shared helper; this wrapper only unpacks the scene. The peer
  // receives the model pictures, not the recognition database.
  testing_support::runOrbPipeline(state, s.models, kModelW, kModelH, s.frame, s.frameW, s.frameH, nfeatures);
}

// 4096 features equals the default maxKeypoints, giving both pipelines the same upper limit on the
// large frame.
void BM_PeerOrbBruteForceHomography(benchmark::State& state) { runOrbPipeline(state, scene(), 4096); }
BENCHMARK(BM_PeerOrbBruteForceHomography)->Unit(benchmark::kMillisecond);

// The peer of BM_RecognizeFrame640FiveModels: ORB with 128 features.
void BM_PeerOrb128Frame640FiveModels(benchmark::State& state) { runOrbPipeline(state, smallScene(), 128); }
BENCHMARK(BM_PeerOrb128Frame640FiveModels)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vizar
