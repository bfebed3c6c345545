/*
 * Computes closed-form derivatives of rotations in single precision. The derivative of R(q) by
 * component k starts in derivativeElements, which fills nine row-major floats; small writers then
 * copy them into a resizable RowMatrix or a PaddedMatrix3, plain or transposed. The axis-angle
 * matrix forms build their nine floats directly and need a 3 x 3 destination beforehand. The
 * quaternion forms multiply q from the left by a derivative factor, and the Euler partials put
 * that factor in place of one of three successive rotations. Nothing is normalised, because a
 * derivative does not have unit length.
 */
#include "vizar/geometry/rotation_derivatives.h"

#include <cstring>

#include "platform/crt_math.h"

namespace vizar {

namespace {

inline float sinf32(float x) { return platform::crtSinCosf(x, 0); }
inline float cosf32(float x) { return platform::crtSinCosf(x, 1); }

// d R(q) / d q_k, row-major; false for k > 3.
bool derivativeElements(uint32_t k, const float* q, float d[9]) {
  const float w2 = 2.0f * q[0], x2 = 2.0f * q[1], y2 = 2.0f * q[2], z2 = 2.0f * q[3];
  switch (k) {
    case 0: {
      const float e[9] = {w2, -z2, y2, z2, w2, -x2, -y2, x2, w2};
      std::memcpy(d, e, sizeof e);
      return true;
    }
    case 1: {
      const float e[9] = {x2, y2, z2, y2, -x2, -w2, z2, w2, -x2};
      std::memcpy(d, e, sizeof e);
      return true;
    }
    case 2: {
      const float e[9] = {-y2, x2, w2, x2, y2, z2, -w2, z2, -y2};
      std::memcpy(d, e, sizeof e);
      return true;
    }
    case 3: {
      const float e[9] = {-z2, -w2, x2, w2, -z2, y2, x2, y2, z2};
      std::memcpy(d, e, sizeof e);
      return true;
    }
    default:
      return false;
  }
}

// The block pointer is fetched after the resize, which may change the storage. A failure is not
// reported from here; M simply gets no new elements.
void writeRowMatrix(RowMatrix* M, const float e[9]) {
  if (!M->resize(3, 3) || !M->block()) return;
  std::memcpy(M->block(), e, 9 * sizeof(float));
}

// Goes through at(r, c), so the padding floats of M keep their values. With transposed set,
// element (0, 1) is read from e[3] instead of e[1].
void writePadded(PaddedMatrix3* M, const float e[9], bool transposed) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) M->at(r, c) = transposed ? e[3 * c + r] : e[3 * r + c];
}

void rowDerivative(uint32_t k, RowMatrix* M, const Quaternion* q) {
  float e[9];
  if (derivativeElements(k, q->data, e)) writeRowMatrix(M, e);
}

void paddedDerivative(uint32_t k, PaddedMatrix3* M, const Quaternion* q, bool transposed) {
  float e[9];
  if (derivativeElements(k, q->data, e)) writePadded(M, e, transposed);
}

// The result is that of transposeInPlace alone, since rowDerivative returns nothing. The
// transposition does not depend on k having been in range.
bool rowTransposedDerivative(uint32_t k, RowMatrix* M, const Quaternion* q) {
  rowDerivative(k, M, q);
  return transposeInPlace(M);
}

// Does not resize. The whole block is cleared before the shape is tested, so a matrix of another
// shape, say 2 x 2, ends up all zero rather than unchanged.
void axisDerivative(RowMatrix* M, const float e[9]) {
  float* block = M->block();
  if (!block) return;
  // The cast widens rows before the multiplication, so the byte count is not formed in 32 bits
  // where size_t is wider.
  std::memset(block, 0, static_cast<size_t>(M->rows) * M->cols * sizeof(float));
  if (M->rows != 3 || M->cols != 3) return;
  std::memcpy(block, e, 9 * sizeof(float));
}

// out = f (x) q, with all products formed (a zero factor times a non-finite
// component gives NaN, as the full product does).
void leftMultiply(const float f[4], Quaternion* q) {
  // q is both operand and destination, so the product is collected here and copied back once the
  // multiplication has finished.
  float out[4];
  hamiltonProduct(f, q->data, out);
  std::memcpy(q->data, out, sizeof out);
}

