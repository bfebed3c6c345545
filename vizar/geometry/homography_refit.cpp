/*
 * Refines a homography by least squares on a compressed transfer error, optionally after
 * discarding the worst pairs. refitHomographyTrimmed ranks the pairs by their error under the
 * given H and passes the best to fitHomographyLm, which copies them into the thread's fitData and
 * runs LeastSquaresFit::solve on eight parameters with the ninth entry fixed at 1.
 * robustTransferResiduals reads fitData on each evaluation, so it must be filled before solve and
 * keep its pairs until solve returns.
 */
#include "vizar/geometry/homography_refit.h"

#include <minpack.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "platform/crt_math.h"
#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/homography_dlt.h"

namespace vizar {
namespace {

// The pairs of the current fit. MINPACK's callback has no user pointer, so the
// residuals reach them here; one copy per thread keeps concurrent fits apart.
struct LmFitData {
  int32_t count;
  double src[kRefitMaxPairs][2];
  double dst[kRefitMaxPairs][2];
  double projected[kRefitMaxPairs][2];
};

thread_local LmFitData fitData;

constexpr int32_t kParameters = 8;

// The heap arrays of one solve when the caller passes no work buffer.
struct HeapArrays {
  double* d[9] = {};
  int* ipvt = nullptr;
  ~HeapArrays() {
    for (double* a : d) delete[] a;
    delete[] ipvt;
  }
};

}  // namespace

// Returns -1 for bad arguments or a failed allocation; 0 says that the solver ran, not that it
// converged. x is both start and result.
int32_t LeastSquaresFit::solve(double* x, LeastSquaresResiduals fcn, int32_t n, int32_t m,
                               double* meanResidual, double* work, int32_t* iwork) {
  if (!x || !fcn || !meanResidual || n < 0 || m < 0) return -1;
  const uint64_t um = static_cast<uint64_t>(m), un = static_cast<uint64_t>(n);
  // Same order as the named pointers below. A caller's work must hold 3m + mn + 5n doubles: for m
  // = 40 and n = 8, 120 + 320 + 40 = 480.
  const uint64_t lengths[9] = {um, um, um, um * un, un, un, un, un, un};
  double* arrays[9];
  HeapArrays heap;
  if (work) {
    double* next = work;
    for (int i = 0; i < 9; ++i) {
      arrays[i] = next;
      next += lengths[i];
    }
  } else {
    for (int i = 0; i < 9; ++i) {
      // This code must not throw: a failed allocation is a failed fit.
      heap.d[i] = new (std::nothrow) double[lengths[i] ? lengths[i] : 1];
      if (!heap.d[i]) return -1;
      arrays[i] = heap.d[i];
    }
  }
  int* ipvt = iwork;
  if (!ipvt) {
    heap.ipvt = new (std::nothrow) int[un ? un : 1];
    if (!heap.ipvt) return -1;
    ipvt = heap.ipvt;
  }
  double* fvec = arrays[0];
  double* wa4 = arrays[1];
  double* finalResiduals = arrays[2];
  double* fjac = arrays[3];
  double* qtf = arrays[4];
  double* wa1 = arrays[5];
  double* wa2 = arrays[6];
  double* wa3 = arrays[7];
  double* diag = arrays[8];

  int mm = m, nn = n;
  // epsfcn = 1e-8 makes lmdif's finite-difference steps about 1e-4 of each parameter, its square
  // root.
  double ftol = 1e-5, xtol = 1e-7, gtol = 0.0, epsfcn = 1e-8, factor = 100.0;
  int maxfev = 1000 * n, mode = 1, nprint = 0, info = 0, nfev = 0, ldfjac = m;
  lmdif_(fcn, &mm, &nn, x, fvec, &ftol, &xtol, &gtol, &maxfev, &epsfcn, diag, &mode, &factor,
         &nprint, &info, &nfev, fjac, &ldfjac, ipvt, qtf, wa1, wa2, wa3, wa4);

  int iflag = 1;
  fcn(&mm, &nn, x, finalResiduals, &iflag);
  // The residuals carry signs, so 2 and -2 average to 0; m = 0 gives NaN.
  double sum = 0.0;
  for (int32_t j = 0; j < m; ++j) sum += finalResiduals[j];
  *meanResidual = sum / static_cast<double>(m);
  return 0;
}

void robustTransferResiduals(int* m, int* /*n*/, double* x, double* fvec, int* /*iflag*/) {
  LmFitData& data = fitData;
  const double H[9] = {x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], 1.0};
  applyHomographyDouble(&data.src[0][0], data.count, H, &data.projected[0][0]);
  // Only the residuals of the fit's pairs exist; any further ones are zero.
  const int32_t available = 2 * data.count;
  for (int32_t j = 0; j < *m; ++j) {
    if (j >= available) {
      fvec[j] = 0.0;
      continue;
    }
    const double d = data.projected[j / 2][j % 2] - data.dst[j / 2][j % 2];
    const double s = (d < 0.0 || std::isnan(d)) ? -1.0 : 1.0;
    // Equal to log(1 + 4 d^2) with the sign of d: zero at d = 0 and slow to grow for large errors.
    // From d = 1 to d = 10 it goes from log 5 to log 401, only 3.7 times as much.
    fvec[j] = s * platform::crtLog(4.0 * (d * d + 0.25), 0);
  }
}

