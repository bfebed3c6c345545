/*
 * Factors a matrix into U diag(w) V^T in three stages that work in place on U. Householder
 * reflections first reduce it to a diagonal in w and a superdiagonal in rv1, leaving the
 * reflection vectors in U. Those vectors are then multiplied out, backwards, into V and U.
 * Finally, shifted QR sweeps drive the superdiagonal to zero while applying their rotations to the
 * columns of U and V. The copying entry point pads a wide input with zero rows before running the
 * same steps.
 */
#include "vizar/geometry/singular_value_decomposition.h"

#include <cmath>
#include <cstring>

#include "vizar/geometry/scoped_array.h"

namespace vizar {

namespace {

// Limit for each singular value. The last pass may still detect convergence but does not sweep, so
// at most 29 sweeps are made.
constexpr int kMaxPasses = 30;

// |a| with the sign of b (b = 0 counts as positive).
inline float withSignOf(float a, float b) { return b >= 0.0f ? std::fabs(a) : -std::fabs(a); }

inline float maxf(float a, float b) { return a > b ? a : b; }

}  // namespace

float pythag(float a, float b) {
  const float A = std::fabs(a);
  const float B = std::fabs(b);
  if (A > B) {
    const float r = B / A;
    return A * std::sqrt(1.0f + r * r);
  }
  // Reached with b = 0 when a is 0 too, where A / B would be 0 / 0.
  if (b == 0.0f) return 0.0f;
  const float r = A / B;
  return B * std::sqrt(1.0f + r * r);
}

// A is only read, and not before the outputs have been resized; the dimensions were saved
// beforehand.
bool singularValueDecomposition(const RowMatrix* A, RowMatrix* U, FloatVector* w, RowMatrix* V) {
  if (!A || !U || !w || !V) return false;
  const uint32_t m = A->rows, n = A->cols;
  const uint32_t rows = m > n ? m : n;
  if (!U->resize(rows, n) || !V->resize(n, n) || !w->resize(n)) return false;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < n; ++j) U->at(i, j) = i < m ? A->at(i, j) : 0.0f;
  return svdInPlace(U, w, V);
}

