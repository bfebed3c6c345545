// The DLT's 8 x 9 and 9 x 9 SVDs run thousands of times per detector frame.
// Times computeSvd (JOBU = JOBVT = "A"), the cheaper job choices of sgesvd for
// the same input, our own Golub-Reinsch SVD and, when installed, Eigen's
// JacobiSVD, all on the same matrices in the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crt_random.h"
#include "vizar/geometry/lapack_drivers.h"
#include "vizar/geometry/singular_value_decomposition.h"

#ifdef VL_HAVE_EIGEN
#include <Eigen/SVD>
#endif

namespace {

using vizar::LapackInt;

// Fills a column-order m x n matrix with values from -1 to 1: a remainder of 0 gives -1 and one of
// 2000 gives 1. Seeding on each call hands every benchmark of the same shape the same matrix.
std::vector<float> randomColumnMatrix(int m, int n) {
  platform::crtSrand(5);
  std::vector<float> a(m * n);
  for (float& x : a) x = static_cast<float>(platform::crtRand() % 2001) * 0.001f - 1.0f;
  return a;
}

void BM_ComputeSvd(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1);
  const std::vector<float> input = randomColumnMatrix(m, n);
  // Nine singular values are enough for both registered shapes, since min(8, 9) is 8 and min(9, 9)
  // is 9. Passing work keeps the driver's own allocation out of the timing.
  std::vector<float> a(input.size()), u(m * m), vt(n * n), s(9), work(vizar::svdWorkSize(m, n));
  for (auto _ : state) {
    // The decomposition destroys a, so each pass restores it; this copy is part of the measured
    // time.
    a = input;
    benchmark::DoNotOptimize(vizar::computeSvd(a.data(), m, n, u.data(), vt.data(), s.data(),
                                               work.data()));
  }
}
BENCHMARK(BM_ComputeSvd)->Args({8, 9})->Args({9, 9});

// sgesvd with the given JOBU / JOBVT (0: "A", 1: "S", 2: "N" for JOBU; the DLT
// needs only the last row of VT).
void BM_SgesvdJobs(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1);
  static const char* kJobs[3] = {"A", "S", "N"};
  const char* jobu = kJobs[state.range(2)];
  const char* jobvt = kJobs[state.range(3)];
  const std::vector<float> input = randomColumnMatrix(m, n);
  std::vector<float> a(input.size()), u(m * m), vt(n * n), s(9);
  // A work length of -1 makes sgesvd_ a size query: it stores its preferred length in query and
  // factorises nothing. The timed calls then use that length, whereas computeSvd passes the
  // minimum from svdWorkSize.
  LapackInt lwork = -1, info = 0;
  float query = 0.0f;
  const LapackInt lm = m, ln = n;
  a = input;
  sgesvd_(jobu, jobvt, &lm, &ln, a.data(), &lm, s.data(), u.data(), &lm, vt.data(), &ln, &query,
          &lwork, &info, 1, 1);
  lwork = static_cast<LapackInt>(query);
  std::vector<float> work(lwork);
  for (auto _ : state) {
    a = input;
    sgesvd_(jobu, jobvt, &lm, &ln, a.data(), &lm, s.data(), u.data(), &lm, vt.data(), &ln,
            work.data(), &lwork, &info, 1, 1);
    benchmark::DoNotOptimize(info);
  }
  state.SetLabel(std::string("JOBU=") + jobu + " JOBVT=" + jobvt);
}
// The last two arguments index kJobs for JOBU and JOBVT. "S" for JOBVT runs only on the square
// shape: for 8 x 9 it would return min(m, n) = 8 rows of VT and leave out the ninth.
BENCHMARK(BM_SgesvdJobs)
    ->Args({8, 9, 0, 0})
    ->Args({8, 9, 2, 0})
    ->Args({9, 9, 0, 0})
    ->Args({9, 9, 2, 0})
    ->Args({9, 9, 2, 1});

void BM_OwnSvd(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1);
  const std::vector<float> input = randomColumnMatrix(m, n);
  vizar::RowMatrix A(m, n), U, V;
  vizar::FloatVector w;
  // Converts the column-order input to the row matrix before the timed loop, so that only the
  // decomposition is measured.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) A.at(i, j) = input[j * m + i];
  for (auto _ : state) benchmark::DoNotOptimize(vizar::singularValueDecomposition(&A, &U, &w, &V));
}
BENCHMARK(BM_OwnSvd)->Args({8, 9})->Args({9, 9});

#ifdef VL_HAVE_EIGEN
// The solver object is built inside the loop, so with run-time dimensions the time includes the
// storage it allocates. Full U and V match the "A", "A" jobs of computeSvd.
void BM_EigenJacobiSvd(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1);
  const std::vector<float> input = randomColumnMatrix(m, n);
  Eigen::MatrixXf A(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) A(i, j) = input[j * m + i];
  for (auto _ : state) {
    Eigen::JacobiSVD<Eigen::MatrixXf> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    benchmark::DoNotOptimize(svd.singularValues().data());
  }
}
BENCHMARK(BM_EigenJacobiSvd)->Args({8, 9})->Args({9, 9});

// The same 9 x 9 input as the dynamic version, but with dimensions known at compile time, so Eigen
// keeps the matrices inside the objects instead of on the heap.
void BM_EigenJacobiSvdFixed(benchmark::State& state) {
  const std::vector<float> input = randomColumnMatrix(9, 9);
  Eigen::Matrix<float, 9, 9> A;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) A(i, j) = input[j * 9 + i];
  for (auto _ : state) {
    Eigen::JacobiSVD<Eigen::Matrix<float, 9, 9>> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    benchmark::DoNotOptimize(svd.singularValues().data());
  }
}
BENCHMARK(BM_EigenJacobiSvdFixed);
#endif

}  // namespace