float fitHomographyLm(const Point2f* src, const Point2f* dst, int32_t k, const Homography* H,
                      Homography* Hout) {
  const int32_t c = std::clamp(k, 0, kRefitMaxPairs);
  if (!H || !Hout || (c > 0 && (!src || !dst))) return std::numeric_limits<float>::quiet_NaN();
  double x[kParameters];
  for (int j = 0; j < kParameters; ++j)
    x[j] = static_cast<double>(H->h[j]) / static_cast<double>(H->h[8]);

  LmFitData& data = fitData;
  data.count = c;
  for (int32_t i = 0; i < c; ++i) {
    data.src[i][0] = src[i].x;
    data.src[i][1] = src[i].y;
    data.dst[i][0] = dst[i].x;
    data.dst[i][1] = dst[i].y;
  }

  double work[leastSquaresWorkDoubles(2 * kRefitMaxPairs, kParameters)];
  int32_t iwork[kParameters];
  double meanResidual = 0.0;
  LeastSquaresFit fit;
  // Below four pairs the 2c residuals are fewer than the eight unknowns; lmdif refuses that and
  // leaves x at the start, so Hout becomes H scaled to a last entry of 1.
  fit.solve(x, robustTransferResiduals, kParameters, 2 * c, &meanResidual, work, iwork);

  for (int j = 0; j < kParameters; ++j) Hout->h[j] = static_cast<float>(x[j]);
  Hout->h[8] = 1.0f;
  return static_cast<float>(meanResidual);
}

void refitHomographyTrimmed(const Point2f* src, const Point2f* dst, int32_t n, const Homography* H,
                            const float* ratio, Homography* Hout) {
  const int32_t m = std::clamp(n, 0, kRefitMaxPairs);
  if (!H || !ratio || !Hout || (m > 0 && (!src || !dst))) return;
  IndexedValue errors[kRefitMaxPairs] = {};
  for (int32_t i = 0; i < m; ++i) {
    Point2f p;
    applyHomography(&src[i], 1, H, &p);
    const float dx = p.x - dst[i].x, dy = p.y - dst[i].y;
    errors[i] = {i, dx * dx + dy * dy};
  }
  // NaN errors go last: the comparator alone is no strict weak order over
  // them, and the sort must stay inside the array.
  IndexedValue* finite =
      std::partition(errors, errors + m, [](const IndexedValue& e) { return !std::isnan(e.value); });
  std::sort(errors, finite, [](const IndexedValue& a, const IndexedValue& b) {
    return compareValueAscending(&a, &b);
  });

  float r = *ratio;
  // Clamped before the conversion, since casting NaN or an out-of-range float to an integer is
  // undefined. m = 10 and a ratio of 0.75 give 7.5, cut to 7 pairs.
  r = std::isnan(r) ? 0.0f : std::clamp(r, 0.0f, 1.0f);
  const int32_t k = std::min(static_cast<int32_t>(static_cast<float>(m) * r), m);
  Point2f selSrc[kRefitMaxPairs], selDst[kRefitMaxPairs];
  for (int32_t i = 0; i < k; ++i) {
    // NaN errors sit at the end, so such pairs are chosen only when k exceeds the number of
    // ordinary ones.
    selSrc[i] = src[errors[i].index];
    selDst[i] = dst[errors[i].index];
  }
  fitHomographyLm(selSrc, selDst, k, H, Hout);
}

}  // namespace vizar
