/*
 * estimatePlanarPoseEpnp checks the input, finds a work buffer and converts the rotation, while
 * solvePlanarEpnp runs the steps in a fixed order on one workspace. There alpha fills Mt, Mt gives
 * the null-space rows V, and V gives the distance system L; these then stay unchanged while
 * several beta vectors are scored one after another. Scoring overwrites cameraPoints and the
 * alignment scratch, so a candidate keeps its own R and t. Failure travels as false from the
 * steps, as NaN in a candidate's error and as FLT_MAX from the two solvers.
 */
#include "vizar/geometry/planar_pose_epnp.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "vizar/geometry/lapack_drivers.h"
#include "vizar/geometry/matrix_products.h"
#include "vizar/geometry/padded_matrix.h"
#include "vizar/geometry/scoped_array.h"

namespace vizar {

namespace {

// Distance between the control points (1, 0) and (0, 1), the square root of rho[2].
constexpr float kSqrt2 = 1.4142135f;
// Bounds the time spent when the residual stays above kBetaResidualLimit.
constexpr int kMaxBetaUpdates = 10;
// Compared with the squared norm of the three residuals, so it stands for a norm of 1e-5.
constexpr float kBetaResidualLimit = 1e-10f;

// sgesvd's work for the 9 x 9 and 3 x 3 decompositions (max(m + 3n, 5n)), so
// a pose per frame takes nothing from the heap; the size LAPACK is given is
// the same either way.
constexpr int kSvdWork9 = 45;
// With m = n = 3 the formula gives max(12, 15) = 15.
constexpr int kSvdWork3 = 15;

inline float distance3(const float* a, const float* b) {
  const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return std::sqrt(dot3(d, d));
}

// Pair distances of the control points within one null-space vector,
// for the pairs (0, 1), (0, 2), (1, 2).
void pairDistances(const float* w, float d[3]) {
  // The pair order must match rho and the rows of L, since the three are combined index by index.
  d[0] = distance3(w, w + 3);
  d[1] = distance3(w, w + 6);
  d[2] = distance3(w + 3, w + 6);
}

// The rigid alignment over row accessors (row i -> const float*); bPlanar
// reads B's z as 0.
template <typename RowsA, typename RowsB>
bool alignRows(RowsA aRows, RowsB bRows, uint32_t n, bool bPlanar, PaddedMatrix3* R, float t[3],
               float* U, float* Vt, float* s, float* M, float* scratch) {
  if (n == 0) return false;
  float ca[3] = {0, 0, 0}, cb[3] = {0, 0, 0};
  for (uint32_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      ca[k] += aRows(i)[k];
      cb[k] += (bPlanar && k == 2) ? 0.0f : bRows(i)[k];
    }
  const float fn = static_cast<float>(n);
  for (int k = 0; k < 3; ++k) {
    ca[k] /= fn;
    cb[k] /= fn;
  }
  // H sums da db^T over the centred points. With H = U S V^T, the orthogonal matrix that best
  // turns B onto A in the least-squares sense is U V^T. Removing both means first lets the
  // rotation be found without knowing t.
  float H[9] = {};  // row-major
  for (uint32_t i = 0; i < n; ++i) {
    float da[3], db[3];
    for (int k = 0; k < 3; ++k) {
      da[k] = aRows(i)[k] - ca[k];
      db[k] = ((bPlanar && k == 2) ? 0.0f : bRows(i)[k]) - cb[k];
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) H[3 * r + c] += da[r] * db[c];
  }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) scratch[r + 3 * c] = H[3 * r + c];  // column order for LAPACK
  float work[kSvdWork3];
  // The size test protects the fixed work array: a larger need returns false before LAPACK could
  // write past it. R and t are written after this point, so a failure leaves them as they were.
  if (svdWorkSize(3, 3) > kSvdWork3 || !computeSvd(scratch, 3, 3, U, Vt, s, work)) return false;
  // Row-major copies, so that the product M comes out row-major too.
  float Ur[9], Vtr[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      Ur[3 * r + c] = U[r + 3 * c];
      Vtr[3 * r + c] = Vt[r + 3 * c];
    }
  multiplyMatrices(Ur, Vtr, M, 3, 3, 3);
  PaddedMatrix3 rot;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) rot.at(r, c) = M[3 * r + c];
  // A reflection (planar B leaves the third axis free) flips the third column.
  if (determinant3x3Sorted(&rot) < 0.0f)
    for (int r = 0; r < 3; ++r) rot.at(r, 2) = -rot.at(r, 2);
  // With bPlanar the negated third column does not change the fit: the target points and cb[2]
  // have z = 0, so that column is multiplied by 0. The translation then carries the mean of B onto
  // the mean of A.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R->at(r, c) = rot.at(r, c);
    t[r] = ca[r] - (rot.at(r, 0) * cb[0] + rot.at(r, 1) * cb[1] + rot.at(r, 2) * cb[2]);
  }
  return true;
}

