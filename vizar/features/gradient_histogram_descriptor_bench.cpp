// Gradient-histogram descriptors per second at the points of a camera-sized
// frame, and the one-off cost of building an object's tables.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "testing/synthetic_image.h"
#include "vizar/features/gradient_histogram_descriptor.h"

namespace vizar {
namespace {

constexpr int kW = 640, kH = 480;

void BM_GradientHistogramDescribe(benchmark::State& state) {
  testing_support::Pixels frame = testing_support::makeTexturedPicture(kW, kH, 1);
  Image img;
  img.wrap(frame.data(), kW, kH, 1);
  // Built once, before the timed loop, so the cost of filling the tables stays out of the
  // per-descriptor figure.
  auto d = std::make_unique<GradientHistogramDescriptor>();
  std::vector<std::pair<int, int>> points;
  // The margin of 16 keeps each point within what describe accepts at sigma 1.6 (10 < x <= 628, 10
  // < y <= 468); its return value is not checked in the loop. The steps give 20 rows of 21 points,
  // 420 in all.
  for (int y = 16; y < kH - 16; y += 23) {
    for (int x = 16; x < kW - 16; x += 29) points.emplace_back(x, y);
  }
  float out[32];
  for (auto _ : state) {
    for (auto [x, y] : points) {
      d->describe(img, x, y, out, 0);
      benchmark::DoNotOptimize(out[0]);
    }
  }
  // An item is one point, so the reported rate is descriptors per second, not frames.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(points.size()));
}
BENCHMARK(BM_GradientHistogramDescribe)->Unit(benchmark::kMicrosecond);

void BM_GradientHistogramConstruct(benchmark::State& state) {
  for (auto _ : state) {
    auto d = std::make_unique<GradientHistogramDescriptor>();
    benchmark::DoNotOptimize(d->angleTable[12345]);
  }
}
BENCHMARK(BM_GradientHistogramConstruct)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vizar