const float kAxisX[3] = {1.0f, 0.0f, 0.0f};
const float kAxisY[3] = {0.0f, 1.0f, 0.0f};
const float kAxisZ[3] = {0.0f, 0.0f, 1.0f};

// (-S, C axis) for the angle theta.
void derivativeFactor(const float axis[3], float theta, float f[4]) {
  const float h = theta * 0.5f;
  const float C = 0.5f * cosf32(h);
  const float S = 0.5f * sinf32(h);
  f[0] = -S;
  f[1] = C * axis[0];
  f[2] = C * axis[1];
  f[3] = C * axis[2];
}

}  // namespace

// The row and column of the rotation axis are constant in the rotation matrix, so their derivative
// is zero; the same holds for the Y and Z forms below.
void rotationXDerivative(RowMatrix* M, float theta) {
  const float s = sinf32(theta), c = cosf32(theta);
  const float e[9] = {0.0f, 0.0f, 0.0f, 0.0f, -s, -c, 0.0f, c, -s};
  axisDerivative(M, e);
}

void rotationYDerivative(RowMatrix* M, float theta) {
  const float s = sinf32(theta), c = cosf32(theta);
  const float e[9] = {-s, 0.0f, c, 0.0f, 0.0f, 0.0f, -c, 0.0f, -s};
  axisDerivative(M, e);
}

void rotationZDerivative(RowMatrix* M, float theta) {
  const float s = sinf32(theta), c = cosf32(theta);
  const float e[9] = {-s, -c, 0.0f, c, -s, 0.0f, 0.0f, 0.0f, 0.0f};
  axisDerivative(M, e);
}

// With k fixed between 0 and 3 the index check cannot fail, so these leave M unwritten only when
// its storage cannot be had.
void rotationDerivativeW(RowMatrix* M, const Quaternion* q) { rowDerivative(0, M, q); }
void rotationDerivativeX(RowMatrix* M, const Quaternion* q) { rowDerivative(1, M, q); }
void rotationDerivativeY(RowMatrix* M, const Quaternion* q) { rowDerivative(2, M, q); }
void rotationDerivativeZ(RowMatrix* M, const Quaternion* q) { rowDerivative(3, M, q); }
void paddedRotationDerivativeW(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(0, M, q, false); }
void paddedRotationDerivativeX(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(1, M, q, false); }
void paddedRotationDerivativeY(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(2, M, q, false); }
void paddedRotationDerivativeZ(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(3, M, q, false); }
void rotationDerivative(uint32_t k, RowMatrix* M, const Quaternion* q) { rowDerivative(k, M, q); }
void paddedRotationDerivative(uint32_t k, PaddedMatrix3* M, const Quaternion* q) {
  paddedDerivative(k, M, q, false);
}

bool transposedRotationDerivativeW(RowMatrix* M, const Quaternion* q) { return rowTransposedDerivative(0, M, q); }
bool transposedRotationDerivativeX(RowMatrix* M, const Quaternion* q) { return rowTransposedDerivative(1, M, q); }
bool transposedRotationDerivativeY(RowMatrix* M, const Quaternion* q) { return rowTransposedDerivative(2, M, q); }
bool transposedRotationDerivativeZ(RowMatrix* M, const Quaternion* q) { return rowTransposedDerivative(3, M, q); }
// The fixed-index padded forms transpose while writing and need no second pass over M.
void paddedTransposedRotationDerivativeW(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(0, M, q, true); }
void paddedTransposedRotationDerivativeX(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(1, M, q, true); }
void paddedTransposedRotationDerivativeY(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(2, M, q, true); }
void paddedTransposedRotationDerivativeZ(PaddedMatrix3* M, const Quaternion* q) { paddedDerivative(3, M, q, true); }
bool transposedRotationDerivative(uint32_t k, RowMatrix* M, const Quaternion* q) {
  return rowTransposedDerivative(k, M, q);
}