// Scores one beta vector. The camera points and alignment scratch in ws are overwritten by the
// next call, while R, t and error belong to the caller.
void poseError(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K, const float* V,
               const float beta[3], const float* alpha, PaddedMatrix3* R, float t[3],
               float* error, PlanarPoseWorkspace* ws) {
  // A failed alignment leaves no pose: NaN keeps it out of the choice.
  *error = poseFromBetas(V, beta, alpha, X, R, t, ws->cameraPoints, ws)
               ? meanReprojectionError(X, x, K, R, t)
               : NAN;
}

struct Candidate {
  PaddedMatrix3 R;
  float t[3];
  // Starts as NaN so that a candidate which was not computed is passed over by lowestFiniteError,
  // as happens for N = 2 with a singular system.
  float error = NAN;
};

// Poses from beta and from its Gauss-Newton refinement; the refined one
// replaces the first when its error is strictly smaller.
void approximate(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                 PlanarPoseWorkspace* ws, const float rho[3], const float beta[3], int N,
                 Candidate* out) {
  poseError(X, x, K, ws->V, beta, ws->alpha, &out->R, out->t, &out->error, ws);
  float refined[3], residual = 0.0f;
  refineBetasGaussNewton(ws->L, rho, beta, N, refined, &residual);
  Candidate second;
  poseError(X, x, K, ws->V, refined, ws->alpha, &second.R, second.t, &second.error, ws);
  // A NaN in second.error makes the comparison false, so a failed refinement keeps the first pose.
  if (second.error < out->error) *out = second;
}

}  // namespace

// alpha takes 3n floats, Mt 9 x 2n = 18n and cameraPoints 3n, beside 380 of fixed size. Four
// points need 96 + 380 = 476. A change here must go with the offsets in layoutPlanarPoseWorkspace.
uint64_t planarPoseWorkFloats(uint32_t n) { return 24ull * n + 380ull; }

void layoutPlanarPoseWorkspace(uint32_t n, PlanarPoseWorkspace* ws, float* buffer) {
  ws->n = n;
  // alpha and Mt together, computed in 64 bits because 21n can exceed a uint32_t. The blocks
  // behind them have fixed sizes, so they are all shifted by k.
  const uint64_t k = 21ull * n;
  ws->alignU = buffer;
  ws->alignVt = buffer + 9;
  ws->alignS = buffer + 18;
  ws->scratchA = buffer + 21;
  ws->scratchB = buffer + 25;
  ws->alpha = buffer + 29;
  ws->Mt = buffer + 29 + 3ull * n;
  ws->MtM = buffer + 29 + k;
  ws->svdInput = buffer + 110 + k;
  ws->U = buffer + 191 + k;
  ws->s = buffer + 272 + k;
  ws->V = buffer + 281 + k;
  ws->L = buffer + 362 + k;
  ws->cameraPoints = buffer + 380 + k;
}

// Clears the views and frees nothing; the buffer stays with its owner. As n returns to 0,
// solvePlanarEpnp refuses the workspace until it is laid out again.
void releasePlanarPoseWorkspace(PlanarPoseWorkspace* ws) { *ws = PlanarPoseWorkspace(); }

void carveMatrixView(RowMatrix* view, float*** rowCursor, float** dataCursor, uint32_t rows,
                     uint32_t cols) {
  view->setView(*rowCursor, *dataCursor, rows, cols);
  *rowCursor += rows;
  *dataCursor += static_cast<uint64_t>(rows) * cols;
}

