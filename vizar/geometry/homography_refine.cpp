/*
 * Fits a projective map to point pairs by repeated multiplicative updates in normalised
 * coordinates. refineHomography checks the arguments and supplies a temporary workspace when the
 * caller has none; refineWithWorkspace then sizes the buffers, normalises both point sets into
 * them, steps the start hypotheses with stepHypothesis and maps the winner back to input
 * coordinates. The hypotheses share the residual, jacobian, step and solver buffers, so they are
 * stepped one after the other and a workspace can serve one call at a time.
 */
#include "vizar/geometry/homography_refine.h"

#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/finite_values.h"
#include "vizar/geometry/homography_dlt.h"

namespace vizar {
namespace {

constexpr uint32_t kGenerators = 8;
constexpr int kPasses = 4;
constexpr uint32_t kSolverIterations = 4;

// Centroid and the scale that brings the mean distance to it to sqrt 2.
struct PointNormalization {
  float s, mx, my;
};

// n must be at least 1. For (0, 0) and (6, 8) the mean is (3, 4), both distances are 5 and the
// scale is 1.4142 / 5 = 0.283.
PointNormalization measurePoints(const Point2f* points, int32_t n) {
  float sx = 0.0f, sy = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sx += points[i].x;
    sy += points[i].y;
  }
  const float mx = sx / static_cast<float>(n);
  const float my = sy / static_cast<float>(n);
  float dist = 0.0f;
  for (int32_t i = 0; i < n; ++i) dist += std::hypot(points[i].x - mx, points[i].y - my);
  return {1.4142135f / (dist / static_cast<float>(n)), mx, my};
}

// A zero spread gives an infinite scale, a non-finite point a NaN one.
bool usable(const PointNormalization& t) {
  // The scale becomes zero when the summed distance overflows to infinity, and inverseMatrix would
  // then divide by it.
  return std::isfinite(t.s) && t.s != 0.0f && std::isfinite(t.mx) && std::isfinite(t.my);
}

PaddedMatrix3 forwardMatrix(const PointNormalization& t) {
  PaddedMatrix3 T = {};
  T.at(0, 0) = t.s;
  T.at(0, 2) = -t.s * t.mx;
  T.at(1, 1) = t.s;
  T.at(1, 2) = -t.s * t.my;
  T.at(2, 2) = 1.0f;
  return T;
}

PaddedMatrix3 inverseMatrix(const PointNormalization& t) {
  // Undoing s (x - mx) gives x = x' / s + mx, so the translation is the mean itself, without the
  // scale.
  const float r = 1.0f / t.s;
  PaddedMatrix3 T = {};
  T.at(0, 0) = r;
  T.at(0, 2) = t.mx;
  T.at(1, 1) = r;
  T.at(1, 2) = t.my;
  T.at(2, 2) = 1.0f;
  return T;
}

PaddedMatrix3 product(const PaddedMatrix3& A, const PaddedMatrix3& B) {
  PaddedMatrix3 C = {};
  multiplyPaddedMatrix3(&C, &A, &B);
  return C;
}

PaddedMatrix3 identity3() {
  PaddedMatrix3 I = {};
  I.at(0, 0) = I.at(1, 1) = I.at(2, 2) = 1.0f;
  return I;
}

// The diagonal x4, -x4 - x5, x5 sums to zero for any coefficients, as sl(3) requires. The
// placement of the entries must agree with generatorTimes, because the step solved from the
// Jacobian is turned into a matrix here.
void generatorMatrix(const float* x, PaddedMatrix3* out) {
  *out = PaddedMatrix3{};
  out->at(0, 0) = x[4];
  out->at(0, 1) = x[2];
  out->at(0, 2) = x[0];
  out->at(1, 0) = x[3];
  out->at(1, 1) = -x[4] - x[5];
  out->at(1, 2) = x[1];
  out->at(2, 0) = x[6];
  out->at(2, 1) = x[7];
  out->at(2, 2) = x[5];
}

void generatorTimes(uint32_t k, const float p[3], float q[3]) {
  // Cleared first because each case sets just its non-zero components; p and q must therefore be
  // different arrays.
  q[0] = q[1] = q[2] = 0.0f;
  switch (k) {
    case 0: q[0] = p[2]; break;
    case 1: q[1] = p[2]; break;
    case 2: q[0] = p[1]; break;
    case 3: q[1] = p[0]; break;
    case 4: q[0] = p[0]; q[1] = -p[1]; break;
    case 5: q[1] = -p[1]; q[2] = p[2]; break;
    case 6: q[2] = p[0]; break;
    default: q[2] = p[1]; break;
  }
}

// Quotient rule for p0 / p2 and p1 / p2 when p moves along q. With p = (2, 3, 5) and q = (0, 0, 2)
// it gives (-0.16, -0.24): a growing p2 pulls the image point towards the origin.
void perspectiveDerivative(const float p[3], const float q[3], float out[2]) {
  out[0] = (q[0] - p[0] * q[2] / p[2]) / p[2];
  out[1] = (q[1] - p[1] * q[2] / p[2]) / p[2];
}

void mapPoint(const PaddedMatrix3& H, float x, float y, float p[3]) {
  for (int r = 0; r < 3; ++r) p[r] = H.at(r, 0) * x + H.at(r, 1) * y + H.at(r, 2);
}

bool matrixHas(const RowMatrix* M, uint32_t r, uint32_t c) {
  return M && M->rows == r && M->cols == c && M->block();
}

bool workspaceReady(const HomographyRefineWorkspace* ws, uint32_t n) {
  // The resize reports no failure, so the shapes are compared here. step and solver are only
  // tested for presence, since resizing leaves them alone.
  return matrixHas(ws->src, n, 2) && matrixHas(ws->dst, n, 2) &&
         matrixHas(ws->jacobian, 2 * n, kGenerators) && ws->residual &&
         ws->residual->size == 2 * n && ws->step && ws->solver;
}

// One robust step of Hn and its summed transfer error afterwards. False, Hn
// unchanged, when the solver fails.
bool stepHypothesis(HomographyRefineWorkspace* ws, uint32_t n, PaddedMatrix3* Hn, float* error) {
  const RowMatrix& src = *ws->src;
  const RowMatrix& dst = *ws->dst;
  float* residual = ws->residual->data;
  for (uint32_t i = 0; i < n; ++i) {
    float p[3];
    mapPoint(*Hn, src.at(i, 0), src.at(i, 1), p);
    // Target minus projection: the Jacobian holds the derivative of the projection, so a step
    // whose product with it matches the residual moves the projection towards dst. Rows 2i and 2i
    // + 1 belong to pair i in both.
    residual[2 * i] = dst.at(i, 0) - p[0] / p[2];
    residual[2 * i + 1] = dst.at(i, 1) - p[1] / p[2];
  }
  fillSl3Jacobian(ws->src, Hn, ws->jacobian);
  if (!solveInteriorPoint(ws->jacobian, ws->residual, nullptr, ws->step, kSolverIterations,
                          ws->solver))
    return false;

  PaddedMatrix3 A;
  generatorMatrix(ws->step->data, &A);
  const PaddedMatrix3 A2 = product(A, A);
  // Second-order series of the exponential, I + A + A^2 / 2. For a diagonal A an entry of 0.1
  // becomes 1.105 against e^0.1 = 1.1052, so the determinant stays only near 1; the final division
  // by R(2, 2) takes out the common scale.
  PaddedMatrix3 E = {};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) E.at(r, c) = (r == c ? 1.0f : 0.0f) + A.at(r, c) + 0.5f * A2.at(r, c);
  *Hn = product(E, *Hn);

  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    float p[3];
    mapPoint(*Hn, src.at(i, 0), src.at(i, 1), p);
    sum += std::hypot(p[0] / p[2] - dst.at(i, 0), p[1] / p[2] - dst.at(i, 1));
  }
  *error = sum;
  return true;
}

