// Our own prototypes of the few single-precision LAPACK routines the geometry
// code calls, for the gfortran ABI of Debian's reference build: every scalar is
// passed by reference and every character argument is followed by a hidden
// length argument at the end of the list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vizar {

// Integer width of the linked LAPACK build (Debian's reference LAPACK is LP64).
using LapackInt = int32_t;

}  // namespace vizar

extern "C" {

void sgesvd_(const char* jobu, const char* jobvt, const vizar::LapackInt* m,
             const vizar::LapackInt* n, float* a, const vizar::LapackInt* lda, float* s, float* u,
             const vizar::LapackInt* ldu, float* vt, const vizar::LapackInt* ldvt, float* work,
             const vizar::LapackInt* lwork, vizar::LapackInt* info, size_t jobuLength,
             size_t jobvtLength);

void ssytrf_(const char* uplo, const vizar::LapackInt* n, float* a, const vizar::LapackInt* lda,
             vizar::LapackInt* ipiv, float* work, const vizar::LapackInt* lwork,
             vizar::LapackInt* info, size_t uploLength);

void ssytrs_(const char* uplo, const vizar::LapackInt* n, const vizar::LapackInt* nrhs,
             const float* a, const vizar::LapackInt* lda, const vizar::LapackInt* ipiv, float* b,
             const vizar::LapackInt* ldb, vizar::LapackInt* info, size_t uploLength);

void ssyev_(const char* jobz, const char* uplo, const vizar::LapackInt* n, float* a,
            const vizar::LapackInt* lda, float* w, float* work, const vizar::LapackInt* lwork,
            vizar::LapackInt* info, size_t jobzLength, size_t uploLength);

// LAPACK's argument-error handler. Ours (lapack_drivers.cpp) returns silently,
// so an illegal argument only shows as a negative INFO.
void xerbla_(const char* routineName, const vizar::LapackInt* info, size_t routineNameLength);

}  // extern "C"