float determinant3x3Sorted(const PaddedMatrix3* M) {
  auto m = [M](int r, int c) { return M->at(r, c); };
  // The three positive and three negative Leibniz products, with the sign already applied so that
  // they can be reordered freely.
  float terms[6] = {m(0, 0) * m(1, 1) * m(2, 2),  m(0, 1) * m(1, 2) * m(2, 0),
                    m(0, 2) * m(2, 1) * m(1, 0),  -(m(2, 0) * m(1, 1) * m(0, 2)),
                    -(m(2, 2) * m(0, 1) * m(1, 0)), -(m(0, 0) * m(1, 2) * m(2, 1))};
  // Stable insertion sort by magnitude: cancelling terms meet first.
  for (int i = 1; i < 6; ++i) {
    const float v = terms[i];
    int j = i;
    // The strict comparison leaves terms of equal magnitude in their listed order, which keeps the
    // sum reproducible.
    while (j > 0 && std::fabs(v) < std::fabs(terms[j - 1])) {
      terms[j] = terms[j - 1];
      --j;
    }
    terms[j] = v;
  }
  float sum = 0.0f;
  for (float v : terms) sum += v;
  return sum;
}

bool invertPaddedMatrix3(const PaddedMatrix3* M, PaddedMatrix3* out) {
  const float d = determinant3x3Sorted(M);
  if (d == 0.0f) return false;
  auto m = [M](int r, int c) { return M->at(r, c); };
  // The adjugate divided by d: the cofactors are listed already transposed, so r is the inverse in
  // row order. Entry (0, 1), for example, is the cofactor of M(1, 0).
  const float r[9] = {(m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) / d,
                      (m(2, 1) * m(0, 2) - m(2, 2) * m(0, 1)) / d,
                      (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) / d,
                      (m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2)) / d,
                      (m(2, 2) * m(0, 0) - m(2, 0) * m(0, 2)) / d,
                      (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) / d,
                      (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0)) / d,
                      (m(2, 0) * m(0, 1) - m(2, 1) * m(0, 0)) / d,
                      (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) / d};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out->at(i, j) = r[3 * i + j];
  return true;
}

// Reads the z of X as well, whereas the weights and the alignment take the target as z = 0, so a
// nonzero z would count here alone. With no rows the result is 0 / 0, a NaN.
float meanReprojectionError(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                            const PaddedMatrix3* R, const float t[3]) {
  const uint32_t n = X->rows;
  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float* p = X->row(i);
    float c[3];
    for (int r = 0; r < 3; ++r) c[r] = R->at(r, 0) * p[0] + R->at(r, 1) * p[1] + R->at(r, 2) * p[2] + t[r];
    float h[3];
    // The rows of K are four floats apart because of the padding.
    for (int r = 0; r < 3; ++r) h[r] = dot3(K->K.m + 4 * r, c);
    // A zero h[2] makes the quotient infinite or NaN, which carries through to the mean and drops
    // the candidate in lowestFiniteError.
    const float dx = x->at(i, 0) - h[0] / h[2];
    const float dy = x->at(i, 1) - h[1] / h[2];
    sum += std::sqrt(dx * dx + dy * dy);
  }
  return sum / static_cast<float>(n);
}

// The control points are (0, 0), (1, 0) and (0, 1) on the target, so the weights follow directly
// from x and y. The point (0.2, 0.3) gets 0.5, 0.2, 0.3. They sum to 1, and points outside the
// triangle get negative weights.
void planarBarycentricCoordinates(const RowMatrix* X, float* alpha) {
  for (uint32_t i = 0; i < X->rows; ++i) {
    const float px = X->at(i, 0), py = X->at(i, 1);
    alpha[3 * i] = 1.0f - px - py;
    alpha[3 * i + 1] = px;
    alpha[3 * i + 2] = py;
  }
}

// A point's camera position is the weighted sum of the unknown control points, and its pixel
// demands X - u Z = 0 and Y - v Z = 0. These two equations fill columns 2i and 2i + 1 of Mt; row
// 3j + k belongs to coordinate k of control point j.
void buildEpnpMatrix(const RowMatrix* x, const float* alpha, const CameraIntrinsics* K, float* Mt) {
  const uint32_t n = x->rows;
  const uint64_t cols = 2ull * n;
  const float fx = K->K.at(0, 0), cx = K->K.at(0, 2), fy = K->K.at(1, 1), cy = K->K.at(1, 2);
  for (uint32_t i = 0; i < n; ++i) {
    // Removes the intrinsics: with cx = 320 and fx = 800, pixel 400 becomes u = 0.1.
    const float u = (x->at(i, 0) - cx) / fx;
    const float v = (x->at(i, 1) - cy) / fy;
    const float* a = alpha + 3 * i;
    for (int j = 0; j < 3; ++j) {
      float* r0 = Mt + (3 * j) * cols;
      float* r1 = Mt + (3 * j + 1) * cols;
      float* r2 = Mt + (3 * j + 2) * cols;
      r0[2 * i] = a[j];
      r1[2 * i] = 0.0f;
      r2[2 * i] = -u * a[j];
      r0[2 * i + 1] = 0.0f;
      r1[2 * i + 1] = a[j];
      r2[2 * i + 1] = -v * a[j];
    }
  }
}

