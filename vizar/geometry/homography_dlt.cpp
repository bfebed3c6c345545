/*
 * Estimates plane homographies from point pairs and applies, rescales, inverts and composes them.
 * The least-squares estimator optionally normalises both point sets, fills a 2n x 9 system in
 * column order, takes its last right singular vector and undoes the normalisation. The four-point
 * solver instead inverts an 8 x 8 system through a pivoted LU and refuses it when the LU reports
 * an exact zero pivot, a report that the public LU functions drop. Both estimators build H in a
 * local array and copy it out as their last step, so a false return leaves the caller's H as it
 * was.
 */
#include "vizar/geometry/homography_dlt.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/finite_values.h"
#include "vizar/core/float_vector.h"
#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/lapack_drivers.h"
#include "vizar/geometry/planar_pose_epnp.h"
#include "vizar/geometry/scoped_array.h"

namespace vizar {

namespace {

constexpr float kSqrt2 = 1.4142135f;

// The pivot that stands in for an exact zero (the subnormal 0x000116C2).
inline float tinyPivot() {
  const uint32_t bits = 0x000116C2u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// Centroid to the origin, mean distance to sqrt 2. False for a set without
// spread (all points equal) or a non-finite scale.
bool normalizePointSet(const Point2f* points, int32_t n, Point2f* out, float* scale, float* mx,
                       float* my) {
  // The corners (0,0), (2,0), (2,2), (0,2) have centroid (1,1) and mean distance sqrt 2, so s is
  // about 1 and they become (-1,-1), (1,-1), (1,1), (-1,1). For n = 0 the divisions give NaN and
  // the test below returns false.
  float sx = 0.0f, sy = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sx += points[i].x;
    sy += points[i].y;
  }
  const float fn = static_cast<float>(n);
  const float cx = sx / fn, cy = sy / fn;
  float dist = 0.0f;
  for (int32_t i = 0; i < n; ++i) dist += std::hypot(points[i].x - cx, points[i].y - cy);
  dist /= fn;
  const float s = kSqrt2 / dist;
  // Written as a negation so that a NaN distance fails too; the second test catches a distance so
  // small that the quotient overflows. No output has been written at this point.
  if (!(dist > 0.0f) || !std::isfinite(s)) return false;
  const float smx = s * cx, smy = s * cy;
  for (int32_t i = 0; i < n; ++i) {
    out[i].x = s * points[i].x - smx;
    out[i].y = s * points[i].y - smy;
  }
  *scale = s;
  *mx = cx;
  *my = cy;
  return true;
}

// The result follows the layout that estimateHomographyDlt imposes on a caller's buffer: the 9 x
// 2n system first, the LAPACK work right after it. For n = 4 that is 72 + 40 floats. Change both
// functions together.
uint64_t homographyDltWorkFloats(int32_t n) {
  if (n < 4) return 0;
  const uint64_t m = 2ull * static_cast<uint64_t>(n);
  // The product is formed in 64 bits and tested before the narrowing cast. Since 9 m is 18 n, the
  // largest n that passes is 119304647.
  const LapackInt lwork = 9 * m > INT32_MAX ? -1 : svdWorkSize(static_cast<LapackInt>(m), 9);
  if (lwork < 1) return 0;  // more pairs than one decomposition can take
  return 9 * m + static_cast<uint64_t>(lwork);
}

bool estimateHomographyDlt(const Point2f* src, const Point2f* dst, int32_t n, Homography* H,
                           float* work, uint8_t normalize) {
  if (n < 4 || !src || !dst || !H) return false;
  const uint64_t m64 = 2ull * static_cast<uint64_t>(n);
  // The system's 9 x 2n entries must be countable in LapackInt.
  const LapackInt lwork = svdWorkSize(static_cast<LapackInt>(9 * m64 > INT32_MAX ? 0 : m64), 9);
  if (lwork < 1) return false;
  const uint32_t m = static_cast<uint32_t>(m64);

  // Normalised copies live in one per-call block (the points may not be ours to change).
  ScopedArray<Point2f> normalized(normalize ? 2ull * static_cast<uint64_t>(n) : 0);
  // From here on the system is filled through s and d, which point either at the caller's pairs or
  // at the normalised copies.
  const Point2f* s = src;
  const Point2f* d = dst;
  float ss = 1.0f, smx = 0.0f, smy = 0.0f, ds = 1.0f, dmx = 0.0f, dmy = 0.0f;
  if (normalize) {
    // One block serves both sets: the source copies take entries 0 to n - 1, the target copies n
    // to 2n - 1.
    Point2f* ns = normalized.get();
    if (!ns) return false;
    if (!normalizePointSet(src, n, ns, &ss, &smx, &smy) ||
        !normalizePointSet(dst, n, ns + n, &ds, &dmx, &dmy))
      return false;
    s = ns;
    d = ns + n;
  }

  // Only the right singular vectors are read, so no left factor is formed:
  // the system and the LAPACK work are all the storage.
  RowMatrix systemMatrix;
  ScopedArray<float> ownWork(work ? 0 : static_cast<uint64_t>(lwork));
  float* a;
  float* lapackWork;
  if (work) {
    a = work;
    lapackWork = work + 9ull * m;
  } else {
    // Nine rows of m floats: each row of this row-major block is one column of the m x 9 system,
    // which is the column order that LAPACK expects.
    if (!systemMatrix.resize(9, m)) return false;
    a = systemMatrix.block();
    lapackWork = ownWork.get();  // null: the driver then takes its own
  }
  // Column order, leading dimension m: the y equation of each pair first.
  for (int32_t i = 0; i < n; ++i) {
    // Multiplying x' = (h0 x + h1 y + h2) / (h6 x + h7 y + h8) by its denominator gives one
    // equation linear in h, and y' gives another. The pair (2,3) -> (5,7) yields row0 = {0,0,0,
    // 2,3,1, -14,-21,-7} and row1 = {2,3,1, 0,0,0, -10,-15,-5}.
    const float x = s[i].x, y = s[i].y, xp = d[i].x, yp = d[i].y;
    const uint32_t r0 = 2 * static_cast<uint32_t>(i), r1 = r0 + 1;
    const float row0[9] = {0, 0, 0, x, y, 1, -yp * x, -yp * y, -yp};
    const float row1[9] = {x, y, 1, 0, 0, 0, -xp * x, -xp * y, -xp};
    for (uint32_t j = 0; j < 9; ++j) {
      a[r0 + m * j] = row0[j];
      a[r1 + m * j] = row1[j];
    }
  }
  float vt[81], sv[9];
  if (!computeSvdRightVectors(a, static_cast<LapackInt>(m), 9, vt, sv, lapackWork)) return false;
  // vt is a 9 x 9 matrix in column order, so vt[8 + 9 j] walks along its last row: the unit vector
  // h that makes |A h| smallest.
  const float v8 = vt[8 + 9 * 8];
  // h8 = 0 means that the source origin (the centroid, when normalising) maps to infinity; such an
  // H cannot be scaled to h8 = 1.
  if (v8 == 0.0f) return false;
  float h[9];
  for (int j = 0; j < 8; ++j) h[j] = vt[8 + 9 * j] / v8;
  // This is 1 for a finite v8 but NaN for a NaN or infinite one, so a bad vector still reaches the
  // finiteness test below.
  h[8] = v8 / v8;

  if (normalize) {
    // Td and Ts are the matrices of the two normalisations, x -> scale (x - centroid). Hn links
    // the normalised points, Td x' ~ Hn Ts x, hence H = Td^-1 Hn Ts.
    PaddedMatrix3 Td = {}, TdInv, Hn, Ts = {}, tmp, out;
    Td.at(0, 0) = ds;
    Td.at(0, 2) = -ds * dmx;
    Td.at(1, 1) = ds;
    Td.at(1, 2) = -ds * dmy;
    Td.at(2, 2) = 1.0f;
    Ts.at(0, 0) = ss;
    Ts.at(0, 2) = -ss * smx;
    Ts.at(1, 1) = ss;
    Ts.at(1, 2) = -ss * smy;
    Ts.at(2, 2) = 1.0f;
    if (!invertPaddedMatrix3(&Td, &TdInv)) return false;
    for (int i = 0; i < 9; ++i) Hn.at(i / 3, i % 3) = h[i];
    multiplyPaddedMatrix3(&tmp, &TdInv, &Hn);
    multiplyPaddedMatrix3(&out, &tmp, &Ts);
    for (int i = 0; i < 9; ++i) h[i] = out.at(i / 3, i % 3);
  }
  // A degenerate configuration must not come back as a success full of NaN.
  if (!allFinite(h, 9)) return false;
  std::memcpy(H->h, h, sizeof h);
  return true;
}

void applyHomography(const Point2f* points, int32_t n, const Homography* H, Point2f* out) {
  const float* h = H->h;
  for (int32_t i = 0; i < n; ++i) {
    // Both coordinates are read before out[i] is written, which is what lets out be the same array
    // as points.
    const float x = points[i].x, y = points[i].y;
    const float w = (x * h[6] + y * h[7]) + h[8];
    // Just an exact zero is marked; a tiny w still divides and gives very large coordinates. The
    // marker is a NaN and compares unequal even to itself, so look for it by its bits or with
    // isnan.
    if (w == 0.0f) {
      out[i].x = infinityMarker();
      out[i].y = infinityMarker();
      continue;
    }
    out[i].x = (x * h[0] + y * h[1] + h[2]) / w;
    out[i].y = (x * h[3] + y * h[4] + h[5]) / w;
  }
}

// Takes the point as (x, y, w), so (2, 4, 2) stands for (1, 2). Unlike applyHomography it does not
// test the denominator: d = 0 gives infinities or NaN. *u is stored before h3 to h5 are read, so u
// must not point into H.
void mapHomogeneousPoint(const Homography* H, float* u, float* v, float x, float y, float w) {
  const float* h = H->h;
  const float d = x * h[6] + y * h[7] + w * h[8];
  *u = (x * h[0] + y * h[1] + w * h[2]) / d;
  *v = (x * h[3] + y * h[4] + w * h[5]) / d;
}

void rescaleHomography(const Homography* H, const float* s, Homography* out) {
  const float scale = *s;
  const float inv = 1.0f / scale;
  const float* h = H->h;
  // In S H S^-1 the factors cancel in the upper left 2 x 2 block, while the translation grows by s
  // and the perspective row shrinks by it. The full result is formed before the copy, so that out
  // may be H.
  const float r[9] = {h[0], h[1], scale * h[2], h[3], h[4], scale * h[5], inv * h[6], inv * h[7], h[8]};
  std::memcpy(out->h, r, sizeof r);
}

// out must not overlap in: the later entries still read elements of in after the first ones have
// been stored. A zero determinant gives infinities or NaN.
void invertMatrix3x3(const float in[9], float out[9]) {
  const float* a = in;
  const float det = a[0] * a[4] * a[8] + a[3] * a[7] * a[2] + a[6] * a[1] * a[5] -
                    a[7] * (a[0] * a[5]) - a[4] * a[2] * a[6] - a[8] * (a[3] * a[1]);
  out[0] = (a[4] * a[8] - a[7] * a[5]) / det;
  out[1] = (a[2] * a[7] - a[1] * a[8]) / det;
  out[2] = (a[1] * a[5] - a[2] * a[4]) / det;
  out[3] = (a[5] * a[6] - a[3] * a[8]) / det;
  out[4] = (a[0] * a[8] - a[2] * a[6]) / det;
  out[5] = (a[2] * a[3] - a[0] * a[5]) / det;
  out[6] = (a[3] * a[7] - a[4] * a[6]) / det;
  out[7] = (a[1] * a[6] - a[0] * a[7]) / det;
  out[8] = (a[0] * a[4] - a[1] * a[3]) / det;
}

void composePlaneHomography(const PaddedMatrix3* A, const CameraIntrinsics* K, const float n[3],
                            const PaddedMatrix3* F, const float p[3], const PaddedMatrix3* R,
                            const float t[3], PaddedMatrix3* H) {
  PaddedMatrix3 Ainv;
  if (!invertPaddedMatrix3(A, &Ainv)) return;
  PaddedMatrix3 KRt, G, KRtG, out;
  multiplyPaddedByTransposed(&KRt, &K->K, R);
  // Reading H from the right: A^-1 takes a pixel to plane coordinates q, G q is the vector from
  // the camera centre t to that plane point when n picks the last component of q, R^T turns it
  // into camera axes and K projects it.
  const float pt[3] = {p[0] - t[0], p[1] - t[1], p[2] - t[2]};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) G.at(i, j) = F->at(i, j) + pt[i] * n[j];
  multiplyPaddedMatrix3(&KRtG, &KRt, &G);
  multiplyPaddedMatrix3(&out, &KRtG, &Ainv);
  const float h22 = out.at(2, 2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (i != 2 || j != 2) out.at(i, j) /= h22;
  out.at(2, 2) = h22 / h22;
  // Nine entries are written and the fourth float of each row of H keeps its value. Because the
  // product was built in out, H may be one of the inputs.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) H->at(i, j) = out.at(i, j);
}

void computePlaneHomography(uint32_t width, uint32_t height, const CameraIntrinsics* K,
                            const PaddedMatrix3* R, const float t[3], PaddedMatrix3* H) {
  if (width == 0) return;  // A would be singular
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // A maps plane coordinates to pixels, dividing both axes by the width, so the target is one unit
  // wide. F with p flips y and puts the point on z = 0: in a 640 x 480 image, pixel (480, 120)
  // becomes (0.25, -0.1875, 1) and then (0.25, 0.1875, 0).
  PaddedMatrix3 A = {}, F = {};
  A.at(0, 0) = w;
  A.at(0, 2) = w * 0.5f;
  A.at(1, 1) = w;
  A.at(1, 2) = h * 0.5f;
  A.at(2, 2) = 1.0f;
  F.at(0, 0) = 1.0f;
  F.at(1, 1) = -1.0f;
  F.at(2, 2) = -1.0f;
  const float n[3] = {0, 0, 1}, p[3] = {0, 0, 1};
  composePlaneHomography(&A, K, n, &F, p, R, t, H);
}

bool invertRowMatrix3x3(RowMatrix* M) {
  if (!M || M->rows != 3 || M->cols != 3) return false;
  RowMatrix copy;
  if (!copy.assign(*M)) return false;
  return RowMatrix::invert3x3(M, &copy);
}

void invertToHomography(const PaddedMatrix3* in, Homography* out) {
  PaddedMatrix3 inv;
  if (!invertPaddedMatrix3(in, &inv)) return;  // nothing to write for a singular matrix
  float h[9];
  for (int i = 0; i < 9; ++i) h[i] = inv.at(i / 3, i % 3);
  // h[8] is the divisor itself, so it has to be scaled after the other eight. It ends as 1, or as
  // NaN when it was zero.
  for (int i = 0; i < 8; ++i) h[i] /= h[8];
  h[8] /= h[8];
  std::memcpy(out->h, h, sizeof h);
}

// Double-precision counterpart of applyHomography on packed x, y pairs, with the same exact test
// for w and a double NaN as marker; in place works here too.
void applyHomographyDouble(const double* points, int32_t n, const double H[9], double* out) {
  const uint64_t bits = 0x7FF4000000000000ull;
  double marker;
  std::memcpy(&marker, &bits, sizeof marker);
  for (int32_t i = 0; i < n; ++i) {
    const double x = points[2 * i], y = points[2 * i + 1];
    const double w = (x * H[6] + y * H[7]) + H[8];
    if (w == 0.0) {
      out[2 * i] = marker;
      out[2 * i + 1] = marker;
      continue;
    }
    out[2 * i] = (x * H[0] + y * H[1] + H[2]) / w;
    out[2 * i + 1] = (x * H[3] + y * H[4] + H[5]) / w;
  }
}

PivotVector::PivotVector(uint32_t n) {
  if (n == 0) return;
  data = allocZeroedArray<int32_t>(n);
  // size stays 0 when the allocation fails, so callers detect the failure by comparing size with
  // n.
  if (!data) return;
  size = n;
  capacity = n;
}

PivotVector::~PivotVector() {
  // A nonzero external marks storage that this object does not own and must not free.
  if (!external && data) freeCountedBlock(data);
  data = nullptr;
  size = 0;
}

namespace {

// Leaves U on and above the diagonal of A and the multipliers of L, whose diagonal of ones is not
// stored, below it. pivots[j] is the row exchanged with row j at step j: a sequence of swaps to
// replay in order, not a permutation. parity is the sign of those swaps.
bool decomposeLuChecked(RowMatrix* A, PivotVector* pivots, float* parity, bool* zeroPivot) {
  const uint32_t n = A->rows;
  *zeroPivot = false;
  if (n == 0) {
    *parity = 1.0f;
    return true;
  }
  if (A->cols != n || pivots->size < n) return false;
  FloatVector scale(n);
  if (scale.size != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    float big = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
      const float v = std::fabs(A->at(i, j));
      if (v > big) big = v;
    }
    // A NaN does not exceed big, so a row made up of zeros and NaN is refused as well. A is still
    // unchanged here.
    if (big == 0.0f) return false;
    scale[i] = 1.0f / big;
  }
  *parity = 1.0f;
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i < j; ++i) {
      float sum = A->at(i, j);
      for (uint32_t k = 0; k < i; ++k) sum -= A->at(i, k) * A->at(k, j);
      A->at(i, j) = sum;
    }
    float big = 0.0f;
    uint32_t pivot = j;  // stays j when every candidate is NaN
    for (uint32_t i = j; i < n; ++i) {
      float sum = A->at(i, j);
      for (uint32_t k = 0; k < j; ++k) sum -= A->at(i, k) * A->at(k, j);
      A->at(i, j) = sum;
      const float candidate = scale[i] * std::fabs(sum);
      // With >= the lowest of equally good rows wins, and a column of zeros selects the last row.
      if (candidate >= big) {
        big = candidate;
        pivot = i;
      }
    }
    if (pivot != j) {
      for (uint32_t k = 0; k < n; ++k) {
        const float tmp = A->at(pivot, k);
        A->at(pivot, k) = A->at(j, k);
        A->at(j, k) = tmp;
      }
      *parity = -*parity;
      // Row j's old contents now sit in row pivot and need their scale there; the scale of the
      // finished row j is not used again.
      scale[pivot] = scale[j];
    }
    pivots->data[j] = static_cast<int32_t>(pivot);
    if (A->at(j, j) == 0.0f) {
      A->at(j, j) = tinyPivot();
      *zeroPivot = true;
    }
    if (j + 1 < n) {
      const float inv = 1.0f / A->at(j, j);
      for (uint32_t i = j + 1; i < n; ++i) A->at(i, j) *= inv;
    }
  }
  return true;
}

