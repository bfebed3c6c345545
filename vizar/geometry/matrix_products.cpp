/*
 * Multiplies dense row-major matrices: a is m x k, b is k x n and c is m x n, while the transposed
 * kernels take b as n x k and form A B^T. multiplyMatrices, tiled and vectorised with SSE, does
 * the work for multiplyMatrixInPlace; the other kernels compute products with different loop
 * orders, summation orders or precision. The raw kernels write c while still reading a and b, so c
 * must not overlap either; multiplyMatrixInPlace copies its left operand for that reason. The last
 * helpers add to a diagonal and search for entries above a limit.
 */
#include "vizar/geometry/matrix_products.h"

#include <immintrin.h>

#include <cstring>

namespace vizar {

namespace {

// Tile edges in elements: a 32 x 32 tile of floats takes 4 KiB, a 128 x 128 one 64 KiB.
constexpr int32_t kTile = 32;
constexpr int32_t kBigTile = 128;

inline int32_t minInt(int32_t a, int32_t b) { return a < b ? a : b; }

}  // namespace

// Each tile adds its share of the sum to c. For k = 70 the ranges of t are 0-31, 32-63 and 64-69,
// so a cell is updated three times, with its terms still added in ascending t as in the plain
// loop.
void multiplyMatrices(const float* a, const float* b, float* c, int32_t m, int32_t k, int32_t n) {
  if (m <= 0 || n < 0 || k < 0) return;
  // This must come before the k == 0 return: an empty sum is zero, so c still has to be written.
  if (n > 0) std::memset(c, 0, static_cast<size_t>(m) * n * sizeof(float));
  if (n == 0 || k == 0) return;
  for (int32_t i0 = 0; i0 < m; i0 += kTile) {
    const int32_t i1 = minInt(i0 + kTile, m);
    for (int32_t j0 = 0; j0 < n; j0 += kTile) {
      const int32_t j1 = minInt(j0 + kTile, n);
      for (int32_t t0 = 0; t0 < k; t0 += kTile) {
        const int32_t t1 = minInt(t0 + kTile, k);
        for (int32_t i = i0; i < i1; ++i) {
          // The index is widened before the multiplication because i * k can exceed int32_t for
          // large matrices.
          const float* ai = a + static_cast<size_t>(i) * k;
          float* ci = c + static_cast<size_t>(i) * n;
          int32_t j = j0;
          // One broadcast of a[i][t] times four elements of row t of b, added
          // into the group: separate multiply and add, as the scalar loop rounds.
          for (; j + 4 <= j1; j += 4) {
            // Starts from what earlier ranges of t left in c; starting from zero would lose their
            // terms.
            __m128 acc = _mm_loadu_ps(ci + j);
            for (int32_t t = t0; t < t1; ++t) {
              const __m128 bt = _mm_loadu_ps(b + static_cast<size_t>(t) * n + j);
              acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(ai[t]), bt));
            }
            _mm_storeu_ps(ci + j, acc);
          }
          // Handles the columns left over from groups of four. A full tile of 32 has none, so this
          // runs only in the last tile: for n = 38 it covers columns 36 and 37.
          for (; j < j1; ++j) {
            float acc = ci[j];
            for (int32_t t = t0; t < t1; ++t) acc += ai[t] * b[static_cast<size_t>(t) * n + j];
            ci[j] = acc;
          }
        }
      }
    }
  }
}