bool epnpNullSpace(const float* Mt, uint32_t n, float* V, float* MtM, float* U, float* s,
                   float* scratch) {
  // The product is 9 x 9 for any n, so the decomposition costs the same however many points there
  // are. The cast requires that 2n fit an int32_t, which solvePlanarEpnp checks beforehand.
  multiplyMatricesTransposed(Mt, Mt, MtM, 9, static_cast<int32_t>(2 * n), 9);
  // The SVD destroys its input, so it works on a copy and MtM survives.
  std::memcpy(scratch, MtM, 81 * sizeof(float));  // symmetric: row and column order agree
  float work[kSvdWork9];
  if (svdWorkSize(9, 9) > kSvdWork9 || !computeSvd(scratch, 9, 9, U, V, s, work)) return false;
  // V holds VT in column order; its rows must be the right singular vectors.
  for (int r = 0; r < 9; ++r)
    for (int c = r + 1; c < 9; ++c) {
      const float tmp = V[9 * r + c];
      V[9 * r + c] = V[9 * c + r];
      V[9 * c + r] = tmp;
    }
  // Singular values come in decreasing order, so rows 8, 7 and 6 of V belong to the three
  // smallest. The later steps read them at V + 72, V + 63 and V + 54.
  return true;
}

// With control points beta1 w9 + beta2 w8 + beta3 w7, the squared distance of a pair is quadratic
// in the betas. Each row of L holds that pair's six coefficients.
void buildEpnpDistanceSystem(const float* V, float L[18]) {
  const float* w9 = V + 72;
  const float* w8 = V + 63;
  const float* w7 = V + 54;
  static const int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int p = 0; p < 3; ++p) {
    const int i = 3 * kPairs[p][0], j = 3 * kPairs[p][1];
    float a[3], b[3], c[3];
    for (int k = 0; k < 3; ++k) {
      a[k] = w9[i + k] - w9[j + k];
      b[k] = w8[i + k] - w8[j + k];
      c[k] = w7[i + k] - w7[j + k];
    }
    float* row = L + 6 * p;
    // The columns multiply b1 b1, b1 b2, b2 b2, b1 b3, b2 b3 and b3 b3. distanceConstraintJacobian
    // relies on this order, and betasFromTwoVectors takes the first three columns as the system
    // without beta3.
    row[0] = dot3(a, a);
    row[1] = 2.0f * dot3(a, b);
    row[2] = dot3(b, b);
    row[3] = 2.0f * dot3(a, c);
    row[4] = 2.0f * dot3(b, c);
    row[5] = dot3(c, c);
  }
}

// Squared distances between (0, 0), (1, 0) and (0, 1), in the pair order of pairDistances.
void planarControlDistancesSq(float rho[3]) {
  rho[0] = 1.0f;
  rho[1] = 1.0f;
  rho[2] = 2.0f;
}

