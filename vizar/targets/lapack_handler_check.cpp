// A host that links libvizar ahead of the system LAPACK: a bad LAPACK
// argument must reach libvizar's silent error handler, not the system's,
// which prints and ends the process. Prints a line CTest looks for.
#include <cstdio>

#include "vizar/vizar.h"

extern "C" void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a,
                        const int* lda, float* s, float* u, const int* ldu, float* vt,
                        const int* ldvt, float* work, const int* lwork, int* info, size_t, size_t);

int main() {
  // Any export keeps libvizar among the libraries the loader searches first.
  if (vizarTerm() != VIZAR_ERROR_NOT_INITIALIZED) return 1;
  const int m = 2, n = 2, lda = 0, ldu = 2, ldvt = 2, lwork = 64;
  float a[4] = {1, 2, 3, 4}, s[2], u[4], vt[4], work[64];
  int info = 0;
  sgesvd_("A", "A", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, &info, 1, 1);
  std::printf("sgesvd_ returned INFO = %d and the process runs on\n", info);
  return info == -6 ? 0 : 1;
}