// With b stored as n x k, cell (i, j) is the dot product of row i of a and row j of b, both
// contiguous. Each cell is assigned once, so c needs no clearing, and k == 0 yields zeros.
void multiplyMatricesTransposed(const float* a, const float* b, float* c, int32_t m, int32_t k,
                                int32_t n) {
  if (m <= 0 || n <= 0 || k < 0) return;
  // Rounds k down to a multiple of four: k = 10 gives 8, and the scalar loop adds terms 8 and 9.
  const int32_t k4 = k & ~3;
  for (int32_t i = 0; i < m; ++i) {
    const float* ai = a + static_cast<size_t>(i) * k;
    for (int32_t j = 0; j < n; ++j) {
      const float* bj = b + static_cast<size_t>(j) * k;
      // Lane 0 collects terms 0, 4, 8 and so on, lane 1 terms 1, 5, 9. This order differs from
      // multiplyMatricesTransposedNaive, so the last bits of the two results can differ.
      __m128 lanes = _mm_setzero_ps();
      for (int32_t t = 0; t < k4; t += 4)
        lanes = _mm_add_ps(lanes, _mm_mul_ps(_mm_loadu_ps(ai + t), _mm_loadu_ps(bj + t)));
      float s[4];
      _mm_storeu_ps(s, lanes);
      float sum = ((s[0] + s[1]) + s[2]) + s[3];
      for (int32_t t = k4; t < k; ++t) sum += ai[t] * bj[t];
      c[static_cast<size_t>(i) * n + j] = sum;
    }
  }
}

// Sums over the full k before storing a cell, so c is assigned rather than added to and needs no
// clearing, even for k == 0.
void multiplyMatricesUntiled(const float* a, const float* b, float* c, int32_t m, int32_t k,
                             int32_t n) {
  if (m <= 0 || n <= 0 || k < 0) return;
  for (int32_t i = 0; i < m; ++i) {
    const float* ai = a + static_cast<size_t>(i) * k;
    float* ci = c + static_cast<size_t>(i) * n;
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
      __m128 acc = _mm_setzero_ps();
      for (int32_t t = 0; t < k; ++t)
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(ai[t]),
                                         _mm_loadu_ps(b + static_cast<size_t>(t) * n + j)));
      _mm_storeu_ps(ci + j, acc);
    }
    for (; j < n; ++j) {
      float acc = 0.0f;
      for (int32_t t = 0; t < k; ++t) acc += ai[t] * b[static_cast<size_t>(t) * n + j];
      ci[j] = acc;
    }
  }
}

// The plain triple loop adds every term straight into c, which is why c is cleared first.
void multiplyMatricesNaive(const float* a, const float* b, float* c, int32_t m, int32_t k,
                           int32_t n) {
  if (m <= 0 || n <= 0 || k < 0) return;
  std::memset(c, 0, static_cast<size_t>(m) * n * sizeof(float));
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < n; ++j)
      for (int32_t t = 0; t < k; ++t)
        c[static_cast<size_t>(i) * n + j] +=
            a[static_cast<size_t>(i) * k + t] * b[static_cast<size_t>(t) * n + j];
}

void multiplyMatricesBlocked(const float* a, const float* b, float* c, int32_t m, int32_t k,
                             int32_t n) {
  if (m <= 0 || n <= 0 || k < 0) return;
  std::memset(c, 0, static_cast<size_t>(m) * n * sizeof(float));
  for (int32_t i0 = 0; i0 < m; i0 += kBigTile) {
    const int32_t i1 = minInt(i0 + kBigTile, m);
    for (int32_t j0 = 0; j0 < n; j0 += kBigTile) {
      const int32_t j1 = minInt(j0 + kBigTile, n);
      for (int32_t t0 = 0; t0 < k; t0 += kBigTile) {
        const int32_t t1 = minInt(t0 + kBigTile, k);
        for (int32_t i = i0; i < i1; ++i)
          for (int32_t j = j0; j < j1; ++j) {
            // Each tile's terms are summed on their own and then added to the cell. For k = 200,
            // terms 0-127 and 128-199 form two partial sums, so rounding can differ from the
            // single running sum of multiplyMatricesNaive.
            float partial = 0.0f;
            for (int32_t t = t0; t < t1; ++t)
              partial += a[static_cast<size_t>(i) * k + t] * b[static_cast<size_t>(t) * n + j];
            float& cij = c[static_cast<size_t>(i) * n + j];
            cij = partial + cij;
          }
      }
    }
  }
}