// Factors a copy of A in lu, then solves A x = e_c for each column c of the identity and stores x
// as column c of A. A is therefore untouched when the factorisation fails, and lu must be a
// different matrix, since its factors are read while A is overwritten.
bool invertMatrixLuChecked(RowMatrix* A, RowMatrix* lu, bool* zeroPivot) {
  *zeroPivot = false;
  if (!A || !lu || A->rows != A->cols) return false;
  const uint32_t n = A->rows;
  if (!lu->assign(*A)) return false;
  PivotVector pivots(n);
  FloatVector b(n);
  if (pivots.size != n || b.size != n) return false;
  float parity = 1.0f;
  if (!decomposeLuChecked(lu, &pivots, &parity, zeroPivot)) return false;
  for (uint32_t c = 0; c < n; ++c) {
    for (uint32_t i = 0; i < n; ++i) b[i] = i == c ? 1.0f : 0.0f;
    // Index of the first nonzero entry of b after the swaps. The entries before it are zero and
    // contribute nothing, so the sums start there.
    int64_t first = -1;
    for (uint32_t i = 0; i < n; ++i) {
      // Replays swap i while substituting forward: with pivots {1, 1}, b = {1, 0} becomes {0, 1}.
      // L has ones on its diagonal, so no division is needed.
      const uint32_t ip = static_cast<uint32_t>(pivots.data[i]);
      float sum = b[ip];
      b[ip] = b[i];
      if (first >= 0) {
        for (uint32_t j = static_cast<uint32_t>(first); j < i; ++j) sum -= lu->at(i, j) * b[j];
      } else if (sum != 0.0f) {
        first = i;
      }
      b[i] = sum;
    }
    // Back substitution through U; testing before the decrement lets the unsigned index reach 0
    // without wrapping.
    for (uint32_t i = n; i-- > 0;) {
      float sum = b[i];
      for (uint32_t j = i + 1; j < n; ++j) sum -= lu->at(i, j) * b[j];
      b[i] = sum / lu->at(i, i);
    }
    for (uint32_t i = 0; i < n; ++i) A->at(i, c) = b[i];
  }
  return true;
}

}  // namespace