bool refineWithWorkspace(const Point2f* src, const Point2f* dst, uint32_t n, Homography* H,
                         const Homography* H0, HomographyRefineWorkspace* ws) {
  resizeHomographyRefineWorkspace(ws, n);
  if (!workspaceReady(ws, n)) return false;

  const PointNormalization ts = measurePoints(src, static_cast<int32_t>(n));
  const PointNormalization td = measurePoints(dst, static_cast<int32_t>(n));
  if (!usable(ts) || !usable(td)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    ws->src->at(i, 0) = ts.s * (src[i].x - ts.mx);
    ws->src->at(i, 1) = ts.s * (src[i].y - ts.my);
    ws->dst->at(i, 0) = td.s * (dst[i].x - td.mx);
    ws->dst->at(i, 1) = td.s * (dst[i].y - td.my);
  }

  PaddedMatrix3 hypotheses[2];
  int live = 1;
  if (H0) {
    PaddedMatrix3 prior = {};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) prior.at(r, c) = H0->h[3 * r + c];
    // If dst = H0 src, then Td dst = (Td H0 Ts^-1) (Ts src), which is the same map between
    // normalised points.
    hypotheses[0] = product(product(forwardMatrix(td), prior), inverseMatrix(ts));
  } else {
    hypotheses[0] = identity3();
    hypotheses[1] = identity3();
    // diag(-1, -1, 1) turns about the origin, which normalisation has moved to the centroid, so
    // this start suits point sets upside down relative to each other.
    hypotheses[1].at(0, 0) = hypotheses[1].at(1, 1) = -1.0f;
    live = 2;
  }

  // The solver is deterministic and a failed step leaves its hypothesis as it
  // was, so once the single remaining hypothesis fails every later pass would
  // fail too: stop at the first failure.
  PaddedMatrix3 Hn = hypotheses[0];
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass == 0 && live == 2) {
      float e0 = 0.0f, e1 = 0.0f;
      const bool ok0 = stepHypothesis(ws, n, &hypotheses[0], &e0);
      const bool ok1 = stepHypothesis(ws, n, &hypotheses[1], &e1);
      if (!ok0 && !ok1) return false;
      // When one start fails the other carries on; a tie keeps the identity.
      Hn = (!ok0 || (ok1 && e0 > e1)) ? hypotheses[1] : hypotheses[0];
      continue;
    }
    float e = 0.0f;
    if (!stepHypothesis(ws, n, &Hn, &e)) return false;
  }

  const PaddedMatrix3 R = product(product(inverseMatrix(td), Hn), forwardMatrix(ts));
  // A zero or NaN R(2, 2) needs no test of its own: the last entry, divided by itself, becomes
  // NaN, which allFinite rejects.
  const float scale = R.at(2, 2);
  float out[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = R.at(r, c) / scale;
  if (!allFinite(out, 9)) return false;
  // H0 was read before the first step and H is written only here, so both may be the same object.
  std::memcpy(H->h, out, sizeof out);
  return true;
}

}  // namespace

