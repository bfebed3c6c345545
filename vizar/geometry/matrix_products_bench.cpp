/*
 * Times the tiled, naive and transposed products on pseudo-random operands. Each benchmark takes
 * its dimensions from the registered arguments, allocates and fills the operands before the timed
 * loop, and passes the result pointer to DoNotOptimize so that the product is not discarded. The
 * tiled and naive runs share one list of shapes, so their timings compare directly.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "vizar/geometry/matrix_products.h"

namespace {

void fill(std::vector<float>& v) {
  for (float& x : v) x = static_cast<float>(platform::crtRand() % 1000) * 0.001f;
}

// The shapes the solvers use: (2n x 8)^T-like products and 9 x 9.
void BM_MultiplyMatrices(benchmark::State& state) {
  const int m = state.range(0), k = state.range(1), n = state.range(2);
  std::vector<float> a(m * k), b(k * n), c(m * n);
  fill(a);
  fill(b);
  for (auto _ : state) {
    vizar::multiplyMatrices(a.data(), b.data(), c.data(), m, k, n);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_MultiplyMatrices)->Args({9, 9, 9})->Args({8, 50, 8})->Args({64, 64, 64});

void BM_MultiplyMatricesNaive(benchmark::State& state) {
  const int m = state.range(0), k = state.range(1), n = state.range(2);
  std::vector<float> a(m * k), b(k * n), c(m * n);
  fill(a);
  fill(b);
  for (auto _ : state) {
    vizar::multiplyMatricesNaive(a.data(), b.data(), c.data(), m, k, n);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_MultiplyMatricesNaive)->Args({9, 9, 9})->Args({8, 50, 8})->Args({64, 64, 64});

void BM_MultiplyMatricesTransposed(benchmark::State& state) {
  const int m = state.range(0), k = state.range(1);
  std::vector<float> a(m * k), c(m * m);
  fill(a);
  for (auto _ : state) {
    // a serves as both operands, so this times a a^T: {9, 50} gives a 9 x 9 result of 50-term dot
    // products.
    vizar::multiplyMatricesTransposed(a.data(), a.data(), c.data(), m, k, m);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_MultiplyMatricesTransposed)->Args({9, 50})->Args({9, 200});

}  // namespace
