// Loading a target model from memory (K 100, F 30, S 10, a 320 x 240 image,
// 174 tracking positions) beside a plain copy of the same bytes, and the
// pyramid step beside OpenCV's area resize to the same level sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "testing/memory_stream.h"
#include "vizar/targets/model_pyramid.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/testing/test_target_model.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vizar {
namespace {

// The static local is built on the first call and returned by reference afterwards. Each benchmark
// calls this before its timing loop, so writing the test model is not measured.
const std::vector<uint8_t>& benchModelFile() {
  static const std::vector<uint8_t> file = [] {
    testing_support::TestModelOptions o;
    o.keypoints = 100;
    o.ferns = 30;
    o.tests = 10;
    o.width = 320;
    o.height = 240;
    o.positions = 174;
    o.gridLevels = 3;
    o.patchRadius = 15;
    o.detWidth = 320;
    o.detHeight = 240;
    o.maxEntries = 6;
    return testing_support::writeTestModel(o);
  }();
  return file;
}

// Called after the loop with the bytes one iteration handles, which lets the reported rates be
// compared.
void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

struct MemoryRead {
  const uint8_t* data;
  size_t size;
  size_t position;
  static uint64_t read(void* user, void* buffer, uint64_t bytes) {
    auto* s = static_cast<MemoryRead*>(user);
    // position never passes size, so the subtraction cannot wrap. With 10 bytes left, a request
    // for 16 copies and returns 10, and the next returns 0.
    const uint64_t n = bytes < s->size - s->position ? bytes : s->size - s->position;
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return n;
  }
};

void BM_TargetModelLoad(benchmark::State& state) {
  const std::vector<uint8_t>& file = benchModelFile();
  for (auto _ : state) {
    // A new source starts at offset 0 in every iteration. The reader keeps a pointer to it, so it
    // must outlive the load.
    MemoryRead source{file.data(), file.size(), 0};
    StreamReader reader{0, {&source, &MemoryRead::read}};
    // Declared inside the loop, so the model's destruction is timed along with its load.
    TargetModel model;
    if (!model.load(&reader)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(model.pyramid);
  }
  setBytes(state, file.size());
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_TargetModelLoad);

void BM_MemcpyModelBytes(benchmark::State& state) {
  const std::vector<uint8_t>& file = benchModelFile();
  std::vector<uint8_t> copy(file.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), file.data(), file.size());
    // Makes the compiler treat the copied bytes as used, so the memcpy is not optimised away.
    benchmark::ClobberMemory();
  }
  setBytes(state, file.size());
}
BENCHMARK(BM_MemcpyModelBytes);

void BM_ModelPyramidBuild(benchmark::State& state) {
  const std::vector<uint8_t> image(320 * 240, 77);
  for (auto _ : state) {
    // A new pyramid per iteration keeps its set-up and destruction in the measurement. Four levels
    // put the smallest at levels[3].
    ModelPyramid pyramid;
    if (!pyramid.build(image.data(), 320, 240, 4)) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(pyramid.levels[3]->data);
  }
  setBytes(state, image.size());
}
BENCHMARK(BM_ModelPyramidBuild);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvResizeAreaLevels(benchmark::State& state) {
  // One thread, so that OpenCV's own parallelism does not distort the comparison.
  cv::setNumThreads(1);
  std::vector<uint8_t> image(320 * 240, 77);
  // Wraps the vector's pixels without copying, so image must outlive level0.
  cv::Mat level0(240, 320, CV_8UC1, image.data());
  for (auto _ : state) {
    // Empty matrices in each iteration make resize allocate its outputs every time. The sizes are
    // 160 x 120, 80 x 60 and 40 x 30.
    cv::Mat levels[4];
    levels[0] = level0;
    for (int k = 1; k < 4; ++k)
      cv::resize(levels[k - 1], levels[k], cv::Size(320 >> k, 240 >> k), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(levels[3].data);
  }
  setBytes(state, image.size());
}
BENCHMARK(BM_OpenCvResizeAreaLevels);
#endif

}  // namespace
}  // namespace vizar