// Writes the plain derivative and then swaps the three pairs above and below the diagonal. Passing
// true to paddedDerivative would differ for k > 3, where it leaves M alone; here the old contents
// are still transposed.
void paddedTransposedRotationDerivative(uint32_t k, PaddedMatrix3* M, const Quaternion* q) {
  paddedDerivative(k, M, q, false);
  for (int r = 0; r < 3; ++r)
    for (int c = r + 1; c < 3; ++c) {
      const float t = M->at(r, c);
      M->at(r, c) = M->at(c, r);
      M->at(c, r) = t;
    }
}

// The Hamilton product with a basis quaternion just permutes and negates the components of r, so
// each case lists the result directly. The four results are the columns of the matrix that maps q
// to 0.5 r (x) q. out is not resized and must already hold four floats.
void halfRotationTimesBasis(uint32_t k, Quaternion* out, const float axis[3], float theta) {
  const float h = theta * 0.5f;
  const float C = 0.5f * cosf32(h);
  const float S = 0.5f * sinf32(h);
  const float ax = axis[0], ay = axis[1], az = axis[2];
  float r[4];
  switch (k) {
    case 0: r[0] = C; r[1] = S * ax; r[2] = S * ay; r[3] = S * az; break;
    case 1: r[0] = -S * ax; r[1] = C; r[2] = S * az; r[3] = -S * ay; break;
    case 2: r[0] = -S * ay; r[1] = -S * az; r[2] = C; r[3] = S * ax; break;
    case 3: r[0] = -S * az; r[1] = S * ay; r[2] = -S * ax; r[3] = C; break;
    // Returns before the copy, so out keeps its contents for an index outside 0 to 3.
    default: return;
  }
  std::memcpy(out->data, r, sizeof r);
}

void halfRotationTimesBasis0(Quaternion* out, const float axis[3], float theta) { halfRotationTimesBasis(0, out, axis, theta); }
void halfRotationTimesBasis1(Quaternion* out, const float axis[3], float theta) { halfRotationTimesBasis(1, out, axis, theta); }
void halfRotationTimesBasis2(Quaternion* out, const float axis[3], float theta) { halfRotationTimesBasis(2, out, axis, theta); }
void halfRotationTimesBasis3(Quaternion* out, const float axis[3], float theta) { halfRotationTimesBasis(3, out, axis, theta); }

void applyRotationDerivative(Quaternion* q, const float axis[3], float theta) {
  float f[4];
  derivativeFactor(axis, theta, f);
  leftMultiply(f, q);
}

// The rightmost rotation acts first: z, then y, then the differentiated x factor. If a rotation
// reports failure, the function stops and q keeps what the earlier steps left in it.
void eulerPartialX(Quaternion* q, const float angles[3]) {
  if (!rotateQuaternionAboutAxis(q, kAxisZ, angles[2])) return;
  if (!rotateQuaternionAboutAxis(q, kAxisY, angles[1])) return;
  applyRotationDerivative(q, kAxisX, angles[0]);
}

void eulerPartialY(Quaternion* q, const float angles[3]) {
  if (!rotateQuaternionAboutAxis(q, kAxisZ, angles[2])) return;
  applyRotationDerivative(q, kAxisY, angles[1]);
  // The product is linear in q, so the outer x rotation is applied to the derivative just as it
  // would be to a rotation.
  rotateQuaternionAboutAxis(q, kAxisX, angles[0]);
}

void eulerPartialZ(Quaternion* q, const float angles[3]) {
  // The derivative factor comes first here and accesses q->data without checking its size, so room
  // for four floats is ensured beforehand.
  if (q->size < 4 && !q->resize(4)) return;
  applyRotationDerivative(q, kAxisZ, angles[2]);
  if (!rotateQuaternionAboutAxis(q, kAxisY, angles[1])) return;
  rotateQuaternionAboutAxis(q, kAxisX, angles[0]);
}

void eulerPartial(int32_t axis, Quaternion* q, const float angles[3]) {
  switch (axis) {
    case 0: eulerPartialX(q, angles); break;
    case 1: eulerPartialY(q, angles); break;
    case 2: eulerPartialZ(q, angles); break;
    default: break;
  }
}

}  // namespace vizar