bool createHomographyRefineWorkspace(HomographyRefineWorkspace** ws, uint32_t n) {
  if (!ws) return false;
  *ws = nullptr;
  auto* r = static_cast<HomographyRefineWorkspace*>(hookAlloc(sizeof(HomographyRefineWorkspace)));
  if (!r) return false;
  // Null members let destroyHomographyRefineWorkspace run on a half-built workspace when a later
  // allocation fails.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->n = n;
  bool ok = true;
  const uint32_t shapes[3][2] = {{n, 2}, {n, 2}, {2 * n, kGenerators}};
  RowMatrix** matrices[3] = {&r->src, &r->dst, &r->jacobian};
  for (int i = 0; i < 3; ++i) {
    *matrices[i] = hookNew<RowMatrix>();
    if (!*matrices[i] || !(*matrices[i])->resize(shapes[i][0], shapes[i][1])) ok = false;
  }
  r->residual = hookNew<FloatVector>(2 * n);
  // The constructor cannot return a failure, so the size tells whether the storage was obtained.
  if (!r->residual || r->residual->size != 2 * n) ok = false;
  r->step = hookNew<FloatVector>(kGenerators);
  if (!r->step || r->step->size != kGenerators) ok = false;
  if (!createInteriorPointWorkspace(&r->solver, 2 * n, kGenerators)) ok = false;
  if (!ok) {
    destroyHomographyRefineWorkspace(r);
    return false;
  }
  *ws = r;
  return true;
}