// U is overwritten from the first stage on, so after a failure to converge it holds intermediate
// values, as do w and V.
bool svdInPlace(RowMatrix* U, FloatVector* w, RowMatrix* V) {
  if (!U || !w || !V) return false;
  const int m = static_cast<int>(U->rows);
  const int n = static_cast<int>(U->cols);
  if (n == 0) return w->resize(0) && V->resize(0, 0);
  ScopedArray<float> superdiagonal(static_cast<uint64_t>(n));
  float* rv1 = superdiagonal.get();
  if (!rv1 || !w->resize(static_cast<uint32_t>(n)) ||
      !V->resize(static_cast<uint32_t>(n), static_cast<uint32_t>(n)))
    return false;
  // Taken after the resizes, since those may replace the storage behind w and V.
  float** a = U->rowPtrs;
  float** v = V->rowPtrs;
  float* wv = w->data;

  // Householder reduction to bidiagonal form.
  float g = 0.0f, scale = 0.0f, anorm = 0.0f;
  int l = 0;
  for (int i = 0; i < n; ++i) {
    l = i + 1;
    // scale and g still come from the row step of the previous iteration, so rv1[i] links columns
    // i - 1 and i. Both start at 0, which makes rv1[0] zero.
    rv1[i] = scale * g;
    g = 0.0f;
    float s = 0.0f;
    scale = 0.0f;
    if (i < m) {
      for (int k = i; k < m; ++k) scale += std::fabs(a[k][i]);
      // Scaling by the sum of magnitudes keeps the squares in range. A zero column has nothing to
      // reflect, and skipping it avoids dividing by zero.
      if (scale != 0.0f) {
        for (int k = i; k < m; ++k) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        float f = a[i][i];
        // g takes the sign opposite to f so that f - g adds magnitudes and does not cancel. For a
        // column (3, 4), scale is 7, f = 3/7, s = 25/49 and g = -5/7, so wv[i] becomes -5; h =
        // -40/49 is minus half the squared length of the reflection vector.
        g = -withSignOf(std::sqrt(s), f);
        const float h = f * g - s;
        a[i][i] = f - g;
        for (int j = l; j < n; ++j) {
          s = 0.0f;
          for (int k = i; k < m; ++k) s += a[k][i] * a[k][j];
          f = s / h;
          for (int k = i; k < m; ++k) a[k][j] += f * a[k][i];
        }
        for (int k = i; k < m; ++k) a[k][i] *= scale;
      }
    }
    wv[i] = scale * g;
    g = 0.0f;
    s = 0.0f;
    scale = 0.0f;
    if (i < m && i != n - 1) {
      for (int k = l; k < n; ++k) scale += std::fabs(a[i][k]);
      if (scale != 0.0f) {
        for (int k = l; k < n; ++k) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        const float f = a[i][l];
        g = -withSignOf(std::sqrt(s), f);
        const float h = f * g - s;
        a[i][l] = f - g;
        // rv1 from l onwards is free as scratch space here, because each of those entries is
        // assigned anew when its own column is reached.
        for (int k = l; k < n; ++k) rv1[k] = a[i][k] / h;
        for (int j = l; j < m; ++j) {
          s = 0.0f;
          for (int k = l; k < n; ++k) s += a[j][k] * a[i][k];
          for (int k = l; k < n; ++k) a[j][k] += s * rv1[k];
        }
        for (int k = l; k < n; ++k) a[i][k] *= scale;
      }
    }
    // anorm is the yardstick for the convergence tests: a value that vanishes when added to it
    // counts as zero.
    anorm = maxf(anorm, std::fabs(wv[i]) + std::fabs(rv1[i]));
  }

  // Accumulation of the right-hand transformations.
  for (int i = n - 1; i >= 0; --i) {
    if (i < n - 1) {
      // g is rv1[i + 1] from the preceding iteration. It is 0 when row i had no reflection,
      // including rows i >= m that U does not have, so a[i] is not read for them.
      if (g != 0.0f) {
        for (int j = l; j < n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;  // two divisions avoid underflow
        for (int j = l; j < n; ++j) {
          float s = 0.0f;
          for (int k = l; k < n; ++k) s += a[i][k] * v[k][j];
          for (int k = l; k < n; ++k) v[k][j] += s * v[k][i];
        }
      }
      for (int j = l; j < n; ++j) {
        v[i][j] = 0.0f;
        v[j][i] = 0.0f;
      }
    }
    v[i][i] = 1.0f;
    g = rv1[i];
    l = i;
  }

  // Accumulation of the left-hand transformations.
  for (int i = (m < n ? m : n) - 1; i >= 0; --i) {
    l = i + 1;
    g = wv[i];
    // The row right of the diagonal still held a row reflection vector, which V has already
    // absorbed.
    for (int j = l; j < n; ++j) a[i][j] = 0.0f;
    if (g != 0.0f) {
      g = 1.0f / g;
      for (int j = l; j < n; ++j) {
        float s = 0.0f;
        for (int k = l; k < m; ++k) s += a[k][i] * a[k][j];
        const float f = (s / a[i][i]) * g;
        for (int k = i; k < m; ++k) a[k][j] += f * a[k][i];
      }
      for (int j = i; j < m; ++j) a[j][i] *= g;
    } else {
      for (int j = i; j < m; ++j) a[j][i] = 0.0f;
    }
    a[i][i] += 1.0f;
  }

  // Diagonalisation of the bidiagonal form.
  for (int k = n - 1; k >= 0; --k) {
    for (int pass = 1; pass <= kMaxPasses; ++pass) {
      bool cancel = true;
      int nm = 0;
      // Looks upwards for a negligible rv1[l], where the problem splits into independent blocks.
      // If a negligible wv[l - 1] turns up first, rv1[l] must be rotated away before the block can
      // be treated separately.
      for (l = k; l >= 0; --l) {
        nm = l - 1;
        // rv1[0] is always 0, so l = 0 always qualifies; testing it first by
        // index keeps a non-finite anorm from reaching w[-1].
        if (l == 0 || std::fabs(rv1[l]) + anorm == anorm) {
          cancel = false;
          break;
        }
        if (std::fabs(wv[nm]) + anorm == anorm) break;
      }
      if (cancel) {
        // Starting from c = 0, s = 1, the rotations push rv1[l] along the block until it is
        // negligible. They mix column nm of U with columns l to k; V is unaffected.
        float c = 0.0f, s = 1.0f;
        for (int i = l; i <= k; ++i) {
          const float f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (std::fabs(f) + anorm == anorm) break;
          g = wv[i];
          float h = pythag(f, g);
          wv[i] = h;
          h = 1.0f / h;
          c = g * h;
          s = -f * h;
          for (int j = 0; j < m; ++j) {
            const float y = a[j][nm];
            const float z = a[j][i];
            a[j][nm] = y * c + z * s;
            a[j][i] = z * c - y * s;
          }
        }
      }
      float z = wv[k];
      if (l == k) {
        if (z < 0.0f) {
          // Negating w and the matching column of V together leaves the product unchanged and
          // makes the singular value non-negative.
          wv[k] = -z;
          for (int j = 0; j < n; ++j) v[j][k] = -v[j][k];
        }
        break;
      }
      if (pass == kMaxPasses) return false;
      float x = wv[l];
      nm = k - 1;
      float y = wv[nm];
      g = rv1[nm];
      float h = rv1[k];
      // Shift from the trailing 2 x 2 part of the block, which speeds up convergence. The search
      // passed rv1[k] and wv[k - 1] without finding them negligible, so the divisor is built from
      // significant values.
      float f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0f * h * y);
      g = pythag(f, 1.0f);
      f = ((x - z) * (x + z) + h * ((y / (f + withSignOf(g, f))) - h)) / x;
      float c = 1.0f, s = 1.0f;
      // One QR sweep: a rotation of V's columns creates an unwanted element, and the following
      // rotation of U's columns moves it one place further down, until it leaves the block at k.
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = rv1[i];
        y = wv[i];
        h = s * g;
        g = c * g;
        z = pythag(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        for (int jj = 0; jj < n; ++jj) {
          x = v[jj][j];
          z = v[jj][i];
          v[jj][j] = x * c + z * s;
          v[jj][i] = z * c - x * s;
        }
        z = pythag(f, h);
        wv[j] = z;
        // When z is 0, f and h are both 0 and any rotation will do, so c and s keep their values
        // from the V rotation.
        if (z != 0.0f) {
          z = 1.0f / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int jj = 0; jj < m; ++jj) {
          y = a[jj][j];
          z = a[jj][i];
          a[jj][j] = y * c + z * s;
          a[jj][i] = z * c - y * s;
        }
      }
      // The block stays separated at l, while the new last superdiagonal and diagonal values are
      // stored for the next pass to test.
      rv1[l] = 0.0f;
      rv1[k] = f;
      wv[k] = x;
    }
  }
  return true;
}

}  // namespace vizar
