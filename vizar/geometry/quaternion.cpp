/*
 * Converts rotations between quaternions, matrices, axis and angle, rotation vectors and Euler
 * angles, and composes and interpolates them. Composition goes through hamiltonProduct and
 * quaternion to matrix conversion through quaternionRotationElements, while the way back from a
 * matrix solves a symmetric 4 x 4 eigenproblem. Lengths are taken as given, so a conjugate serves
 * as the inverse only for unit quaternions. Functions keep no state between calls, and many finish
 * their result in locals before writing it, so that an output may be one of the inputs. Small
 * vector and matrix helpers close the file.
 */
#include "vizar/geometry/quaternion.h"

#include <cfloat>
#include <cmath>

#include "platform/crt_math.h"
#include "vizar/core/finite_values.h"
#include "vizar/geometry/lapack_drivers.h"

namespace vizar {

namespace {

constexpr float kPi = 3.14159274f;
constexpr float kTwoPi = 6.2831855f;

inline float sinf32(float x) { return platform::crtSinCosf(x, 0); }
inline float cosf32(float x) { return platform::crtSinCosf(x, 1); }

// r(axis, angle) = (cos(angle/2), sin(angle/2) axis).
inline void axisRotation(const float axis[3], float angle, float out[4]) {
  // A quaternion acts on a vector from both sides, so it carries half the angle: a quarter turn
  // about z gives h = pi/4 and (0.7071, 0, 0, 0.7071). The axis must have unit length for the
  // result to have it.
  const float h = angle * 0.5f;
  const float s = sinf32(h);
  out[0] = cosf32(h);
  out[1] = s * axis[0];
  out[2] = s * axis[1];
  out[3] = s * axis[2];
}

inline void conjugate(const float q[4], float out[4]) {
  out[0] = q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = -q[3];
}

inline float dot4(const float* a, const float* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// Finds the quaternion as the eigenvector of K's largest eigenvalue, which also gives a best fit
// when r is not exactly orthogonal. For the identity K is diag(-1, -1, -1, 3), the eigenvector is
// (0, 0, 0, 1) up to sign, and q becomes (1, 0, 0, 0) up to sign.
bool quaternionFromElements(Quaternion* q, const float r[3][3]) {
  // Upper triangle of K in column order: a[4c + r] = K_rc.
  float a[16] = {};
  a[0] = r[0][0] - r[1][1] - r[2][2];
  a[5] = r[1][1] - r[0][0] - r[2][2];
  a[10] = r[2][2] - r[0][0] - r[1][1];
  a[15] = r[0][0] + r[1][1] + r[2][2];
  a[4] = r[1][0] + r[0][1];
  a[8] = r[2][0] + r[0][2];
  a[9] = r[1][2] + r[2][1];
  a[12] = r[1][2] - r[2][1];
  a[13] = r[2][0] - r[0][2];
  a[14] = r[0][1] - r[1][0];
  float w[4];
  const bool ok = eigenSymmetric4(a, w);
  // The solver leaves the eigenvectors in a as columns in ascending order of eigenvalue, so the
  // last column starts at element 12.
  const float* u = a + 12;
  // The eigenvector is ordered (x, y, z, w), so the scalar moves to the front. The vector part is
  // negated because K's last column holds r12 - r21 and its like, the opposite of 4wx = r21 - r12.
  // q is overwritten even when the result is false.
  q->data[0] = u[3];
  q->data[1] = -u[0];
  q->data[2] = -u[1];
  q->data[3] = -u[2];
  // A non-finite eigenvalue or vector is no quaternion of R.
  return ok && allFinite(w, 4) && allFinite(u, 4);
}

}  // namespace

// As a rotation the product applies b first and then a, so the arguments cannot be swapped. All
// inputs are read before out is written, which is what makes aliasing work.
void hamiltonProduct(const float a[4], const float b[4], float out[4]) {
  const float r0 = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
  const float r1 = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
  const float r2 = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
  const float r3 = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
  out[0] = r0;
  out[1] = r1;
  out[2] = r2;
  out[3] = r3;
}

void quaternionRotationElements(const float q[4], float r[9]) {
  const float w = q[0], x = q[1], y = q[2], z = q[3];
  // The diagonal uses all four squares instead of 1 - 2(...), so a quaternion of length n gives n
  // * n times a rotation: (2, 0, 0, 0) gives 4 on the diagonal.
  r[0] = w * w + x * x - y * y - z * z;
  r[1] = 2.0f * (x * y - w * z);
  r[2] = 2.0f * (x * z + w * y);
  r[3] = 2.0f * (x * y + w * z);
  r[4] = w * w - x * x + y * y - z * z;
  r[5] = 2.0f * (y * z - w * x);
  r[6] = 2.0f * (x * z - w * y);
  r[7] = 2.0f * (y * z + w * x);
  r[8] = w * w - x * x - y * y + z * z;
}

Quaternion interpolateQuaternion(const Quaternion* a, const Quaternion* b, const float* t) {
  float ac[4], d[4], out[4];
  conjugate(a->data, ac);
  // d = b a* is the turn that carries a into b. Each branch below scales d's angle and applies the
  // result on the left of a.
  hamiltonProduct(b->data, ac, d);
  // The two exact cases avoid trigonometry and need no arc choice: at 1 the result keeps b's own
  // sign, and at 2 the sign of d cancels in d d.
  if (*t == 1.0f) {
    hamiltonProduct(d, a->data, out);
  } else if (*t == 2.0f) {
    float dd[4];
    hamiltonProduct(d, d, dd);
    hamiltonProduct(dd, a->data, out);
  } else {
    // d and -d are the same rotation; -d's angle is the shorter arc.
    if (d[0] < 0.0f)
      for (float& e : d) e = -e;
    const float s = std::sqrt(d[1] * d[1] + d[2] * d[2] + d[3] * d[3]);
    // With d[0] >= 0 the arctangent lies in [0, pi/2], so theta lies in [0, pi]. Unlike
    // acos(d[0]), it stays accurate for tiny angles.
    const float theta = 2.0f * std::atan2(s, d[0]);
    float axis[3] = {1.0f, 0.0f, 0.0f};
    // Below FLT_MIN there is no usable direction and 1 / s could overflow. The x axis then does no
    // harm, since theta is practically zero. The negated test sends a NaN length into the
    // division, so it shows in the result.
    if (!(s < FLT_MIN)) {
      const float inv = 1.0f / s;
      axis[0] = d[1] * inv;
      axis[1] = d[2] * inv;
      axis[2] = d[3] * inv;
    }
    // Half of the scaled angle, as a quaternion needs: from 0.3 to 1.1 about z, theta is 0.8, and
    // *t = 0.5 gives h = 0.2, a turn of 0.4 that ends at 0.7. *t is not clamped.
    const float h = 0.5f * theta * *t;
    const float sh = sinf32(h);
    const float r[4] = {cosf32(h), sh * axis[0], sh * axis[1], sh * axis[2]};
    hamiltonProduct(r, a->data, out);
  }
  return Quaternion(out[0], out[1], out[2], out[3]);
}

bool rotationToQuaternion(Quaternion* q, const PaddedMatrix3* R) {
  const float r[3][3] = {{R->at(0, 0), R->at(0, 1), R->at(0, 2)},
                         {R->at(1, 0), R->at(1, 1), R->at(1, 2)},
                         {R->at(2, 0), R->at(2, 1), R->at(2, 2)}};
  return quaternionFromElements(q, r);
}

bool rowMatrixToQuaternion(Quaternion* q, const RowMatrix* R) {
  // A wrong shape is refused before q is touched, unlike a solver failure, which has already
  // written q.
  if (R->rows != 3 || R->cols != 3) return false;
  const float r[3][3] = {{R->at(0, 0), R->at(0, 1), R->at(0, 2)},
                         {R->at(1, 0), R->at(1, 1), R->at(1, 2)},
                         {R->at(2, 0), R->at(2, 1), R->at(2, 2)}};
  return quaternionFromElements(q, r);
}

void slerpQuaternion(Quaternion* out, const Quaternion* a, const Quaternion* b, const double* t) {
  // A copy, so that taking the shorter arc can flip the sign without changing the caller's b.
  float bb[4] = {b->data[0], b->data[1], b->data[2], b->data[3]};
  float p = dot4(a->data, bb);
  if (p < 0.0f) {
    for (float& e : bb) e = -e;
    p = -p;
  }
  // Rounding can lift p just above 1, where the square root and acos below would give NaN.
  if (p > 1.0f) p = 1.0f;
  // 1 - p * p is the squared sine of the angle between the two, the divisor of the weights below.
  // When it is this small the result is simply a, whatever *t is.
  if (std::fabs(1.0f - p * p) < FLT_EPSILON) {
    const float av[4] = {a->data[0], a->data[1], a->data[2], a->data[3]};
    for (int i = 0; i < 4; ++i) out->data[i] = av[i];
    return;
  }
  const float tf = static_cast<float>(*t);
  const float s = std::sqrt(1.0f - p * p);
  const float theta = std::acos(p);
  // The weights are sin((1 - t) theta) / sin(theta) and sin(t theta) / sin(theta). For p = 0.5 and
  // t = 0.5, theta is 60 degrees and both are 0.5 / 0.866 = 0.577.
  const float fa = sinf32(theta - theta * tf) / s;
  const float fb = sinf32(theta * tf) / s;
  float r[4];
  // The sum is completed in r first, so out may be a or b.
  for (int i = 0; i < 4; ++i) r[i] = fa * a->data[i] + fb * bb[i];
  for (int i = 0; i < 4; ++i) out->data[i] = r[i];
}

float quaternionAngle(const Quaternion* a, const Quaternion* b) {
  // q and -q are the same rotation, so the sign of the dot product is dropped. For a quarter turn
  // p = 0.7071, acos gives pi/4 and doubling gives pi/2.
  float p = std::fabs(dot4(a->data, b->data));
  if (p > 1.0f) p = 1.0f;
  return 2.0f * std::acos(p);
}

float quaternionAngleFolded(const Quaternion* a, const Quaternion* b) {
  float p = dot4(a->data, b->data);
  // Rounding can push |p| past 1 for nearly equal or opposite orientations.
  if (p > 1.0f) p = 1.0f;
  if (p < -1.0f) p = -1.0f;
  const float theta = 2.0f * std::acos(p);
  // A negative dot product gives more than pi before folding: p = -0.7071 leads to 3 pi/2, which
  // folds to pi/2, and p = -1 folds to 0.
  return theta > kPi ? kTwoPi - theta : theta;
}

Quaternion quaternionDifference(const Quaternion* a, const Quaternion* b) {
  float ac[4], d[4];
  conjugate(a->data, ac);
  // Multiplying the result by a on the right gives b back.
  hamiltonProduct(b->data, ac, d);
  return Quaternion(d[0], d[1], d[2], d[3]);
}

Quaternion axisAngleToQuaternion(const float axis[3], const float* angle) {
  float r[4];
  axisRotation(axis, *angle, r);
  return Quaternion(r[0], r[1], r[2], r[3]);
}

void quaternionToAxisAngle(const Quaternion* q, float axis[3], float* angle) {
  const float* d = q->data;
  // The sign of q is kept, so the angle covers [0, 2 pi]: (-0.7071, 0, 0, 0.7071) gives 3 pi/2
  // about z, not pi/2 about -z.
  const float s = std::sqrt(d[1] * d[1] + d[2] * d[2] + d[3] * d[3]);
  *angle = 2.0f * std::atan2(s, d[0]);
  // Too short to divide by, so a unit x axis stands in and the axis never comes out as zero or
  // infinite.
  if (s < FLT_MIN) {
    axis[0] = 1.0f;
    axis[1] = 0.0f;
    axis[2] = 0.0f;
    return;
  }
  const float inv = 1.0f / s;
  axis[0] = d[1] * inv;
  axis[1] = d[2] * inv;
  axis[2] = d[3] * inv;
}

bool rotateQuaternionAboutAxis(Quaternion* q, const float axis[3], float angle) {
  float copy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Elements that q lacks count as zero. They are read before the resize below, and an empty q
  // therefore becomes four zeros, not the identity.
  for (uint32_t i = 0; i < 4 && i < q->size; ++i) copy[i] = q->data[i];
  float r[4], out[4];
  axisRotation(axis, angle, r);
  hamiltonProduct(r, copy, out);
  if (!q->resize(4)) return false;
  for (int i = 0; i < 4; ++i) q->data[i] = out[i];
  return true;
}

bool rotateQuaternionByEuler(Quaternion* q, float alpha, float beta, float gamma) {
  static const float kX[3] = {1.0f, 0.0f, 0.0f};
  static const float kY[3] = {0.0f, 1.0f, 0.0f};
  static const float kZ[3] = {0.0f, 0.0f, 1.0f};
  // Each call multiplies on the left, so z has to go first for x to end up outermost. The chain
  // stops at the first failure.
  return rotateQuaternionAboutAxis(q, kZ, gamma) && rotateQuaternionAboutAxis(q, kY, beta) &&
         rotateQuaternionAboutAxis(q, kX, alpha);
}

bool rotateQuaternionByEulerArray(Quaternion* q, const float angles[3]) {
  return rotateQuaternionByEuler(q, angles[0], angles[1], angles[2]);
}

void rotationToEulerXYZ(const RowMatrix* R, float* alpha, float* beta, float* gamma) {
  // In R = Rx Ry Rz, r02 is sin(beta), (r00, r01) is cos(beta) (cos(gamma), -sin(gamma)) and (r22,
  // r12) is cos(beta) (cos(alpha), -sin(alpha)). The length of (r00, r01) is thus cos(beta).
  const float r00 = R->at(0, 0), r01 = R->at(0, 1), r02 = R->at(0, 2);
  const float r12 = R->at(1, 2), r22 = R->at(2, 2);
  *beta = std::atan2(r02, std::sqrt(r00 * r00 + r01 * r01));
  // cos(beta) >= 0, so dividing both atan2 arguments by it changes nothing but
  // fails at beta = +-pi/2; the undivided forms stay finite there.
  *alpha = std::atan2(-r12, r22);
  *gamma = std::atan2(-r01, r00);
}

void quaternionToEulerXYZ(const Quaternion* q, float* alpha, float* beta, float* gamma) {
  float r[9];
  quaternionRotationElements(q->data, r);
  float* rows[3];
  RowMatrix R;
  // R works directly on r through the row pointers in rows, so both arrays must outlive it.
  R.setView(rows, r, 3, 3);
  rotationToEulerXYZ(&R, alpha, beta, gamma);
}

void quaternionToMatrix4(HomogeneousMatrix4* M, const Quaternion* q) {
  float r[9];
  quaternionRotationElements(q->data, r);
  for (int i = 0; i < 3; ++i) {
    // Rows are three floats apart in r and four in M: r[5], row 1 column 2, goes to m[6].
    for (int j = 0; j < 3; ++j) M->m[4 * i + j] = r[3 * i + j];
    M->m[4 * i + 3] = 0.0f;
  }
  M->m[12] = 0.0f;
  M->m[13] = 0.0f;
  M->m[14] = 0.0f;
  M->m[15] = 1.0f;
}

bool quaternionToRotationTransposed(RowMatrix* M, const Quaternion* q) {
  // The elements are written as one run, so a matrix without a contiguous block is refused.
  if (!M->resize(3, 3) || !M->block()) return false;
  float r[9];
  quaternionRotationElements(q->data, r);
  for (int i = 0; i < 9; ++i) M->block()[i] = r[i];
  return transposeInPlace(M);
}

void rotationVectorToMatrix(PaddedMatrix3* R, const float v[3]) {
  const float theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  float k[3] = {v[0], v[1], v[2]};
  // For a zero vector k stays zero, K vanishes and R becomes the identity without a division by
  // zero.
  if (theta != 0.0f) {
    k[0] = v[0] / theta;
    k[1] = v[1] / theta;
    k[2] = v[2] / theta;
  }
  // K is the cross product matrix of the unit axis, and R = I + sin(theta) K + (1 - cos(theta)) K
  // K. For v = (0, 0, pi/2), K K is diag(-1, -1, 0) and R's rows are (0, -1, 0), (1, 0, 0), (0, 0,
  // 1).
  const float K[3][3] = {{0.0f, -k[2], k[1]}, {k[2], 0.0f, -k[0]}, {-k[1], k[0], 0.0f}};
  float K2[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (int t = 0; t < 3; ++t) s += K[i][t] * K[t][j];
      K2[i][j] = s;
    }
  const float s = sinf32(theta);
  const float c1 = 1.0f - cosf32(theta);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      R->at(i, j) = (i == j ? 1.0f : 0.0f) + s * K[i][j] + c1 * K2[i][j];
}

bool estimateMatrixNorm3(const PaddedMatrix3* M, float* norm) {
  float best[3] = {0.0f, 0.0f, 0.0f};
  float bestLength = 0.0f;
  bool haveBest = false;
  for (int j = 0; j < 3; ++j) {
    const float col[3] = {M->at(0, j), M->at(1, j), M->at(2, j)};
    const float len = std::sqrt(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
    // A zero column has no direction to divide out. On either false return *norm keeps its old
    // value.
    if (len == 0.0f) return false;
    if (!haveBest || len > bestLength) {
      haveBest = true;
      bestLength = len;
      best[0] = col[0] / len;
      best[1] = col[1] / len;
      best[2] = col[2] / len;
    }
  }
  float mu[3];
  // best has unit length, so its image cannot be longer than the largest singular value. For
  // diag(3, 2, 1), best is (1, 0, 0) and the estimate is exactly 3.
  for (int i = 0; i < 3; ++i) mu[i] = M->at(i, 0) * best[0] + M->at(i, 1) * best[1] + M->at(i, 2) * best[2];
  const float result = std::sqrt(mu[0] * mu[0] + mu[1] * mu[1] + mu[2] * mu[2]);
  if (result == 0.0f) return false;
  *norm = result;
  return true;
}

float signOf(float x) {
  static const float kSigns[2] = {-1.0f, 1.0f};
  // Both zeros count as positive. A NaN fails the comparison and gives -1.
  return kSigns[x >= 0.0f ? 1 : 0];
}

float dotProduct(const FloatVector* a, const FloatVector* b) {
  float s = 0.0f;
  // The size of a alone sets the loop, so b must hold at least as many elements. An empty a gives
  // 0.
  for (uint32_t i = 0; i < a->size; ++i) s += a->data[i] * b->data[i];
  return s;
}

bool crossProduct(FloatVector* out, const FloatVector* a, const FloatVector* b) {
  const float* p = a->data;
  const float* q = b->data;
  // Computed before out is resized or written, so out may be a or b. Both need three elements.
  const float r[3] = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
  if (!out->resize(3)) return false;
  for (int i = 0; i < 3; ++i) out->data[i] = r[i];
  return true;
}

bool invert2x2InPlace(RowMatrix* M) {
  if (M->rows != 2 || M->cols != 2) return false;
  const float a = M->at(0, 0), b = M->at(0, 1), c = M->at(1, 0), d = M->at(1, 1);
  const float det = a * d - b * c;
  // Only an exactly zero determinant is refused, and M is then unchanged. For rows (4, 7) and (2,
  // 6) the determinant is 10 and the inverse has rows (0.6, -0.7) and (-0.2, 0.4).
  if (det == 0.0f) return false;
  M->at(0, 0) = d / det;
  M->at(0, 1) = -b / det;
  M->at(1, 0) = -c / det;
  M->at(1, 1) = a / det;
  return true;
}

bool transposeInPlace(RowMatrix* M) {
  const uint32_t r = M->rows, c = M->cols;
  // The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32. An empty matrix
  // keeps its shape.
  if (static_cast<uint64_t>(r) * c == 0) return true;
  if (r == c) {
    // Visiting only the pairs above the diagonal swaps each pair once; a full double loop would
    // swap them back.
    for (uint32_t i = 0; i < r; ++i)
      for (uint32_t j = i + 1; j < c; ++j) {
        const float t = M->at(i, j);
        M->at(i, j) = M->at(j, i);
        M->at(j, i) = t;
      }
    return true;
  }
  // Reshaping changes where each element lies, so the values are read from a copy.
  RowMatrix copy;
  if (!copy.assign(*M)) return false;
  if (!M->resize(c, r)) return false;
  for (uint32_t i = 0; i < c; ++i)
    for (uint32_t j = 0; j < r; ++j) M->at(i, j) = copy.at(j, i);
  return true;
}

}  // namespace vizar