void destroyHomographyRefineWorkspace(HomographyRefineWorkspace* ws) {
  if (!ws) return;
  hookDelete(ws->src);
  hookDelete(ws->dst);
  hookDelete(ws->jacobian);
  hookDelete(ws->residual);
  hookDelete(ws->step);
  destroyInteriorPointWorkspace(ws->solver);
  hookFree(ws);
}

void resizeHomographyRefineWorkspace(HomographyRefineWorkspace* ws, uint32_t n) {
  if (!ws) return;
  if (ws->src) ws->src->resize(n, 2);
  if (ws->dst) ws->dst->resize(n, 2);
  if (ws->jacobian) ws->jacobian->resize(2 * n, kGenerators);
  if (ws->residual) ws->residual->resize(2 * n);
}

bool refineHomography(const Point2f* src, const Point2f* dst, int32_t n, Homography* H,
                      const Homography* H0, HomographyRefineWorkspace* ws) {
  // Eight parameters need four pairs; the 2n rows must also fit in 32 bits.
  if (!src || !dst || !H || n < 4 || n > INT32_MAX / 2) return false;
  const uint32_t count = static_cast<uint32_t>(n);
  if (ws) return refineWithWorkspace(src, dst, count, H, H0, ws);
  HomographyRefineWorkspace* own = nullptr;
  if (!createHomographyRefineWorkspace(&own, count)) return false;
  const bool ok = refineWithWorkspace(src, dst, count, H, H0, own);
  destroyHomographyRefineWorkspace(own);
  return ok;
}

void fillSl3Jacobian(const RowMatrix* points, const PaddedMatrix3* H, RowMatrix* J) {
  if (!points || !H || !J || !J->block()) return;
  std::memset(J->block(), 0, static_cast<size_t>(J->rows) * J->cols * sizeof(float));
  // Halving J->rows avoids the overflow that 2 * points->rows could have in 32 bits. A refused
  // shape leaves J all zero because the clearing came first; spare rows and columns stay zero too.
  if (J->cols < kGenerators || J->rows / 2 < points->rows || points->cols < 2) return;
  for (uint32_t i = 0; i < points->rows; ++i) {
    float p[3];
    mapPoint(*H, points->at(i, 0), points->at(i, 1), p);
    for (uint32_t k = 0; k < kGenerators; ++k) {
      float q[3], d[2];
      generatorTimes(k, p, q);
      perspectiveDerivative(p, q, d);
      J->at(2 * i, k) = d[0];
      J->at(2 * i + 1, k) = d[1];
    }
  }
}

void normalizePoints(const Point2f* points, int32_t n, Point2f* out, PaddedMatrix3* T,
                     PaddedMatrix3* Tinv) {
  if (!points || !out || !T || !Tinv || n < 1) return;
  // Measured before the first write, and each point is read before its slot is written, so out may
  // be the same array as points.
  const PointNormalization t = measurePoints(points, n);
  for (int32_t i = 0; i < n; ++i) out[i] = {t.s * (points[i].x - t.mx), t.s * (points[i].y - t.my)};
  *T = forwardMatrix(t);
  *Tinv = inverseMatrix(t);
}

void applySl3Generator(uint32_t k, const float p[3], float out[3]) {
  // Needed because generatorTimes treats every index above 6 as generator 7.
  if (k >= kGenerators) return;
  generatorTimes(k, p, out);
}

void buildSl3Matrix(const FloatVector* x, PaddedMatrix3* out) {
  if (!x || !out || x->size < kGenerators) return;
  generatorMatrix(x->data, out);
}

void sl3PointDerivative(const void* /*unused*/, uint32_t k, const float p[3], float out[2]) {
  if (k >= kGenerators) return;
  float q[3];
  generatorTimes(k, p, q);
  perspectiveDerivative(p, q, out);
}

bool isAtLeast(const int32_t* a, int32_t b) { return *a >= b; }

}  // namespace vizar
