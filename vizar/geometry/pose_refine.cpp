/*
 * Refines a camera pose and converts it between its forms: quaternion with centre, rotation with
 * translation, homography and 3 x 4 matrix. A refinement step turns the centre C into t = -R C,
 * sums 6 x 6 normal equations over the points, solves them and turns the result back into a
 * centre. The caller creates the workspace first, lends it to each step and destroys it at the
 * end. The four-point solver and the homography route both deliver the target-to-camera form that
 * the step takes as its start.
 */
#include "vizar/geometry/pose_refine.h"

#include <cfloat>
#include <cmath>

#include "vizar/core/allocator_hooks.h"
#include "vizar/geometry/lapack_drivers.h"
#include "vizar/geometry/p3p_pose.h"
#include "vizar/geometry/padded_matrix.h"
#include "vizar/geometry/planar_pose_epnp.h"

namespace vizar {

namespace {

constexpr int kUnknowns = 6;

// out = -R^T t: the camera centre of a target-to-camera pose.
void cameraCentre(const PaddedMatrix3& R, const float t[3], float out[3]) {
  // Column j of R makes entry j, which applies R^T without forming it. This undoes translationOf
  // only while R is orthonormal.
  for (int j = 0; j < 3; ++j) out[j] = -(R.at(0, j) * t[0] + R.at(1, j) * t[1] + R.at(2, j) * t[2]);
}

// out = -R C: the translation of a target-to-camera pose.
void translationOf(const PaddedMatrix3& R, const float C[3], float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = -(R.at(i, 0) * C[0] + R.at(i, 1) * C[1] + R.at(i, 2) * C[2]);
}

// E = I + W + W^2/2! + ... + W^7/7!, W the skew matrix of -w (W v = -w x v).
PaddedMatrix3 rotationIncrement(const float w[3]) {
  PaddedMatrix3 W{};
  W.at(0, 1) = w[2];
  W.at(0, 2) = -w[1];
  W.at(1, 0) = -w[2];
  W.at(1, 2) = w[0];
  W.at(2, 0) = w[1];
  W.at(2, 1) = -w[0];
  PaddedMatrix3 E{};
  E.at(0, 0) = E.at(1, 1) = E.at(2, 2) = 1.0f;
  PaddedMatrix3 term = E;
  for (int k = 1; k <= 7; ++k) {
    // The product overwrites its own left factor, so multiplyPaddedMatrix3 has to accept an output
    // that is also an input. poseQuaternionFromHomography relies on the same.
    multiplyPaddedMatrix3(&term, &term, &W);
    const float inv = 1.0f / static_cast<float>(k);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) term.at(i, j) *= inv;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) E.at(i, j) += term.at(i, j);
  }
  return E;
}

bool holdsPoints(const RowMatrix* X, const RowMatrix* x, uint32_t minimum) {
  return X->rows >= minimum && X->rows == x->rows && X->cols == 3 && x->cols == 2 &&
         X->block() != nullptr && x->block() != nullptr;
}

}  // namespace

