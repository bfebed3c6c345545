/*
 * Fits x by least absolute deviations, solving a small weighted n x n system per step and moving x
 * and the residual bounds u together. The public solver validates its inputs, then borrows the
 * caller's workspace or makes one for the call. Each step goes from slacks to row weights, normal
 * equations, direction and step length, with all intermediate values held in the workspace. One
 * workspace therefore serves one solve at a time. The iterate reaches the caller's x only after it
 * has proved finite.
 */
#include "vizar/geometry/interior_point.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/finite_values.h"
#include "vizar/geometry/lapack_drivers.h"
#include "vizar/geometry/matrix_products.h"

namespace vizar {
namespace {

// Clears ok on failure but never sets it, so many calls can share one flag. An object whose
// storage failed is still returned, because the caller has to delete it.
FloatVector* newVector(uint32_t size, bool* ok) {
  FloatVector* v = hookNew<FloatVector>(size);
  if (!v || v->size != size) *ok = false;
  return v;
}

RowMatrix* newMatrix(uint32_t r, uint32_t c, bool* ok) {
  RowMatrix* M = hookNew<RowMatrix>();
  if (!M || !M->resize(r, c)) *ok = false;
  return M;
}

bool vectorHas(const FloatVector* v, uint32_t size) {
  return v && v->size == size && (size == 0 || v->data);
}

// The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass for an empty
// matrix that needs no block.
bool matrixHas(const RowMatrix* M, uint32_t r, uint32_t c) {
  return M && M->rows == r && M->cols == c && (static_cast<uint64_t>(r) * c == 0 || M->block());
}

// Every member in the shape of the last resize, and a pivot block of n.
bool workspaceReady(const InteriorPointWorkspace* ws, uint32_t m, uint32_t n) {
  return vectorHas(ws->x, n) && vectorHas(ws->dx, n) && vectorHas(ws->u, m) &&
         vectorHas(ws->p, m) && vectorHas(ws->q, m) && vectorHas(ws->w, m) &&
         vectorHas(ws->adx, m) && vectorHas(ws->du, m) && vectorHas(ws->dp, m) &&
         vectorHas(ws->dq, m) && matrixHas(ws->g, m, 1) && matrixHas(ws->scaledA, m, n) &&
         matrixHas(ws->normal, n, n) && matrixHas(ws->normalCopy, n, n) &&
         matrixHas(ws->rhs, n, 1) && matrixHas(ws->solution, 1, n) &&
         matrixHas(ws->transposedA, n, m) && ws->pivots && countedBlockCount(ws->pivots) >= n;
}

// 0 + a0 b0 + a1 b1 + ... in increasing index, the order of the matrix product.
float dot(const float* a, const float* b, uint32_t n) {
  float sum = 0.0f;
  for (uint32_t j = 0; j < n; ++j) sum += a[j] * b[j];
  return sum;
}

void scaleRow(const float* a, uint32_t i, uint32_t n, float c, float* scaled) {
  const float* arow = a + static_cast<uint64_t>(i) * n;
  float* srow = scaled + static_cast<uint64_t>(i) * n;
  for (uint32_t j = 0; j < n; ++j) srow[j] = c * arow[j];
}

// min(v, alpha) where a NaN v leaves alpha.
float minIgnoringNan(float v, float alpha) { return v < alpha ? v : alpha; }

// The weights of one row: r1 = p / q, r2 = q / p, s = r2 + r1, d = r2 - r1,
// w = q (p / s), g = d / s, c = (s - d g) / p / q; then row i of scaledA =
// c times row i of A. Four rows at a time in SSE lanes, each lane the same
// IEEE operations in the same order as the scalar tail.
void scaleRows(const float* p, const float* q, const float* a, uint32_t m, uint32_t n, float* w,
               float* g, float* scaled) {
  // Working with ratios avoids forming p^2 and q^2. For p = 1, q = 2: r1 = 0.5, r2 = 2, s = 2.5, d
  // = 1.5, so g = 0.6, w = 2 * 0.4 = 0.8 and c = (2.5 - 0.9) / 1 / 2 = 0.8, which equals 4 / (1 +
  // 4).
  uint32_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m128 pv = _mm_loadu_ps(p + i), qv = _mm_loadu_ps(q + i);
    const __m128 r1 = _mm_div_ps(pv, qv), r2 = _mm_div_ps(qv, pv);
    const __m128 s = _mm_add_ps(r2, r1), d = _mm_sub_ps(r2, r1);
    const __m128 gv = _mm_div_ps(d, s);
    _mm_storeu_ps(w + i, _mm_mul_ps(qv, _mm_div_ps(pv, s)));
    _mm_storeu_ps(g + i, gv);
    alignas(16) float c[4];
    _mm_store_ps(c, _mm_div_ps(_mm_div_ps(_mm_sub_ps(s, _mm_mul_ps(d, gv)), pv), qv));
    for (int l = 0; l < 4; ++l) scaleRow(a, i + l, n, c[l], scaled);
  }
  // Takes the last m % 4 rows: with m = 7, rows 0 to 3 went through the lanes and 4 to 6 come
  // here.
  for (; i < m; ++i) {
    const float r1 = p[i] / q[i];
    const float r2 = q[i] / p[i];
    const float s = r2 + r1;
    const float d = r2 - r1;
    w[i] = q[i] * (p[i] / s);
    g[i] = d / s;
    scaleRow(a, i, n, (s - d * g[i]) / p[i] / q[i], scaled);
  }
}

bool solveWithWorkspace(const RowMatrix* A, const FloatVector* b, const FloatVector* x0,
                        FloatVector* x, uint32_t maxIterations, InteriorPointWorkspace* ws) {
  const uint32_t m = A->rows;
  const uint32_t n = A->cols;
  // The resize returns no status, so the check after it is what notices a failed allocation.
  resizeInteriorPointWorkspace(ws, m, n);
  if (!workspaceReady(ws, m, n)) return false;

  const float* a = A->block();
  float* at = ws->transposedA->block();
  // A stays fixed during the solve, so its transpose is built once and serves both products of
  // every step.
  for (uint32_t i = 0; i < m; ++i)
    for (uint32_t j = 0; j < n; ++j) at[static_cast<uint64_t>(j) * m + i] = a[static_cast<uint64_t>(i) * n + j];

  float* xs = ws->x->data;
  // x0 may hold more than n values; the first n are used. They are copied before x is written, so
  // x0 and x may be the same vector.
  if (x0) {
    if (n) std::memcpy(xs, x0->data, n * sizeof(float));
  } else if (n) {
    std::memset(xs, 0, n * sizeof(float));
  }

  float* u = ws->u->data;
  float* p = ws->p->data;
  float* q = ws->q->data;
  float* w = ws->w->data;
  float* g = ws->g->block();
  float* sa = ws->scaledA->block();
  float* dx = ws->dx->data;
  float* adx = ws->adx->data;
  float* du = ws->du->data;
  float* dp = ws->dp->data;
  float* dq = ws->dq->data;
  const float* bv = b->data;

  // The added 1 puts the start strictly inside both constraints. A residual of -3 gives u = 4,
  // hence slacks p = 1 and q = 7.
  for (uint32_t i = 0; i < m; ++i) u[i] = std::fabs(bv[i] - dot(a + static_cast<uint64_t>(i) * n, xs, n)) + 1.0f;

  // Without rows the normal matrix is all zero and the first solve fails.
  if (m == 0 && maxIterations > 0) return false;

  for (uint32_t k = 0; k < maxIterations; ++k) {
    bool boundary = false;
    for (uint32_t i = 0; i < m; ++i) {
      const float ax = dot(a + static_cast<uint64_t>(i) * n, xs, n);
      // Slacks are recomputed from x and u in each step instead of being advanced by dp and dq, so
      // rounding errors do not pile up in them.
      p[i] = ax - bv[i] + u[i];
      q[i] = bv[i] - ax + u[i];
      if (p[i] < FLT_EPSILON || q[i] < FLT_EPSILON) boundary = true;
    }
    if (boundary) {
      // Before any step a slack can only vanish when |r| + 1 rounded back to
      // |r|: the start was not strictly feasible and no step was taken.
      if (k == 0) return false;
      // After at least one step, a closed slack ends the iteration and keeps x. Going on would
      // divide by a value near zero in the weights.
      break;
    }

    scaleRows(p, q, a, m, n, w, g, sa);
    const int32_t mi = static_cast<int32_t>(m), ni = static_cast<int32_t>(n);
    // The sizes are rows, inner dimension and columns: n x m times m x n here, n x m times m x 1
    // for the right-hand side.
    multiplyMatrices(at, sa, ws->normal->block(), ni, mi, ni);
    multiplyMatrices(at, g, ws->rhs->block(), ni, mi, 1);

    if (!solveSymmetric(ws->normal, ws->rhs, ws->solution, ws->normalCopy, ws->pivots)) {
      // Late in the iteration a singular system only means the slacks have
      // nearly closed; the iterate is kept.
      if (k >= 4) break;
      // k counts from 0, so this refuses a failure in steps 0 to 3, such as the one an all-zero
      // column of A causes.
      return false;
    }
    std::memcpy(dx, ws->solution->block(), n * sizeof(float));
    // u was eliminated from the n x n system, so du follows from dx row by row. With g = 0.6, w =
    // 0.8 and adx = 1: du = -1.4, dp = -0.4 and dq = -2.4.
    for (uint32_t i = 0; i < m; ++i) {
      adx[i] = dot(a + static_cast<uint64_t>(i) * n, dx, n);
      du[i] = -w[i] - g[i] * adx[i];
      dp[i] = adx[i] + du[i];
      dq[i] = -adx[i] + du[i];
    }

    // Only a shrinking slack limits the step, and -p / dp is the step at which it reaches zero.
    // For p = 1, q = 2 and the changes -0.4 and -2.4 the limits are 2.5 and 0.833, so q decides.
    float alpha = FLT_MAX;
    for (uint32_t i = 0; i < m; ++i)
      if (dp[i] < 0.0f) alpha = minIgnoringNan(-p[i] / dp[i], alpha);
    for (uint32_t i = 0; i < m; ++i)
      if (dq[i] < 0.0f) alpha = minIgnoringNan(-q[i] / dq[i], alpha);
    // Stops just short of the nearest constraint, since the next weights divide by both slacks.
    alpha = 0.999f * alpha;

    for (uint32_t j = 0; j < n; ++j) {
      dx[j] *= alpha;
      xs[j] += dx[j];
    }
    // u must move by the same alpha as x: the limits above were found for the joint change of
    // both.
    for (uint32_t i = 0; i < m; ++i) {
      du[i] *= alpha;
      u[i] += du[i];
    }
  }

  // Both early exits from the loop also pass this test.
  if (!allFinite(xs, n)) return false;
  if (!x->resize(n)) return false;
  if (n) std::memcpy(x->data, xs, n * sizeof(float));
  return true;
}

}  // namespace

