/*
 * Times a 3 x 3 inversion and a reshape between 64 x 64 and 32 x 100. The constructor already
 * gives 64 row pointers and room for over 4096 floats, so the 3200-float shape and the way back
 * fit without growth.
 */
#include "vizar/core/row_matrix.h"

#include <benchmark/benchmark.h>

namespace vizar {
namespace {

// A work matrix reshaped every frame must settle without allocating.
void BM_RowMatrixSteadyResize(benchmark::State& state) {
  RowMatrix m(64, 64);
  for (auto _ : state) {
    m.resize(32, 100);
    m.resize(64, 64);
    benchmark::DoNotOptimize(m.rowPtrs);
  }
}
BENCHMARK(BM_RowMatrixSteadyResize);

void BM_Invert3x3(benchmark::State& state) {
  RowMatrix src(3, 3), dst(3, 3);
  const float values[9] = {1, 2, 3, 0, 1, 4, 5, 6, 0};
  for (int i = 0; i < 9; ++i) src.block()[i] = values[i];
  for (auto _ : state) {
    benchmark::DoNotOptimize(RowMatrix::invert3x3(&dst, &src));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Invert3x3);

}  // namespace
}  // namespace vizar