void betaFromOneVector(const float* V, const float rho[3], float beta[3]) {
  float d[3];
  pairDistances(V + 72, d);
  // The scale that minimises the sum of (beta d - sqrt(rho))^2. Distances 0.5, 0.5 and 0.7071 give
  // (0.5 + 0.5 + 1) / 1 = 2. The result cannot tell w9 from -w9; fixControlPointSign settles that
  // later.
  beta[0] = (d[0] * std::sqrt(rho[0]) + d[1] * std::sqrt(rho[1]) + d[2] * std::sqrt(rho[2])) /
            (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  beta[1] = 0.0f;
  beta[2] = 0.0f;
}

bool betasFromTwoVectors(const float L[18], const float rho[3], float beta[3]) {
  PaddedMatrix3 A, Ai;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) A.at(r, c) = L[6 * r + c];
  if (!invertPaddedMatrix3(&A, &Ai)) return false;
  float b[3];
  // Solves linearly for the products b1 b1, b1 b2 and b2 b2 as if they were independent unknowns.
  for (int r = 0; r < 3; ++r) b[r] = Ai.at(r, 0) * rho[0] + Ai.at(r, 1) * rho[1] + Ai.at(r, 2) * rho[2];
  const float b11 = b[0], b12 = b[1], b22 = b[2];
  // The solved squares can come out negative, hence the absolute values. The sign of b2 is that of
  // b11 times b12, which treats a negative b11 as a solution negated as a whole. Both (4, -6, 9)
  // and (-4, 6, -9) give beta = (2, -3, 0).
  beta[0] = std::sqrt(std::fabs(b11));
  float b2 = std::sqrt(std::fabs(b22));
  if (b11 < 0.0f) b2 = -b2;
  if (b12 < 0.0f) b2 = -b2;
  beta[1] = b2;
  beta[2] = 0.0f;
  return true;
}

void distanceConstraintJacobian(const float L[18], const float rho[3], const float beta[3],
                                PaddedMatrix3* J, float r[3]) {
  const float b1 = beta[0], b2 = beta[1], b3 = beta[2];
  const float q[6] = {b1 * b1, b1 * b2, b2 * b2, b1 * b3, b2 * b3, b3 * b3};
  for (int i = 0; i < 3; ++i) {
    const float* l = L + 6 * i;
    float s = 0.0f;
    for (int k = 0; k < 6; ++k) s += l[k] * q[k];
    // The residual is target minus current value, while J is the derivative of the current value,
    // so the step solved from them is added to beta.
    r[i] = rho[i] - s;
    J->at(i, 0) = 2.0f * l[0] * b1 + l[1] * b2 + l[3] * b3;
    J->at(i, 1) = l[1] * b1 + 2.0f * l[2] * b2 + l[4] * b3;
    J->at(i, 2) = l[3] * b1 + l[4] * b2 + 2.0f * l[5] * b3;
  }
}

void refineBetasGaussNewton(const float L[18], const float rho[3], const float betaStart[3],
                            int N, float betaOut[3], float* residual) {
  // A local copy, so betaOut may be the same array as betaStart.
  float beta[3] = {betaStart[0], betaStart[1], betaStart[2]};
  float norm = 0.0f;
  for (int update = 0; update < kMaxBetaUpdates; ++update) {
    PaddedMatrix3 J, Ji;
    float r[3];
    distanceConstraintJacobian(L, rho, beta, &J, r);
    norm = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    float delta[3];
    if (N >= 3) {
      // A singular system ends the refinement with the betas reached so far, and they are still
      // written to betaOut.
      if (!invertPaddedMatrix3(&J, &Ji)) break;
      for (int i = 0; i < 3; ++i) delta[i] = Ji.at(i, 0) * r[0] + Ji.at(i, 1) * r[1] + Ji.at(i, 2) * r[2];
    } else {
      // Betas from index N on stay fixed. Their columns are zeroed, which empties their rows in
      // JtJ and their entries in g; the 1 put on the diagonal keeps JtJ invertible and makes their
      // delta 0. For N = 1 this leaves delta[0] = (j . r) / (j . j), with j the first column.
      for (int i = 0; i < 3; ++i)
        for (int c = N; c < 3; ++c) J.at(i, c) = 0.0f;
      PaddedMatrix3 JtJ, JtJi;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
          JtJ.at(a, b) = J.at(0, a) * J.at(0, b) + J.at(1, a) * J.at(1, b) + J.at(2, a) * J.at(2, b);
      for (int c = N; c < 3; ++c) JtJ.at(c, c) = 1.0f;
      if (!invertPaddedMatrix3(&JtJ, &JtJi)) break;
      float g[3];
      for (int a = 0; a < 3; ++a) g[a] = J.at(0, a) * r[0] + J.at(1, a) * r[1] + J.at(2, a) * r[2];
      for (int i = 0; i < 3; ++i) delta[i] = JtJi.at(i, 0) * g[0] + JtJi.at(i, 1) * g[1] + JtJi.at(i, 2) * g[2];
    }
    for (int i = 0; i < 3; ++i) beta[i] += delta[i];
    // The norm was measured before the step just added, so betas that already meet the limit still
    // take that last step.
    if (norm < kBetaResidualLimit) break;
  }
  betaOut[0] = beta[0];
  betaOut[1] = beta[1];
  betaOut[2] = beta[2];
  *residual = norm;
}