void quaternionToRotation(PaddedMatrix3* R, const Quaternion* q) {
  float r[9];
  quaternionRotationElements(q->data, r);
  *R = PaddedMatrix3{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R->at(i, j) = r[3 * i + j];
}

bool createPoseRefineWorkspace(PoseRefineWorkspace** ws) {
  *ws = nullptr;
  auto* record = static_cast<PoseRefineWorkspace*>(hookAlloc(sizeof(PoseRefineWorkspace)));
  if (!record) return false;
  // Entry i here belongs to entry i of shapes, so the two lists must keep the same order.
  RowMatrix** members[] = {&record->normal,     &record->rhs,      &record->pointJacobian,
                           &record->pointBlock, &record->solution, &record->factorCopy};
  // Nulling every member before the first matrix is made lets destroyPoseRefineWorkspace run on a
  // half-built record.
  for (RowMatrix** m : members) *m = nullptr;
  const uint32_t shapes[6][2] = {{6, 6}, {6, 1}, {4, 2}, {4, 4}, {1, 6}, {6, 6}};
  for (int i = 0; i < 6; ++i) {
    RowMatrix* matrix = hookNew<RowMatrix>();
    *members[i] = matrix;
    // The pointer is already stored in the record, so a matrix whose resize fails is freed along
    // with the earlier ones.
    if (!matrix || !matrix->resize(shapes[i][0], shapes[i][1])) {
      destroyPoseRefineWorkspace(record);
      return false;
    }
  }
  *ws = record;
  return true;
}

void destroyPoseRefineWorkspace(PoseRefineWorkspace* ws) {
  if (!ws) return;
  RowMatrix* members[] = {ws->normal,     ws->rhs,      ws->pointJacobian,
                          ws->pointBlock, ws->solution, ws->factorCopy};
  for (RowMatrix* m : members) {
    if (!m) continue;
    m->release();
    hookDelete(m);
  }
  hookFree(ws);
}

// Solves for six numbers, a shift dt and a rotation vector w, and applies them as t + dt and R
// E(w). The outputs are written last, after R and t were taken from the inputs and the solve
// succeeded; that order is what allows the in-place call and leaves the outputs alone on failure.
bool gaussNewtonPoseStep(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                         const Quaternion* qIn, const float cIn[3], Quaternion* qOut,
                         float cOut[3], PoseRefineWorkspace* ws, float s0, float s1) {
  // No correspondences would divide the normal equations by zero and write a
  // NaN pose as a success.
  if (!ws || !holdsPoints(X, x, 1)) return false;
  RowMatrix& A = *ws->normal;
  RowMatrix& g = *ws->rhs;
  RowMatrix& pj = *ws->pointJacobian;
  RowMatrix& pb = *ws->pointBlock;
  if (!A.resize(6, 6) || !g.resize(6, 1) || !pj.resize(4, 2) || !pb.resize(4, 4)) return false;

  PaddedMatrix3 R;
  quaternionToRotation(&R, qIn);
  float t[3];
  translationOf(R, cIn, t);
  // The workspace still holds the sums of the previous step, and the point loop only adds.
  for (int i = 0; i < 36; ++i) A.block()[i] = 0.0f;
  for (int i = 0; i < 6; ++i) g.block()[i] = 0.0f;

  const float fx = K->K.at(0, 0), cx = K->K.at(0, 2), fy = K->K.at(1, 1), cy = K->K.at(1, 2);
  const uint32_t n = X->rows;
  const float* Xs = X->block();
  const float* xs = x->block();
  for (uint32_t i = 0; i < n; ++i) {
    const float P[3] = {Xs[3 * i], Xs[3 * i + 1], Xs[3 * i + 2]};
    // The residual Xc + a Zc vanishes where the point projects onto its pixel, with no division by
    // depth. With cx = 320, fx = 500 and a pixel at 420, a is -0.2, and a point at x = 1, z = 5
    // gives 1 - 0.2 * 5 = 0.
    const float a = (cx - xs[2 * i]) / fx;
    const float b = (cy - xs[2 * i + 1]) / fy;
    float Xc[3];
    for (int r = 0; r < 3; ++r) Xc[r] = R.at(r, 0) * P[0] + R.at(r, 1) * P[1] + R.at(r, 2) * P[2] + t[r];
    const float eu = Xc[0] + a * Xc[2];
    const float ev = Xc[1] + b * Xc[2];
    // g_k = R (P x e_k): P x e_x = (0, Pz, -Py), P x e_y = (-Pz, 0, Px),
    // P x e_z = (Py, -Px, 0).
    const float axes[3][3] = {{0.0f, P[2], -P[1]}, {-P[2], 0.0f, P[0]}, {P[1], -P[0], 0.0f}};
    // The first three columns are the derivatives by t: x moves only eu, y only ev, and z enters
    // both through a and b. The rotation columns follow from R E(w) P, which changes by R (P x w)
    // to first order.
    float ju[6] = {1.0f, 0.0f, a, 0.0f, 0.0f, 0.0f};
    float jv[6] = {0.0f, 1.0f, b, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 3; ++k) {
      float gk[3];
      for (int r = 0; r < 3; ++r) {
        gk[r] = R.at(r, 0) * axes[k][0] + R.at(r, 1) * axes[k][1] + R.at(r, 2) * axes[k][2];
      }
      ju[3 + k] = gk[0] + a * gk[2];
      jv[3 + k] = gk[1] + b * gk[2];
    }
    // Columns 2 to 5 are non-zero in both rows: their products go through
    // the 4 x 4 point block; columns 0 and 1 are unit columns of one row each.
    for (int k = 0; k < 4; ++k) {
      pj.at(k, 0) = ju[2 + k];
      pj.at(k, 1) = jv[2 + k];
    }
    for (int k = 0; k < 4; ++k)
      for (int l = k; l < 4; ++l) pb.at(k, l) = pj.at(k, 0) * pj.at(l, 0) + pj.at(k, 1) * pj.at(l, 1);
    // Each unit column contributes 1 per point. Their cross term A(0, 1) stays 0, since no row has
    // both.
    A.at(0, 0) += 1.0f;
    A.at(1, 1) += 1.0f;
    for (int j = 2; j < 6; ++j) {
      A.at(0, j) += ju[j];
      A.at(1, j) += jv[j];
    }
    for (int k = 0; k < 4; ++k)
      for (int l = k; l < 4; ++l) A.at(2 + k, 2 + l) += pb.at(k, l);
    g.at(0, 0) += eu;
    g.at(1, 0) += ev;
    for (int j = 2; j < 6; ++j) g.at(j, 0) += ju[j] * eu + jv[j] * ev;
  }

  const float count = static_cast<float>(n);
  // The point loop filled only the upper triangle.
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < r; ++c) A.at(r, c) = A.at(c, r);
  // Averaging before the damping is added gives s0 and s1 the same weight for any n: with 50 or
  // 500 points A(0, 0) ends as 1 + s0.
  for (int i = 0; i < 36; ++i) A.block()[i] /= count;
  for (int i = 0; i < 6; ++i) g.block()[i] /= count;
  for (int i = 0; i < 3; ++i) A.at(i, i) += s0;
  for (int i = 3; i < 6; ++i) A.at(i, i) += s1;

  // A pivot array of our own keeps the step allocation-free.
  LapackInt pivots[kUnknowns];
  if (!solveSymmetric(&A, &g, ws->solution, ws->factorCopy, pivots)) return false;

  const float* sol = ws->solution->block();
  float delta[6];
  // The right-hand side was +J^T e, so the step that reduces e is the negated solution.
  for (int i = 0; i < 6; ++i) delta[i] = -sol[i];
  const float tNew[3] = {t[0] + delta[0], t[1] + delta[1], t[2] + delta[2]};
  const PaddedMatrix3 E = rotationIncrement(delta + 3);
  PaddedMatrix3 Rnew;
  // E stands on the right because the rotation columns were derived for R E(w); a product E R
  // would need different columns.
  multiplyPaddedMatrix3(&Rnew, &R, &E);

  rotationToQuaternion(qOut, &Rnew);
  cameraCentre(Rnew, tNew, cOut);
  return true;
}

