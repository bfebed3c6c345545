#include "vizar/geometry/lapack_drivers.h"

#include <cstdint>
#include <cstring>

#include "vizar/core/finite_values.h"
#include "vizar/geometry/scoped_array.h"

// Debian's xerbla_ prints and ends the process (with status 0). The library
// treats a negative INFO as a failed call, so the handler must return quietly.
// It sits in this file so that it is linked wherever a driver is.
extern "C" __attribute__((visibility("default"))) void xerbla_(const char*,
                                                               const vizar::LapackInt*, size_t) {}

namespace vizar {

LapackInt svdWorkSize(LapackInt m, LapackInt n) {
  if (m < 1 || n < 1) return -1;
  const int64_t big = m > n ? m : n;
  const int64_t small = m < n ? m : n;
  const int64_t a = big + 3 * small;
  const int64_t b = 5 * small;
  const int64_t lwork = a > b ? a : b;
  if (lwork > INT32_MAX) return -1;
  return static_cast<LapackInt>(lwork);
}

namespace {

// sgesvd with JOBVT = "A" and the given JOBU ("A": u receives the m x m left
// factor; "N": u is not referenced and may be null). Every argument is checked
// before LAPACK sees it.
bool runSgesvd(const char* jobu, float* a, LapackInt m, LapackInt n, float* u, float* vt,
               float* s, float* work) {
  // Checked here as well as by LAPACK: a host program that links LAPACK before
  // us brings its own xerbla_, which may stop the process.
  const LapackInt lwork = svdWorkSize(m, n);
  const bool wantU = jobu[0] == 'A';
  if (lwork < 1 || !a || (wantU && !u) || !vt || !s) return false;
  if ((wantU && static_cast<int64_t>(m) * m > INT32_MAX) ||
      static_cast<int64_t>(n) * n > INT32_MAX || static_cast<int64_t>(m) * n > INT32_MAX)
    return false;
  // An infinity or NaN can keep sgesvd iterating forever.
  if (!allFinite(a, static_cast<uint64_t>(m) * static_cast<uint64_t>(n))) return false;
  ScopedArray<float> own(work ? 0 : static_cast<uint64_t>(lwork));
  if (!work) {
    work = own.get();
    if (!work) return false;
  }
  float unusedU = 0.0f;
  LapackInt info = 0;
  const LapackInt lda = m, ldu = wantU ? m : 1, ldvt = n;
  sgesvd_(jobu, "A", &m, &n, a, &lda, s, wantU ? u : &unusedU, &ldu, vt, &ldvt, work, &lwork,
          &info, 1, 1);
  return info == 0;
}

}  // namespace

bool computeSvd(float* a, LapackInt m, LapackInt n, float* u, float* vt, float* s, float* work) {
  return runSgesvd("A", a, m, n, u, vt, s, work);
}

bool computeSvdRightVectors(float* a, LapackInt m, LapackInt n, float* vt, float* s,
                            float* work) {
  return runSgesvd("N", a, m, n, nullptr, vt, s, work);
}

bool solveSymmetric(const RowMatrix* A, const RowMatrix* B, RowMatrix* X, RowMatrix* Acopy,
                    LapackInt* ipiv) {
  if (!A || !B || !X || !Acopy) return false;
  const uint32_t n = A->rows;
  const uint32_t nrhs = B->cols;
  // A must be square and B must have n rows, or LAPACK reads past the blocks.
  if (n < 1 || A->cols != n || B->rows != n || nrhs < 1) return false;
  const uint64_t lworkWide = static_cast<uint64_t>(n) * nrhs;
  if (lworkWide > INT32_MAX || static_cast<uint64_t>(n) * n > INT32_MAX) return false;
  if (!A->block() || !B->block()) return false;
  // The factorisation reads the lower triangle of the row-major A.
  for (uint32_t i = 0; i < n; ++i)
    if (!allFinite(A->row(i), i + 1ull)) return false;
  if (!allFinite(B->block(), static_cast<uint64_t>(n) * nrhs)) return false;

  if (!X->resize(nrhs, n) || !X->block()) return false;
  if (!Acopy->resize(n, n) || !Acopy->block()) return false;
  std::memcpy(Acopy->block(), A->block(), static_cast<size_t>(n) * n * sizeof(float));

  ScopedArray<LapackInt> ownPivots(ipiv ? 0 : n);
  if (!ipiv) {
    ipiv = ownPivots.get();
    if (!ipiv) return false;
  }

  const LapackInt ln = static_cast<LapackInt>(n);
  const LapackInt lnrhs = static_cast<LapackInt>(nrhs);
  const LapackInt lwork = static_cast<LapackInt>(lworkWide);
  LapackInt info = 0;
  ssytrf_("U", &ln, Acopy->block(), &ln, ipiv, X->block(), &lwork, &info, 1);
  if (info != 0) return false;

  // Row i of X is column i of B: the column-order layout with leading dimension n.
  if (!X->resize(nrhs, B->rows)) return false;
  for (uint32_t i = 0; i < nrhs; ++i)
    for (uint32_t j = 0; j < n; ++j) X->at(i, j) = B->at(j, i);
  ssytrs_("U", &ln, &lnrhs, Acopy->block(), &ln, ipiv, X->block(), &ln, &info, 1);
  return info == 0;
}

bool eigenSymmetric4(float a[16], float w[4]) {
  if (!a || !w) return false;
  for (int c = 0; c < 4; ++c)
    if (!allFinite(a + 4 * c, c + 1ull)) return false;  // the entries ssyev reads
  float work[136];
  const LapackInt n = 4, lda = 4, lwork = 136;
  LapackInt info = 0;
  ssyev_("V", "U", &n, a, &lda, w, work, &lwork, &info, 1, 1);
  return info == 0;
}

}  // namespace vizar