void controlPointsFromBetas(const float beta[3], const float* V, float cc[9]) {
  const float* w9 = V + 72;
  const float* w8 = V + 63;
  const float* w7 = V + 54;
  for (int k = 0; k < 9; ++k) {
    float c = 0.0f;
    c += beta[0] * w9[k];
    c += beta[1] * w8[k];
    c += beta[2] * w7[k];
    cc[k] = c;
  }
}

// Weights that sum to 1 survive a rigid motion, so those computed on the target also place the
// points in camera coordinates.
void cameraPointsFromControlPoints(const float* alpha, uint32_t n, const float cc[9],
                                   float* cameraPoints) {
  for (uint32_t i = 0; i < n; ++i) {
    const float* a = alpha + 3 * i;
    for (int k = 0; k < 3; ++k)
      cameraPoints[3 * i + k] = a[0] * cc[k] + a[1] * cc[3 + k] + a[2] * cc[6 + k];
  }
}

void fixControlPointSign(float cc[9], float* cameraPoints, uint32_t n) {
  // Negating a null-space solution satisfies the same equations and distances, so depth has to
  // decide the sign. The first point speaks for all of them, and the test for n = 0 keeps its z
  // from being read when there is none. A z of 0 or NaN changes nothing.
  if (n == 0 || !(cameraPoints[2] < 0.0f)) return;
  for (int k = 0; k < 9; ++k) cc[k] = -cc[k];
  for (uint64_t i = 0; i < 3ull * n; ++i) cameraPoints[i] = -cameraPoints[i];
}

bool poseFromBetas(const float* V, const float beta[3], const float* alpha, const RowMatrix* X,
                   PaddedMatrix3* R, float t[3], float* cameraPoints, PlanarPoseWorkspace* ws) {
  const uint32_t n = X->rows;
  float cc[9];
  // The sign is settled before the alignment, which would otherwise fit a pose to points mirrored
  // through the camera centre.
  controlPointsFromBetas(beta, V, cc);
  cameraPointsFromControlPoints(alpha, n, cc, cameraPoints);
  fixControlPointSign(cc, cameraPoints, n);
  // Only x and y of the target points are read: the target is the plane z = 0.
  return alignRows([cameraPoints](uint32_t i) { return cameraPoints + 3ull * i; },
            [X](uint32_t i) { return X->row(i); }, n, true, R, t, ws->alignU, ws->alignVt,
            ws->alignS, ws->alignR, ws->alignH);
}

}  // namespace vizar