bool decomposeLu(RowMatrix* A, PivotVector* pivots, float* parity) {
  bool zeroPivot = false;
  return A && pivots && parity && decomposeLuChecked(A, pivots, parity, &zeroPivot);
}

bool invertMatrixLu(RowMatrix* A, RowMatrix* lu) {
  bool zeroPivot = false;
  return invertMatrixLuChecked(A, lu, &zeroPivot);
}

bool homographyFromFourPoints(const Point2f* src, const Point2f* dst, int32_t n, Homography* H) {
  if (n != 4 || !src || !dst || !H) return false;
  RowMatrix M, lu;
  if (!M.resize(8, 8)) return false;
  float b[8];
  for (int k = 0; k < 4; ++k) {
    // With h8 fixed at 1 its terms move to the right-hand side, leaving eight equations in h0 to
    // h7. The pair (2,3) -> (5,7) gives r0 = {2,3,1, 0,0,0, -10,-15} with b = 5. An H that sends
    // the origin to infinity has no such form.
    const float x = src[k].x, y = src[k].y, X = dst[k].x, Y = dst[k].y;
    const float r0[8] = {x, y, 1, 0, 0, 0, -x * X, -y * X};
    const float r1[8] = {0, 0, 0, x, y, 1, -x * Y, -y * Y};
    for (uint32_t j = 0; j < 8; ++j) {
      M.at(2 * k, j) = r0[j];
      M.at(2 * k + 1, j) = r1[j];
    }
    b[2 * k] = X;
    b[2 * k + 1] = Y;
  }
  // An exact zero pivot means a singular system (collinear or repeated
  // points): the tiny stand-in pivot would give a meaningless H.
  bool zeroPivot = false;
  if (!invertMatrixLuChecked(&M, &lu, &zeroPivot) || zeroPivot) return false;
  float h[9];
  for (uint32_t i = 0; i < 8; ++i) {
    // M now holds the inverse, so h is simply M b.
    float sum = 0.0f;
    for (uint32_t j = 0; j < 8; ++j) sum += M.at(i, j) * b[j];
    h[i] = sum;
  }
  h[8] = 1.0f;
  if (!allFinite(h, 9)) return false;
  std::memcpy(H->h, h, sizeof h);
  return true;
}

}  // namespace vizar
