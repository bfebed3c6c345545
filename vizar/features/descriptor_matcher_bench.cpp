/*
 * Times the gated descriptor matcher with AVX2 allowed and disallowed, the Hamming gate by itself
 * and, when OpenCV is built in, its brute-force matcher. The runs share one lazily built input and
 * report throughput as code pairs, 128 x 8192 = 1048576 an iteration. The AVX2 switch outlives a
 * run, so the functions that change it set it first and turn it back on at the end.
 */
#include "vizar/features/descriptor_matcher.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/cpu_features.h"
#include "testing/random_features.h"
#include "vizar/features/hamming_distance.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace vizar {
namespace {

using testing_support::RandomFeatureSet;

constexpr int32_t kModelCodes = 128;
constexpr int32_t kFrameCodes = 8192;

// Model features, and frame features of which a tenth lie near a model one,
// as in recognition: most pairs fail the gate.
struct MatchInput {
  RandomFeatureSet model;
  RandomFeatureSet frame;
  // The comma expression seeds the generator before the model draws from it. The frame reads the
  // finished model, so model must stay declared first.
  MatchInput() : model((platform::crtSrand(7), kModelCodes)), frame(kFrameCodes, &model, 0.1f, 0.2f) {}
};

const MatchInput& input() {
  static const MatchInput in;
  return in;
}

void BM_MatchDescriptorsGated(benchmark::State& state, bool avx2) {
  const MatchInput& in = input();
  platform::cpuSetAvx2Allowed(avx2);
  MatchParams params;
  params.init();
  params.k = 3;
  params.maxDistance = 0.003f;
  params.maxHamming = 64;
  for (auto _ : state) {
    matchDescriptorsGated(params, in.model.records.data(), in.model.codes.data(), kModelCodes,
                          in.frame.records.data(), in.frame.codes.data(), kFrameCodes);
    benchmark::DoNotOptimize(params.matchCount);
  }
  // Taken from the last iteration and before release(). Comparing it between the two variants
  // shows whether they accepted the same number of pairs.
  state.counters["matches"] = params.matchCount;
  state.SetItemsProcessed(state.iterations() * kModelCodes * kFrameCodes);
  params.release();
  platform::cpuSetAvx2Allowed(true);
}
BENCHMARK_CAPTURE(BM_MatchDescriptorsGated, avx2, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MatchDescriptorsGated, baseline, false)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
cv::Mat codeMatrix(const RandomFeatureSet& set) {
  cv::Mat m(set.size(), 32, CV_8U);
  // One copy fills the matrix because a newly allocated Mat has no row padding: 8 words of 4 bytes
  // make each 32-byte row.
  std::memcpy(m.data, set.words.data(), set.words.size() * sizeof(uint32_t));
  return m;
}

void BM_OpenCvBfMatcherHammingKnn(benchmark::State& state) {
  cv::setNumThreads(1);
  const MatchInput& in = input();
  const cv::Mat query = codeMatrix(in.model), train = codeMatrix(in.frame);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> matches;
  for (auto _ : state) {
    // Asks for 3 neighbours like params.k above, but ranks by Hamming distance alone, without a
    // gate or float distances.
    matcher.knnMatch(query, train, matches, 3);
    benchmark::DoNotOptimize(matches.data());
  }
  state.SetItemsProcessed(state.iterations() * kModelCodes * kFrameCodes);
}
BENCHMARK(BM_OpenCvBfMatcherHammingKnn)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace vizar

namespace vizar {
namespace {

// The gate alone: every model code against every frame code, 64 at a time.
void BM_HammingGate(benchmark::State& state, bool avx2) {
  const MatchInput& in = input();
  platform::cpuSetAvx2Allowed(avx2);
  uint64_t passed = 0;
  for (auto _ : state) {
    for (int32_t q = 0; q < kModelCodes; ++q) {
      // Blocks of 64 fit the 64-bit result mask. kFrameCodes must stay a multiple of 64, here 128
      // blocks, or the last block would run past the codes.
      for (int32_t base = 0; base < kFrameCodes; base += 64) {
        passed += __builtin_popcountll(codesWithin(in.model.codes[static_cast<size_t>(q)],
                                                   in.frame.codes.data() + base, 64, 64));
      }
    }
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(state.iterations() * kModelCodes * kFrameCodes);
  platform::cpuSetAvx2Allowed(true);
}
BENCHMARK_CAPTURE(BM_HammingGate, avx2, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HammingGate, baseline, false)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vizar
