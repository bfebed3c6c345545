/*
 * Computes the eigenvalues and eigenvectors of a symmetric matrix by Jacobi sweeps, each rotation
 * zeroing one entry above the diagonal. The iteration reads the diagonal and the upper triangle of
 * A and destroys the latter. Eigenvalues end up in d, unsorted, with their eigenvectors in the
 * matching columns of V.
 */
#include "vizar/geometry/jacobi_eigen.h"

#include <cmath>
#include <cstring>

namespace vizar {

namespace {

constexpr int kMaxSweeps = 49;

// Equals x = c g - s h and y = s g + c h, because 1 - s tau = c; this form adds a small correction
// to the old value.
inline void rotatePair(float& x, float& y, float s, float tau) {
  const float g = x;
  const float h = y;
  x = g - s * (h + g * tau);
  y = h + s * (g - h * tau);
}

}  // namespace

bool extractDiagonal(const RowMatrix* A, FloatVector* v) {
  if (!A || !v || A->rows == 0 || A->rows != A->cols) return false;
  if (!v->resize(A->rows)) return false;
  for (uint32_t i = 0; i < A->rows; ++i) (*v)[i] = A->at(i, i);
  return true;
}

bool jacobiEigen(RowMatrix* A, FloatVector* d, RowMatrix* V, FloatVector* b, FloatVector* z) {
  if (!A || A->rows != A->cols) return false;
  int32_t rotations = 0;
  return jacobiEigenWithCount(A, d, V, &rotations, b, z);
}

bool jacobiEigenWithCount(RowMatrix* A, FloatVector* d, RowMatrix* V, int32_t* rotations,
                          FloatVector* b, FloatVector* z) {
  if (!A || !d || !V || !rotations || A->rows != A->cols) return false;
  const uint32_t n = A->rows;
  if (!d->resize(n) || !V->resize(n, n)) return false;
  if (n > 0) {
    std::memset(V->block(), 0, static_cast<size_t>(n) * n * sizeof(float));
    for (uint32_t i = 0; i < n; ++i) V->at(i, i) = 1.0f;
  }
  FloatVector ownB, ownZ;
  if (!b) b = &ownB;
  if (!z) z = &ownZ;
  if (!b->resize(n) || !z->resize(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const float a = A->at(i, i);
    (*b)[i] = a;
    (*d)[i] = a;
    (*z)[i] = 0.0f;
  }
  *rotations = 0;
  if (n < 2) return true;

  const float nn = static_cast<float>(n) * static_cast<float>(n);
  for (int sweep = 1; sweep <= kMaxSweeps; ++sweep) {
    float sum = 0.0f;
    for (uint32_t p = 0; p + 1 < n; ++p)
      for (uint32_t q = p + 1; q < n; ++q) sum += std::fabs(A->at(p, q));
    if (sum == 0.0f) return true;
    // The first three sweeps rotate only larger entries: n = 3 and sum = 9 give 0.2.
    const float threshold = sweep < 4 ? 0.2f * sum / nn : 0.0f;

    for (uint32_t p = 0; p + 1 < n; ++p) {
      for (uint32_t q = p + 1; q < n; ++q) {
        float& apq = A->at(p, q);
        const float g = 100.0f * std::fabs(apq);
        const float dp = std::fabs((*d)[p]);
        const float dq = std::fabs((*d)[q]);
        // After four sweeps, an entry too small to alter either diagonal value is dropped without
        // a rotation.
        if (sweep > 4 && dp + g == dp && dq + g == dq) {
          apq = 0.0f;
          continue;
        }
        if (!(std::fabs(apq) > threshold)) continue;
        float h = (*d)[q] - (*d)[p];
        float t;
        if (std::fabs(h) + g == std::fabs(h)) {
          t = apq / h;
        } else {
          const float theta = 0.5f * h / apq;
          // Takes the smaller root, so |t| is at most 1. Diagonals 2 and 2 with apq = 1 give theta
          // = 0, t = 1 and eigenvalues 1 and 3.
          t = 1.0f / (std::fabs(theta) + std::sqrt(theta * theta + 1.0f));
          if (theta < 0.0f) t = -t;
        }
        const float c = 1.0f / std::sqrt(t * t + 1.0f);
        const float s = t * c;
        const float tau = s / (1.0f + c);
        h = t * apq;
        (*z)[p] -= h;
        (*z)[q] += h;
        (*d)[p] -= h;
        (*d)[q] += h;
        apq = 0.0f;
        // Three ranges of j keep every access above the diagonal.
        for (uint32_t j = 0; j < p; ++j) rotatePair(A->at(j, p), A->at(j, q), s, tau);
        for (uint32_t j = p + 1; j < q; ++j) rotatePair(A->at(p, j), A->at(j, q), s, tau);
        float* rowP = A->row(p);
        float* rowQ = A->row(q);
        for (uint32_t j = q + 1; j < n; ++j) rotatePair(rowP[j], rowQ[j], s, tau);
        for (uint32_t j = 0; j < n; ++j) rotatePair(V->at(j, p), V->at(j, q), s, tau);
        ++*rotations;
      }
    }
    // Rebuilding d from b plus the sweep's summed changes limits rounding drift.
    for (uint32_t i = 0; i < n; ++i) {
      (*b)[i] += (*z)[i];
      (*d)[i] = (*b)[i];
      (*z)[i] = 0.0f;
    }
  }
  // The sweeps ran out before the off-diagonal sum reached zero.
  return false;
}

}  // namespace vizar
