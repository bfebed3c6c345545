/*
 * Finds a rotation quaternion from three point pairs by turning each pair into four linear
 * equations in q, stacking them as the 12 x 4 matrix B and taking the unit q that makes |B q|
 * smallest. That q is the eigenvector of M = Bt B whose eigenvalue lies nearest zero. The vector
 * entry points check, copy and supply scratch, then hand over to the float version, which does the
 * work. No centroid is subtracted, so both point sets must be given relative to the centre of
 * rotation.
 */
#include "vizar/geometry/absolute_orientation.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "vizar/geometry/jacobi_eigen.h"
#include "vizar/geometry/matrix_products.h"

namespace vizar {

namespace {

bool hasThree(const FloatVector* v) { return v && v->data && v->size >= 3; }

}  // namespace

bool absoluteOrientation3Points(const float a0[3], const float a1[3], const float a2[3],
                                const float b0[3], const float b1[3], const float b2[3],
                                Quaternion* q, RowMatrix* B, RowMatrix* Bt, RowMatrix* V,
                                RowMatrix* M) {
  if (!q || !B || !Bt || !V || !M) return false;
  if (B->rows != 12 || B->cols != 4 || !B->block()) return false;
  if (M->rows != 4 || M->cols != 4 || !M->block()) return false;

  // Block k is zero on q exactly when (0, b_k) (x) q = q (x) (0, a_k).
  std::memset(B->block(), 0, 48 * sizeof(float));
  const float* as[3] = {a0, a1, a2};
  const float* bs[3] = {b0, b1, b2};
  for (int k = 0; k < 3; ++k) {
    const float d[3] = {bs[k][0] - as[k][0], bs[k][1] - as[k][1], bs[k][2] - as[k][2]};
    const float s[3] = {as[k][0] + bs[k][0], as[k][1] + bs[k][1], as[k][2] + bs[k][2]};
    // The pair a = b = (1, 0, 0) has d = 0 and s = (2, 0, 0), which leaves 2z = 0 and -2y = 0. w
    // and x stay free, which is the turn about that axis, so one pair alone cannot fix q.
    const float rows[4][4] = {{0.0f, d[0], d[1], d[2]},
                              {-d[0], 0.0f, s[2], -s[1]},
                              {-d[1], -s[2], 0.0f, s[0]},
                              {-d[2], s[1], -s[0], 0.0f}};
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) B->at(4 * k + r, c) = rows[r][c];
  }
  if (!Bt->resize(4, 12) || !Bt->block()) return false;
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t j = 0; j < 12; ++j) Bt->at(i, j) = B->at(j, i);
  multiplyMatrices(Bt->block(), B->block(), M->block(), 4, 12, 4);

  Quaternion d, b, z;  // four inline floats each: the solver allocates nothing
  int32_t rotations = 0;
  if (!jacobiEigenWithCount(M, &d, V, &rotations, &b, &z)) return false;

  uint32_t best = 0;
  // Rounding can push an eigenvalue that is zero for exact data slightly below zero, so magnitudes
  // are compared, not signed values.
  float bestMagnitude = FLT_MAX;
  for (uint32_t j = 0; j < 4; ++j) {
    const float magnitude = std::fabs(d[j]);
    if (magnitude < bestMagnitude) {
      bestMagnitude = magnitude;
      best = j;
    }
  }
  // A q that already holds four or more floats keeps its size, and only its first four are
  // written.
  if (q->size < 4 && !q->resize(4)) return false;
  for (uint32_t i = 0; i < 4; ++i) q->data[i] = V->at(i, best);
  return true;
}

bool absoluteOrientation3Scratch(const FloatVector* a0, const FloatVector* a1,
                                 const FloatVector* a2, const FloatVector* b0,
                                 const FloatVector* b1, const FloatVector* b2, Quaternion* q,
                                 RowMatrix* B, RowMatrix* Bt, RowMatrix* V, RowMatrix* M) {
  if (!hasThree(a0) || !hasThree(a1) || !hasThree(a2) || !hasThree(b0) || !hasThree(b1) ||
      !hasThree(b2))
    return false;
  float pa[3][3], pb[3][3];
  const FloatVector* av[3] = {a0, a1, a2};
  const FloatVector* bv[3] = {b0, b1, b2};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) {
      pa[k][i] = av[k]->data[i];
      pb[k][i] = bv[k]->data[i];
    }
  return absoluteOrientation3Points(pa[0], pa[1], pa[2], pb[0], pb[1], pb[2], q, B, Bt, V, M);
}

bool absoluteOrientation3(const FloatVector* a0, const FloatVector* a1, const FloatVector* a2,
                          const FloatVector* b0, const FloatVector* b1, const FloatVector* b2,
                          Quaternion* q) {
  // Only B and M are shaped here, because the float version refuses them otherwise but sizes Bt
  // and V on its way.
  RowMatrix B, M, Bt, V;
  if (!B.resize(12, 4) || !M.resize(4, 4)) return false;
  return absoluteOrientation3Scratch(a0, a1, a2, b0, b1, b2, q, &B, &Bt, &V, &M);
}

}  // namespace vizar