bool createInteriorPointWorkspace(InteriorPointWorkspace** ws, uint32_t m, uint32_t n) {
  if (!ws) return false;
  *ws = nullptr;
  auto* r = static_cast<InteriorPointWorkspace*>(hookAlloc(sizeof(InteriorPointWorkspace)));
  if (!r) return false;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->rows = m;
  r->cols = n;
  bool ok = true;
  r->x = newVector(n, &ok);
  r->u = newVector(m, &ok);
  r->p = newVector(m, &ok);
  r->q = newVector(m, &ok);
  r->w = newVector(m, &ok);
  r->g = newMatrix(m, 1, &ok);
  r->scaledA = newMatrix(m, n, &ok);
  r->normal = newMatrix(n, n, &ok);
  r->rhs = newMatrix(n, 1, &ok);
  r->solution = newMatrix(1, n, &ok);
  r->normalCopy = newMatrix(n, n, &ok);
  r->pivots = allocZeroedArray<LapackInt>(n);
  if (!r->pivots) ok = false;
  r->dx = newVector(n, &ok);
  r->adx = newVector(m, &ok);
  r->du = newVector(m, &ok);
  r->dp = newVector(m, &ok);
  r->dq = newVector(m, &ok);
  r->transposedA = newMatrix(n, m, &ok);
  // Every member is attempted even after a failure, so the destroyer may receive null members and
  // has to cope with them.
  if (!ok) {
    destroyInteriorPointWorkspace(r);
    return false;
  }
  *ws = r;
  return true;
}