// The loop of multiplyMatricesNaive in double precision.
void multiplyMatricesDouble(const double* a, const double* b, double* c, int32_t m, int32_t k,
                            int32_t n) {
  if (m <= 0 || n <= 0 || k < 0) return;
  std::memset(c, 0, static_cast<size_t>(m) * n * sizeof(double));
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < n; ++j)
      for (int32_t t = 0; t < k; ++t)
        c[static_cast<size_t>(i) * n + j] +=
            a[static_cast<size_t>(i) * k + t] * b[static_cast<size_t>(t) * n + j];
}

// Adds the terms strictly in ascending t, without the four separate lanes of
// multiplyMatricesTransposed.
void multiplyMatricesTransposedNaive(const float* a, const float* b, float* c, int32_t m,
                                     int32_t k, int32_t n) {
  if (m <= 0 || n <= 0 || k < 0) return;
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (int32_t t = 0; t < k; ++t)
        sum += a[static_cast<size_t>(i) * k + t] * b[static_cast<size_t>(j) * k + t];
      c[static_cast<size_t>(i) * n + j] = sum;
    }
}

// Replaces A with A B, which has A's row count and B's column count. Mismatched dimensions or a
// failed copy return false with A unchanged.
bool multiplyMatrixInPlace(RowMatrix* A, const RowMatrix* B) {
  if (!A || !B) return false;
  // The loop would read past B's block with mismatched inner dimensions.
  if (A->cols != B->rows) return false;
  // The sizes are saved now because the resize below changes A->cols, and B may be the same object
  // as A.
  const uint32_t rows = A->rows;
  const uint32_t inner = A->cols;
  const uint32_t cols = B->cols;
  RowMatrix copy;
  // An empty A needs no copy: with no rows or no columns, one of the two returns below is taken
  // before copy is read.
  if (static_cast<uint64_t>(rows) * inner > 0 && !copy.assign(*A)) return false;
  if (!A->resize(rows, cols)) return false;
  if (static_cast<uint64_t>(rows) * cols == 0) return true;
  // A 2 x 0 matrix times a 0 x 3 one is a 2 x 3 matrix of empty sums, so the result is filled with
  // zeros.
  if (inner == 0) {
    std::memset(A->block(), 0, static_cast<size_t>(rows) * cols * sizeof(float));
    return true;
  }
  // A B with B == A must read the copy: A's block is being overwritten.
  const float* bData = B == A ? copy.block() : B->block();
  multiplyMatrices(copy.block(), bData, A->block(), static_cast<int32_t>(rows),
                   static_cast<int32_t>(inner), static_cast<int32_t>(cols));
  return true;
}

// v may be shorter than the diagonal: three values on a 6 x 6 matrix change only the first three
// diagonal entries. A longer v is refused before anything is written, and an empty one succeeds
// without a change.
bool addToDiagonal(RowMatrix* M, const FloatVector* v) {
  if (!M || !v) return false;
  if (M->rows != M->cols || M->rows < v->size) return false;
  for (uint32_t i = 0; i < v->size; ++i) M->at(i, i) += (*v)[i];
  return true;
}

// The comparison is strict, so an entry equal to the threshold does not count, and neither does
// NaN. False also covers null arguments and an empty matrix, which the caller cannot tell apart
// from no match.
bool anyElementGreater(const RowMatrix* M, const float* threshold) {
  if (!M || !threshold) return false;
  // The 64-bit product keeps a 65536 x 65536 matrix from wrapping to a count of zero.
  const uint64_t count = static_cast<uint64_t>(M->rows) * M->cols;
  if (count == 0 || !M->block()) return false;
  const float* p = M->block();
  for (uint64_t i = 0; i < count; ++i)
    if (p[i] > *threshold) return true;
  return false;
}

// An entry of exactly 1 does not count.
bool anyElementGreaterThanOne(const RowMatrix& M) {
  const float one = 1.0f;
  return anyElementGreater(&M, &one);
}

}  // namespace vizar
