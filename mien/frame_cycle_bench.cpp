// mienTrack per frame at 640 x 480 with 1, 3 and 10 tracked faces (steady
// state: the faces move a little every frame, no new detections), and the
// face library stand-in's share of it (the calls of such a frame replayed on
// their own); beside a detect-then-track peer on the same frames: OpenCV's
// Haar cascade (frontal-face model of Debian's opencv-data) on the first
// frame, then pyramidal Lucas-Kanade flow of four points per face.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mien/face_context.h"
#include "mien/model_chunks.h"
#include "mien/testing/tracker_scene.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using mien_testing::faceAt;

constexpr int32_t kWidth = 640, kHeight = 480;

std::vector<platform::RenderedFace> facesFor(int32_t n) {
  std::vector<platform::RenderedFace> faces;
  for (int32_t k = 0; k < n; ++k) {
    float x = 64.0f + 128.0f * (k % 5), y = 120.0f + 240.0f * (k / 5);
    if (n < 5) x = 100.0f + 200.0f * k;
    faces.push_back(faceAt(x, y, static_cast<uint16_t>(0x1357 * (k + 1))));
  }
  return faces;
}

// Frames of the faces moving two pixels back and forth.
std::vector<std::vector<uint8_t>> framesFor(const std::vector<platform::RenderedFace>& faces) {
  std::vector<std::vector<uint8_t>> frames;
  for (int32_t f = 0; f < 2; ++f) {
    mien_testing::FaceFrame frame(kWidth, kHeight, kWidth);
    for (platform::RenderedFace face : faces) {
      face.centerX += f * 2.0f;
      frame.draw(face);
    }
    frames.push_back(frame.pixels);
  }
  return frames;
}

void facesArg(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMicrosecond); }

// n faces, every one started and tracked (and, without users, declared
// unrecognised), and the two frames that move them.
struct SteadyScene {
  explicit SteadyScene(int32_t n) : faces(facesFor(n)), frames(framesFor(faces)), scene(kWidth, kHeight, 10) {
    scene.init();
    for (int32_t f = 0; f < 3 + 2 * n; ++f) scene.step(faces);
  }
  std::vector<platform::RenderedFace> faces;
  std::vector<std::vector<uint8_t>> frames;
  mien_testing::TrackerScene scene;
};

void BM_MienTrack(benchmark::State& state) {
  SteadyScene steady(static_cast<int32_t>(state.range(0)));
  mien_testing::TrackerScene& scene = steady.scene;
  const auto& frames = steady.frames;
  int32_t tracked = 0;
  for (int32_t id = 1; id < scene.nextFaceId; ++id) tracked += scene.result(id).status == 1;
  size_t f = 0;
  for (auto _ : state) {
    mienTrack(frames[f++ & 1].data(), scene.ctx());
  }
  state.counters["tracked"] = tracked;
}
BENCHMARK(BM_MienTrack)->Apply(facesArg);

// The stand-in calls of such frames, replayed on their own: a shape
// evaluation of every face each frame, a full update (region detection,
// landmarks, verification, shape fit) of a face in the frames of its
// full-update phase, and its attributes in the frames of its attribute phase.
// (Without registered users the faces are declared unrecognised early and
// identification has nothing left to score.)
void BM_StandInShareOfAFrame(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  SteadyScene steady(n);
  const auto& frames = steady.frames;
  mien::MienContext* c = mien::contextOf(steady.scene.ctx());
  std::vector<mien::FaceTrack> tracks(c->tracks, c->tracks + 10);
  const void* dictionary = mien::selectFaceDictionary(static_cast<uint32_t>(c->config.landmarkDictionary));
  const MienLandmarkSearch& p = c->config.landmarkSearch;
  std::vector<uint8_t> work(static_cast<size_t>(c->sharedSize));
  int32_t workSize = static_cast<int32_t>(work.size());
  MienbaseFaceDetection candidates[4];
  MienbasePoint points[4];
  MienbaseAttributePair pairs[8];
  int32_t t = 0;
  for (auto _ : state) {
    const uint8_t* image = frames[static_cast<size_t>(t & 1)].data();
    const uint8_t* previous = frames[static_cast<size_t>((t + 1) & 1)].data();
    MienbaseShapeState shape;
    for (int32_t k = 0; k < n; ++k) {
      const mien::FaceTrack& track = tracks[static_cast<size_t>(k)];
      int32_t count = 0;
      if (t % c->config.fullUpdatePeriod == track.fullUpdatePhase) {
        mienbaseDetectFacesInRegion(image, kWidth, kHeight, kWidth, dictionary, p.p3, p.p0, p.p1, p.p2, p.p5,
                                    p.p4, &track.box, 1, candidates, 4, &count, work.data(), workSize);
        mienbaseEstimateLandmarks(image, kWidth, kHeight, kWidth, mien::modelChunk(mien::kLandmarkChunk), 1, 1,
                                  &candidates[0], points, 4, &count, work.data(), workSize);
        uint8_t verdict = 0;
        mienbaseVerifyLandmarks(&track.box, points, 4, mien::modelChunk(mien::kVerifyChunk), &verdict);
        mienbaseFitShape(image, kWidth, kHeight, kWidth, mien::modelChunk(mien::kShapeChunk), &shape, 52.0f,
                         &candidates[0], points, 4, work.data(), workSize);
      } else {
        shape = track.shape;
        mienbaseEvaluateShape(image, previous, kWidth, kHeight, kWidth, mien::modelChunk(mien::kShapeChunk),
                              52.0f, &shape, work.data(), workSize);
      }
      if (t % c->config.attributePeriod == track.attributePhase) {
        mienbaseEstimateAttributes(image, kWidth, kHeight, kWidth, mien::modelChunk(mien::kAttributeChunk),
                                   &track.box, track.landmarkRecord, 4, pairs, 8, &count, work.data(), workSize);
      }
    }
    ++t;
    benchmark::DoNotOptimize(shape);
  }
}
BENCHMARK(BM_StandInShareOfAFrame)->Apply(facesArg);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvHaarThenLucasKanade(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const auto faces = facesFor(n);
  const auto frames = framesFor(faces);
  cv::CascadeClassifier cascade;
  if (!cascade.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")) {
    state.SkipWithError("opencv-data's frontal-face cascade is not installed");
    return;
  }
  cv::Mat first(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(frames[0].data()));
  std::vector<cv::Rect> found;
  cascade.detectMultiScale(first, found, 1.1, 3, 0, cv::Size(30, 30));
  // Four points per face: the eyes, the nose and the mouth of its box.
  std::vector<cv::Point2f> points, next;
  for (const cv::Rect& r : found) {
    const float at[4][2] = {{0.3f, 0.35f}, {0.7f, 0.35f}, {0.5f, 0.48f}, {0.5f, 0.84f}};
    for (const auto& a : at) points.emplace_back(r.x + a[0] * r.width, r.y + a[1] * r.height);
  }
  std::vector<uint8_t> status;
  std::vector<float> error;
  cv::Mat a(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(frames[0].data()));
  cv::Mat b(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(frames[1].data()));
  size_t f = 0;
  for (auto _ : state) {
    const cv::Mat& from = (f & 1) ? b : a;
    const cv::Mat& to = (f & 1) ? a : b;
    ++f;
    cv::calcOpticalFlowPyrLK(from, to, points, next, status, error);
    benchmark::DoNotOptimize(next.data());
  }
  state.counters["faces"] = static_cast<double>(found.size());
}
BENCHMARK(BM_OpenCvHaarThenLucasKanade)->Apply(facesArg);
#endif

}  // namespace