void resizeInteriorPointWorkspace(InteriorPointWorkspace* ws, uint32_t m, uint32_t n) {
  if (!ws) return;
  // The two arrays run in parallel, so a new vector needs its length at the same index and a
  // larger loop bound.
  FloatVector* vectors[] = {ws->x, ws->dx, ws->u, ws->p, ws->q, ws->w, ws->adx, ws->du, ws->dp, ws->dq};
  const uint32_t lengths[] = {n, n, m, m, m, m, m, m, m, m};
  for (int i = 0; i < 10; ++i)
    if (vectors[i]) vectors[i]->resize(lengths[i]);
  if (ws->g) ws->g->resize(m, 1);
  if (ws->scaledA) ws->scaledA->resize(m, n);
  if (ws->normal) ws->normal->resize(n, n);
  if (ws->normalCopy) ws->normalCopy->resize(n, n);
  if (ws->rhs) ws->rhs->resize(n, 1);
  if (ws->solution) ws->solution->resize(1, n);
  if (ws->transposedA) ws->transposedA->resize(n, m);
  // LAPACK writes n pivots: a block from creation for fewer columns must grow.
  if (!ws->pivots || countedBlockCount(ws->pivots) < n) {
    // The larger block is obtained before the old one is released. If that fails, the old pointer
    // stays valid and workspaceReady rejects it as too short.
    LapackInt* grown = allocZeroedArray<LapackInt>(n);
    if (grown) {
      freeCountedBlock(ws->pivots);
      ws->pivots = grown;
    }
  }
}