// The error is measured on the pose rebuilt from qOut and cOut. A step that raises the error is
// still written out, so a caller who wants the better pose has to compare.
float refinePoseStep(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                     const Quaternion* qIn, const float cIn[3], Quaternion* qOut, float cOut[3],
                     PoseRefineWorkspace* ws, float s0, float s1) {
  if (!gaussNewtonPoseStep(X, x, K, qIn, cIn, qOut, cOut, ws, s0, s1)) return FLT_MAX;
  PaddedMatrix3 R;
  quaternionToRotation(&R, qOut);
  float t[3];
  translationOf(R, cOut, t);
  return meanReprojectionError(X, x, K, &R, t);
}

float solveP3PQuaternion(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                         float C[3], Quaternion* q) {
  if (X->rows < 4 || x->rows < 4 || X->cols != 3 || x->cols != 2) return FLT_MAX;
  PaddedMatrix3 R;
  const float result = solveP3P(reinterpret_cast<const Point3f*>(X->block()),
                                reinterpret_cast<const Point2f*>(x->block()), K, C, &R);
  if (result != FLT_MAX) {
    // The solver's rotation is transposed to map target to camera. When it fails, q keeps its old
    // value.
    PaddedMatrix3 Rt;
    transposePaddedMatrix3(&Rt, &R);
    rotationToQuaternion(q, &Rt);
  }
  return result;
}

bool poseFromHomography(const PaddedMatrix3* H, PaddedMatrix3* R, float t[3]) {
  float h[3][3];  // h[k] = column k
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) h[k][i] = H->at(i, k);
  auto norm = [](const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
  // Dividing by the mean column length removes a positive scale of H: a homography multiplied by 3
  // has three times the s and gives the same pose.
  const float s = (norm(h[0]) + norm(h[1])) / 2.0f;
  if (s == 0.0f) return false;
  float r1[3], r2[3], p[3];
  for (int i = 0; i < 3; ++i) {
    r1[i] = h[0][i] / s;
    r2[i] = h[1][i] / s;
    p[i] = h[2][i] / s;
  }
  float a[3] = {r1[0] + r2[0], r1[1] + r2[1], r1[2] + r2[2]};
  float nv[3] = {r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2],
                 r1[0] * r2[1] - r1[1] * r2[0]};
  // b lies in the plane of r1 and r2, at right angles to a and on the side of r1. It is zero when
  // the columns are parallel or opposite, or when one is zero. For r1 = (1, 0, 0) and r2 = (0, 1,
  // 0), a is (1, 1, 0) and b is (1, -1, 0).
  float b[3] = {a[1] * nv[2] - a[2] * nv[1], a[2] * nv[0] - a[0] * nv[2],
                a[0] * nv[1] - a[1] * nv[0]};
  const float lb = norm(b);
  if (lb == 0.0f) return false;
  const float la = norm(a);
  const float ln = norm(nv);
  for (int i = 0; i < 3; ++i) {
    if (la != 0.0f) a[i] /= la;
    b[i] /= lb;
    if (ln != 0.0f) nv[i] /= ln;
  }
  constexpr float kInvSqrt2 = 0.70710677f;
  *R = PaddedMatrix3{};
  for (int i = 0; i < 3; ++i) {
    // The two sums lie 45 degrees on either side of the bisector, so a wrong angle between r1 and
    // r2 is shared equally. The unit columns above come back as (1, 0, 0) and (0, 1, 0).
    R->at(i, 0) = (a[i] + b[i]) * kInvSqrt2;
    R->at(i, 1) = (a[i] - b[i]) * kInvSqrt2;
    R->at(i, 2) = nv[i];
    // Taking the normal off p puts the plane at z = 1 of this pose: R (x, y, 1) + t = x r1 + y r2
    // + p.
    t[i] = p[i] - nv[i];
  }
  return true;
}

