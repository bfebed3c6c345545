// Scoring 10 faces against 10 users of 16 samples (1024-byte features) and
// the one-to-one assignment, beside OpenCV's brute-force Hamming matcher on
// the same features as binary descriptors (k = 1); and one identification
// round of 10 rendered faces against 10 registered users.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mien/face_identification.h"
#include "mien/feature_scoring.h"
#include "mien/model_chunks.h"
#include "mien/testing/face_scene.h"
#include "platform/crt_random.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using namespace mien;

constexpr int32_t kFaces = 10;
constexpr int32_t kUsers = 10;

// The fixed seed gives both matching benchmarks the same bytes. The samples are reset before they
// are filled, and useCount 0 then marks them as filled, where an empty sample has -1.
struct Features {
  Features() : queries(kFaces * kFeatureBytes), samples(kUsers * kSamplesPerUser) {
    platform::crtSrand(5);
    for (uint8_t& b : queries) b = static_cast<uint8_t>(platform::crtRand());
    resetSamples(kUsers * kSamplesPerUser, samples.data());
    for (UserSample& s : samples) {
      for (uint8_t& b : s.feature) b = static_cast<uint8_t>(platform::crtRand());
      s.useCount = 0;
    }
  }
  std::vector<uint8_t> queries;
  std::vector<UserSample> samples;
};

// Data, scratch and result buffers are set up outside the timed loop, so only scoring and
// assignment are measured.
void BM_ScoreAndAssign(benchmark::State& state) {
  const Features f;
  std::vector<ScoreEntry> scores(kFaces * kUsers);
  std::vector<uint8_t> scratch(static_cast<size_t>(assignmentScratchSize(kFaces, 1, kUsers)));
  AssignmentEntry assignment[kFaces];
  for (auto _ : state) {
    scoreFeatures(f.queries.data(), f.samples.data(), kFaces, kUsers, kSamplesPerUser,
                  modelChunk(kFeatureChunk), scores.data());
    assignUsers(scores.data(), kFaces, kUsers, scratch.data(), assignment);
    benchmark::DoNotOptimize(assignment);
  }
  // One iteration makes 10 * 10 * 16 = 1600 comparisons. The flag multiplies this by the
  // iterations and divides by the time, giving comparisons per second in the same unit as the
  // OpenCV run.
  state.counters["matches"] = benchmark::Counter(kFaces * kUsers * kSamplesPerUser,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScoreAndAssign);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvBruteForceHamming(benchmark::State& state) {
  const Features f;
  // Wraps the query bytes without copying. The Mat constructor wants a mutable pointer, hence the
  // cast; the matcher only reads them.
  cv::Mat query(kFaces, kFeatureBytes, CV_8UC1, const_cast<uint8_t*>(f.queries.data()));
  cv::Mat train(kUsers * kSamplesPerUser, kFeatureBytes, CV_8UC1);
  for (int32_t i = 0; i < kUsers * kSamplesPerUser; ++i) {
    // The features sit inside larger sample records, so they are copied into contiguous rows
    // before the timing starts.
    std::memcpy(train.ptr(i), f.samples[static_cast<size_t>(i)].feature, kFeatureBytes);
  }
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> matches;
  for (auto _ : state) {
    matcher.knnMatch(query, train, matches, 1);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = benchmark::Counter(kFaces * kUsers * kSamplesPerUser,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenCvBruteForceHamming);
#endif

void BM_IdentificationRound(benchmark::State& state) {
  mien_testing::FaceFrame frame(640, 480, 640);
  mien_testing::ModuleSet set(frame, kFaces, mien_testing::defaultConfig());
  std::vector<platform::RenderedFace> faces;
  for (int32_t k = 0; k < kFaces; ++k) {
    // Two rows of five faces, 128 pixels apart: k = 7 lands at x = 64 + 128 * 2 = 320, y = 120 +
    // 240 = 360. The largest code, 0x1357 * 10 = 0xC166, still fits 16 bits, so the ten codes
    // differ.
    faces.push_back(mien_testing::faceAt(64.0f + 128.0f * (k % 5), 120.0f + 240.0f * (k / 5),
                                         static_cast<uint16_t>(0x1357 * (k + 1))));
    frame.draw(faces.back());
  }
  for (int32_t k = 0; k < kFaces; ++k) {
    mien_testing::trackFace(&set, frame, faces[static_cast<size_t>(k)], k, k + 1);
    // One flipped bit keeps the registered user close to the face without being identical to it.
    std::vector<uint8_t> area = mien_testing::userAreaOfCode(
        platform::flipCodeBits(faces[static_cast<size_t>(k)].code, 1), kSamplesPerUser);
    registerUser(&set.identification, k + 1, area.data(), kUserAreaBytes);
  }
  // Kept to restore the identities before each round. Without that the faces would soon be bound
  // and then scored in only one round out of 15.
  std::vector<FaceTrack> start = set.tracks;
  CallbackSlots callbacks{};
  int32_t frameNumber = 0;
  for (auto _ : state) {
    // Every face pending again: each round scores all ten.
    for (int32_t k = 0; k < kFaces; ++k) set.tracks[static_cast<size_t>(k)].identity = start[static_cast<size_t>(k)].identity;
    identifyFaces(&set.identification, frame.pixels.data(), callbacks, set.tracks.data(), frameNumber++, 15);
    benchmark::DoNotOptimize(set.tracks.data());
  }
}
BENCHMARK(BM_IdentificationRound);

}  // namespace