void destroyInteriorPointWorkspace(InteriorPointWorkspace* ws) {
  if (!ws) return;
  hookDelete(ws->x);
  hookDelete(ws->u);
  hookDelete(ws->p);
  hookDelete(ws->q);
  hookDelete(ws->w);
  hookDelete(ws->g);
  hookDelete(ws->scaledA);
  hookDelete(ws->normal);
  hookDelete(ws->rhs);
  hookDelete(ws->solution);
  hookDelete(ws->normalCopy);
  freeCountedBlock(ws->pivots);
  hookDelete(ws->dx);
  hookDelete(ws->adx);
  hookDelete(ws->du);
  hookDelete(ws->dp);
  hookDelete(ws->dq);
  hookDelete(ws->transposedA);
  // The block came from hookAlloc, not hookNew, and goes last because the members are read from
  // it.
  hookFree(ws);
}

bool interiorPointWorkspaceFits(const InteriorPointWorkspace* ws, int32_t m, int32_t n) {
  if (!ws) return false;
  // Compares creation sizes only. A workspace that does not fit can still be passed to the solver,
  // which reshapes it.
  return static_cast<int32_t>(ws->rows) >= m && static_cast<int32_t>(ws->cols) >= n;
}

bool solveInteriorPoint(const RowMatrix* A, const FloatVector* b, const FloatVector* x0,
                        FloatVector* x, uint32_t maxIterations, InteriorPointWorkspace* ws) {
  if (!A || !b || !x) return false;
  const uint32_t m = A->rows;
  const uint32_t n = A->cols;
  const uint64_t count = static_cast<uint64_t>(m) * n;
  // Shapes and pointers must be settled before the finite checks below read the data.
  if (b->size != m || (m && !b->data) || (count && !A->block())) return false;
  if (x0 && (x0->size < n || (n && !x0->data))) return false;
  if (!allFinite(A->block(), count) || !allFinite(b->data, m) || (x0 && !allFinite(x0->data, n)))
    return false;

  if (ws) return solveWithWorkspace(A, b, x0, x, maxIterations, ws);
  InteriorPointWorkspace* own = nullptr;
  if (!createInteriorPointWorkspace(&own, m, n)) return false;
  const bool ok = solveWithWorkspace(A, b, x0, x, maxIterations, own);
  destroyInteriorPointWorkspace(own);
  return ok;
}

}  // namespace vizar