bool poseQuaternionFromHomography(const PaddedMatrix3* H, const PaddedMatrix3* B,
                                  const CameraIntrinsics* K, Quaternion* q, float C[3]) {
  // G = K^-1 (H (K B)^-1) K = K^-1 H B^-1. A failed inverse leaves zeros,
  // which poseFromHomography then refuses.
  PaddedMatrix3 KB, KBinv{}, Kinv{}, G;
  multiplyPaddedMatrix3(&KB, &K->K, B);
  invertPaddedMatrix3(&KB, &KBinv);
  invertPaddedMatrix3(&K->K, &Kinv);
  multiplyPaddedMatrix3(&G, H, &KBinv);
  multiplyPaddedMatrix3(&G, &Kinv, &G);
  multiplyPaddedMatrix3(&G, &G, &K->K);
  PaddedMatrix3 R;
  float t[3];
  if (!poseFromHomography(&G, &R, t)) return false;
  // Negating two columns is a half turn about x, which keeps the determinant. The centre below is
  // turned alike and raised by 1, so the plane moves from z = 1 to z = 0. With G = [e1 e2 (0, 0,
  // 5)], t is (0, 0, 4) and C becomes (0, 0, 5).
  PaddedMatrix3 flipped = R;
  for (int i = 0; i < 3; ++i) {
    flipped.at(i, 1) = -R.at(i, 1);
    flipped.at(i, 2) = -R.at(i, 2);
  }
  auto columnDot = [&](int c) { return R.at(0, c) * t[0] + R.at(1, c) * t[1] + R.at(2, c) * t[2]; };
  C[0] = -columnDot(0);
  C[1] = columnDot(1);
  C[2] = columnDot(2) + 1.0f;
  rotationToQuaternion(q, &flipped);
  return true;
}

void interpolatePose(const float Ca[3], const Quaternion* qa, const float Cb[3],
                     const Quaternion* qb, const float* s, const float* u, float C[3],
                     Quaternion* q) {
  // The inputs are copied before anything is written, so C and q may be the same objects as either
  // input pose.
  const Quaternion a(*qa);
  const Quaternion b(*qb);
  const float ca[3] = {Ca[0], Ca[1], Ca[2]};
  float cb[3] = {Cb[0], Cb[1], Cb[2]};
  const double ud = *u;
  slerpQuaternion(q, &a, &b, &ud);
  PaddedMatrix3 Rq, Rqinv, Rb;
  quaternionToRotation(&Rq, q);
  float moved[3];
  if (invertPaddedMatrix3(&Rq, &Rqinv)) {
    quaternionToRotation(&Rb, &b);
    PaddedMatrix3 M;
    multiplyPaddedMatrix3(&M, &Rqinv, &Rb);
    // moved is the centre that gives pose b's translation under the blended rotation: R(q) moved =
    // R(qb) Cb. At *u = 1 it is Cb itself.
    for (int i = 0; i < 3; ++i) moved[i] = M.at(i, 0) * cb[0] + M.at(i, 1) * cb[1] + M.at(i, 2) * cb[2];
  } else {
    *q = b;
    for (int i = 0; i < 3; ++i) moved[i] = cb[i];
  }
  const float w = *s;
  for (int i = 0; i < 3; ++i) C[i] = (1.0f - w) * ca[i] + w * moved[i];
}

void poseToMatrix3x4(const float C[3], const Quaternion* q, RowMatrix* M) {
  // M receives a pose only when the resize succeeds; a failure is not reported.
  if (!M->resize(3, 4)) return;
  PaddedMatrix3 R;
  quaternionToRotation(&R, q);
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t j = 0; j < 3; ++j) M->at(i, j) = R.at(i, j);
    M->at(i, 3) = -(R.at(i, 0) * C[0] + R.at(i, 1) * C[1] + R.at(i, 2) * C[2]);
  }
}

}  // namespace vizar
