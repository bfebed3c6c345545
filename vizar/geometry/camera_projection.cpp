/*
 * Maps points to pixels and pixels to rays with 3 x 3 matrices whose rows are four floats apart.
 * Projection subtracts the camera centre, applies rotation and intrinsics, tests the depth and
 * only then divides by it. Back-projection runs the other way, from a pixel to a unit direction,
 * which a plane intersection can turn into a depth. Results are built in locals where an output
 * could overlap an input matrix or vector.
 */
#include "vizar/geometry/camera_projection.h"

#include <cfloat>
#include <cmath>

#include "vizar/geometry/padded_matrix.h"

namespace vizar {

namespace {


inline void multiplyPadded(float out[3], const PaddedMatrix3* M, const float v[3]) {
  for (int r = 0; r < 3; ++r) out[r] = dot3(M->m + 4 * r, v);
}

// Only a length of exactly 0 is left alone, since dividing by it would turn the vector into NaN.
inline void normalizeUnlessZero(float v[3]) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len != 0.0f) {
    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
  }
}

}  // namespace

void multiplyPaddedByTransposed(PaddedMatrix3* out, const PaddedMatrix3* A, const PaddedMatrix3* B) {
  // The product is gathered here first, so out may be A or B itself. The padding floats of out are
  // not written.
  PaddedMatrix3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.at(i, j) = dot3(A->m + 4 * i, B->m + 4 * j);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out->at(i, j) = r.at(i, j);
}

void projectPoints(const CameraIntrinsics* K, const PaddedMatrix3* R, const float t[3], uint32_t n,
                   const Point3f* X, Point2f* out, uint8_t* visible) {
  PaddedMatrix3 M;
  // K R^T is formed once for the whole batch; its third row gives the depth and the first two give
  // the pixel before division.
  multiplyPaddedByTransposed(&M, &K->K, R);
  for (uint32_t i = 0; i < n; ++i) {
    const float d[3] = {X[i].x - t[0], X[i].y - t[1], X[i].z - t[2]};
    const float z = dot3(M.m + 8, d);
    // Written as "not at least" so that a NaN depth counts as not visible.
    if (!(z >= FLT_EPSILON)) {
      if (visible) visible[i] = 0;
      continue;
    }
    const float r = 1.0f / z;
    out[i].x = r * dot3(M.m, d);
    out[i].y = r * dot3(M.m + 4, d);
    if (visible) visible[i] = 1;
  }
}

bool projectWorldPoint(Point2f* out, const CameraIntrinsics* K, const float C[3],
                       const PaddedMatrix3* M, const float X[3], uint8_t allowNegative) {
  const float d[3] = {X[0] - C[0], X[1] - C[1], X[2] - C[2]};
  float c[3];
  // M is applied as it stands, whereas projectPoints transposes its R. A pose passed to both must
  // be transposed for one of them.
  multiplyPadded(c, M, d);
  float p[3];
  multiplyPadded(p, &K->K, c);
  const float z = p[2];
  const bool refused = allowNegative ? (-FLT_EPSILON < z && z < FLT_EPSILON) : (z < FLT_EPSILON);
  if (refused) {
    out->x = 0.0f;
    out->y = 0.0f;
    return false;
  }
  out->x = p[0] / z;
  out->y = p[1] / z;
  return true;
}

void backprojectToRay(float out[3], const float* u, const float* v, const PaddedMatrix3* M) {
  const float h[3] = {*u, *v, 1.0f};
  float r[3];
  multiplyPadded(r, M, h);
  normalizeUnlessZero(r);
  out[0] = r[0];
  out[1] = r[1];
  out[2] = r[2];
}

void backprojectToRotatedRay(float out[3], const float* u, const float* v, const PaddedMatrix3* M,
                             const PaddedMatrix3* R) {
  float r[3];
  backprojectToRay(r, u, v, M);
  float rr[3];
  multiplyPadded(rr, R, r);
  // Rounding in R can change the length a little, so the ray is scaled again after the turn.
  normalizeUnlessZero(rr);
  out[0] = rr[0];
  out[1] = rr[1];
  out[2] = rr[2];
}

void toHomogeneous(float out[3], const Point2f* in) {
  out[0] = in->x;
  out[1] = in->y;
  out[2] = 1.0f;
}

bool rayDepthsToPlane(const RowMatrix* rays, const float normal[3], const float* d,
                      FloatVector* out) {
  if (!rays || !out) return false;
  if (rays->rows > 0 && rays->cols < 3) return false;  // a ray needs three components
  if (!out->resize(rays->rows)) return false;
  for (uint32_t i = 0; i < rays->rows; ++i) {
    // Putting X = s * ray into normal . X = d gives s = d / (normal . ray). For normal (0, 0, 1),
    // ray (0, 0, 2) and d = 4 that is 2, so s counts ray lengths and is a true distance only for
    // unit rays.
    const float den = dot3(normal, rays->row(i));
    if (-FLT_EPSILON < den && den < FLT_EPSILON) {
      // Depths already stored for earlier rays are cleared too, so a failed call leaves no partial
      // result.
      for (uint32_t j = 0; j < out->size; ++j) (*out)[j] = 0.0f;
      return false;
    }
    (*out)[i] = *d / den;
  }
  return true;
}

// Strict, so equal values compare false both ways, as a sort predicate must.
bool compareValueDescending(const IndexedValue* a, const IndexedValue* b) {
  return a->value > b->value;
}

bool compareValueAscending(const IndexedValue* a, const IndexedValue* b) {
  return b->value > a->value;
}

}  // namespace vizar