namespace vizar {

bool alignRigid3D(const RowMatrix* A, const RowMatrix* B, PaddedMatrix3* R, float t[3], float* U,
                  float* Vt, float* s, float* M, float* scratch) {
  // Both matrices need three columns because this path reads the z of B too.
  if (!A || !B || A->rows != B->rows || A->rows == 0 || A->cols < 3 || B->cols < 3) return false;
  return alignRows([A](uint32_t i) { return A->row(i); }, [B](uint32_t i) { return B->row(i); },
                   A->rows, false, R, t, U, Vt, s, M, scratch);
}

float solvePlanarEpnp(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                      PaddedMatrix3* R, float C[3], PlanarPoseWorkspace* ws) {
  // X, x and K are read without a null test, so the caller must have checked them. Four points
  // give 8 equations for 9 unknowns, leaving at least the overall scale free. The offsets in ws
  // depend on n, so a workspace laid out for another count is refused.
  const uint32_t n = X->rows;
  if (n < 4 || x->rows != n || X->cols < 3 || x->cols < 2 || ws->n != n || !ws->alpha ||
      n > INT32_MAX / 24)
    return FLT_MAX;
  planarBarycentricCoordinates(X, ws->alpha);
  buildEpnpMatrix(x, ws->alpha, K, ws->Mt);
  if (!epnpNullSpace(ws->Mt, n, ws->V, ws->MtM, ws->U, ws->s, ws->svdInput)) return FLT_MAX;
  buildEpnpDistanceSystem(ws->V, ws->L);
  float rho[3];
  planarControlDistancesSq(rho);

  // N = 1: the control-point distances of w9 scaled onto (1, 1, sqrt 2).
  float d[3];
  pairDistances(ws->V + 72, d);
  // The least-squares scale of betaFromOneVector, with the roots of rho written in.
  const float beta1[3] = {(d[0] + d[1] + kSqrt2 * d[2]) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]),
                          0.0f, 0.0f};
  Candidate c1, c2, c3;
  approximate(X, x, K, ws, rho, beta1, 1, &c1);

  // N = 2: drops out (no error) when its 3 x 3 system is singular.
  float beta2[3];
  // When this is false beta2 is unset, so its later uses are guarded by have2.
  const bool have2 = betasFromTwoVectors(ws->L, rho, beta2);
  if (have2) approximate(X, x, K, ws, rho, beta2, 2, &c2);

  // N = 3 starts from the better of the unrefined first two.
  const float* start = (!have2 || c1.error < c2.error) ? beta1 : beta2;
  // The errors compared are the better of each refined and unrefined pair, whereas beta1 and beta2
  // are the values from before refinement.
  float beta3[3], residual = 0.0f;
  refineBetasGaussNewton(ws->L, rho, start, 3, beta3, &residual);
  poseError(X, x, K, ws->V, beta3, ws->alpha, &c3.R, c3.t, &c3.error, ws);

  const Candidate* candidates[3] = {&c1, &c2, &c3};
  const float errors[3] = {c1.error, c2.error, c3.error};
  const int chosen = lowestFiniteError(errors, 3);
  if (chosen < 0) return FLT_MAX;
  const Candidate* best = candidates[chosen];
  *R = best->R;
  // Solves R C + t = 0 for the camera centre; running down column k of R applies the transpose.
  // With R the identity and t = (0, 0, 5), C is (0, 0, -5).
  for (int k = 0; k < 3; ++k)
    C[k] = -(best->R.at(0, k) * best->t[0] + best->R.at(1, k) * best->t[1] +
             best->R.at(2, k) * best->t[2]);
  return best->error;
}

int lowestFiniteError(const float* errors, int count) {
  // A NaN or infinite error must not discard the finite ones, as a chain of
  // ordered comparisons would.
  int best = -1;
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(errors[i])) continue;
    // The first finite error is taken whatever its size, later ones when strictly smaller: (NaN,
    // 0.8, 0.5) gives 2.
    if (best < 0 || errors[i] < errors[best]) best = i;
  }
  return best;
}

float estimatePlanarPoseEpnp(const RowMatrix* X, const RowMatrix* x, const CameraIntrinsics* K,
                             Quaternion* q, float C[3], float* work) {
  if (!X || !x || !K || !q || !C) return FLT_MAX;
  const uint32_t n = X->rows;
  // Checked before the buffer is sized from n, so no read past either matrix;
  // the system's 2n columns must fit the products' 32-bit counts.
  if (n < 4 || x->rows != n || X->cols < 3 || x->cols < 2 || !X->block() || !x->block() ||
      n > INT32_MAX / 24)
    return FLT_MAX;
  // Allocates when the caller passed no buffer. own is declared at function level because the
  // views in ws point into it until the solver returns.
  ScopedArray<float> own(work ? 0 : planarPoseWorkFloats(n));
  if (!work) {
    work = own.get();
    if (!work) return FLT_MAX;
  }
  PlanarPoseWorkspace ws;
  layoutPlanarPoseWorkspace(n, &ws, work);
  // The pose goes to locals first, so q and C stay untouched if the solver or the quaternion
  // conversion fails.
  PaddedMatrix3 R;
  float centre[3];
  const float error = solvePlanarEpnp(X, x, K, &R, centre, &ws);
  releasePlanarPoseWorkspace(&ws);
  if (error == FLT_MAX) return FLT_MAX;
  Quaternion rq;
  if (!rotationToQuaternion(&rq, &R)) return FLT_MAX;
  // The last step that can fail, so it comes before the first write to q's values or C.
  if (q->size < 4 && !q->resize(4)) return FLT_MAX;
  for (uint32_t i = 0; i < 4; ++i) q->data[i] = rq[i];
  C[0] = centre[0];
  C[1] = centre[1];
  C[2] = centre[2];
  return error;
}

}  // namespace vizar
