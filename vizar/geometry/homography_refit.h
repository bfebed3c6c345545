// Trimmed least-squares refit of a homography: keep the best-fitting pairs and
// refit the eight free entries by Levenberg-Marquardt (MINPACK's lmdif) on a
// robust residual s ln(1 + 4 d^2) per coordinate.
#pragma once

#include <cstdint>

#include "vizar/geometry/geometry_types.h"

namespace vizar {

// The residual callback of MINPACK: m residuals fvec of the n parameters x.
using LeastSquaresResiduals = void (*)(int* m, int* n, double* x, double* fvec, int* iflag);

// The most pairs one fit reads.
inline constexpr int32_t kRefitMaxPairs = 64;

// Doubles of the work buffer of LeastSquaresFit::solve for m residuals and n
// parameters: fvec, wa4, a second residual vector (m each), fjac (m n), qtf,
// wa1, wa2, wa3 and diag (n each).
inline constexpr uint64_t leastSquaresWorkDoubles(uint64_t m, uint64_t n) {
  return 3 * m + m * n + 5 * n;
}

// One call of lmdif.
class LeastSquaresFit {
 public:
  LeastSquaresFit() = default;
  virtual ~LeastSquaresFit() = default;

  // Fits the n parameters x (in and out) to the m residuals of fcn, then
  // evaluates fcn once more: meanResidual = the mean of those m signed values
  // (NaN for m = 0). work holds leastSquaresWorkDoubles(m, n) doubles and iwork
  // n ints, or either is null (then taken from the heap for the call).
  // Returns 0; -1, x untouched, for negative sizes or a failed allocation.
  int32_t solve(double* x, LeastSquaresResiduals fcn, int32_t n, int32_t m,
                double* meanResidual, double* work, int32_t* iwork);
};

// Maps the fit's source points by the parameters x (h8 = 1) and writes the
// robust residual of each coordinate. The pairs are the current thread's
// fit data, set by fitHomographyLm.
void robustTransferResiduals(int* m, int* n, double* x, double* fvec, int* iflag);

// Refits H on the first min(k, 64) pairs; Hout gets the eight parameters and
// Hout[8] = 1. Fewer than 4 pairs leave H scaled to h8 = 1. Returns the mean
// robust residual (NaN, nothing written, for a missing H or Hout). Each
// thread has its own fit data, so fits on different threads do not race.
float fitHomographyLm(const Point2f* src, const Point2f* dst, int32_t k, const Homography* H,
                      Homography* Hout);

// Sorts the first min(n, 64) pairs by their squared transfer error under H
// (NaN errors last) and refits the best (int)(m * ratio) of them. ratio is
// clamped to [0, 1], NaN counting as 0; a negative n counts as 0.
void refitHomographyTrimmed(const Point2f* src, const Point2f* dst, int32_t n, const Homography* H,
                            const float* ratio, Homography* Hout);

}  // namespace vizar
